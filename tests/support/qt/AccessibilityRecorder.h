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
        QAccessible::Id id;          // of the interface it is about (of an object, or its child)
        QAccessible::State changed;  // StateChanged: what changed
        QString value;               // ValueChanged: the new value
    };

    AccessibilityRecorder();
    ~AccessibilityRecorder();
    AccessibilityRecorder(const AccessibilityRecorder&) = delete;
    AccessibilityRecorder& operator=(const AccessibilityRecorder&) = delete;

    // The events of one type that came from the interface `id`, in order.
    std::vector<Event> From(QAccessible::Id id, QAccessible::Event type) const;

private:
    static void Record(QAccessibleEvent* event);

    QAccessible::UpdateHandler previous_;
    std::vector<Event> events_;
};

} // namespace kvtest
