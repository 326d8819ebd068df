#pragma once
// Turns accessibility on for as long as it lives and records every event that
// reaches it, in order, as an assistive-technology client would receive them
// (the events go to the recorder instead of the platform). One at a time.
#include <QAccessible>
#include <QString>

#include <vector>

namespace kvtest {

class AccessibilityRecorder {
public:
    struct Event {
        QAccessible::Event type;
        QAccessible::Id id;          // of the interface it came from; 0 for an object's event
        QAccessible::State changed;  // StateChanged: what changed
        QString value;               // ValueChanged: the new value
    };

    AccessibilityRecorder();
    ~AccessibilityRecorder();
    AccessibilityRecorder(const AccessibilityRecorder&) = delete;
    AccessibilityRecorder& operator=(const AccessibilityRecorder&) = delete;

    const std::vector<Event>& Events() const { return events_; }
    // The events of one type that came from the interface `id`.
    std::vector<Event> From(QAccessible::Id id, QAccessible::Event type) const;
    // The events that came from the interface `id`, of any type.
    std::vector<Event> From(QAccessible::Id id) const;
    void Clear() { events_.clear(); }

private:
    static void Record(QAccessibleEvent* event);

    QAccessible::UpdateHandler previous_;
    std::vector<Event> events_;
};

} // namespace kvtest
