/*
 * Collects accessibility events for a test through a static update handler, because QAccessible
 * takes a plain function pointer with no context. The file-scope sink points that handler at the
 * one live recorder's vector. The constructor installs the handler and turns the platform's
 * accessibility on; the destructor does the reverse and puts the earlier handler back. From
 * filters the recorded list afterwards.
 */
#include "AccessibilityRecorder.h"

#include <QAccessibleInterface>
#include <QtGui/private/qguiapplication_p.h>
#include <QtGui/qpa/qplatformaccessibility.h>
#include <QtGui/qpa/qplatformintegration.h>

#include <stdexcept>

namespace kvtest {

namespace {
// Non-null exactly while a recorder exists, so it also serves as the one-at-a-time guard.
std::vector<AccessibilityRecorder::Event>* sink = nullptr;

// What an assistive-technology client does when it attaches: the platform's
// accessibility turns active, and the views start telling of their changes.
QPlatformAccessibility* Platform() {
    QPlatformIntegration* integration = QGuiApplicationPrivate::platformIntegration();
    QPlatformAccessibility* platform = integration ? integration->accessibility() : nullptr;
    if (!platform) throw std::runtime_error("this Qt platform has no accessibility");
    return platform;
}
}  // namespace

AccessibilityRecorder::AccessibilityRecorder() {
    if (sink) throw std::logic_error("one accessibility recorder at a time");
    // Looked up before sink is set, so a throw here leaves no sink pointing at a recorder whose
    // destructor will never run.
    QPlatformAccessibility* platform = Platform();
    sink = &events_;
    previous_ = QAccessible::installUpdateHandler(&AccessibilityRecorder::Record);
    platform->setActive(true);
}

AccessibilityRecorder::~AccessibilityRecorder() {
    Platform()->setActive(false);
    QAccessible::installUpdateHandler(previous_);
    sink = nullptr;
}

void AccessibilityRecorder::Record(QAccessibleEvent* event) {
    if (!sink) return;
    Event e{event->type(), event->uniqueId(), {}, {}};
    if (event->type() == QAccessible::StateChanged)
        e.changed = static_cast<QAccessibleStateChangeEvent*>(event)->changedStates();
    if (event->type() == QAccessible::ValueChanged)
        e.value = static_cast<QAccessibleValueChangeEvent*>(event)->value().toString();
    sink->push_back(e);
}

std::vector<AccessibilityRecorder::Event> AccessibilityRecorder::From(QAccessible::Id id,
                                                                      QAccessible::Event type) const {
    std::vector<Event> out;
    for (const Event& e : events_)
        if (e.id == id && e.type == type) out.push_back(e);
    return out;
}

} // namespace kvtest
