/*
 * Answers modal boxes from the outside. A 10 ms timer polls the active modal widget. Each new box
 * is captured into seen_ once, left to settle for two polls, then given the front queued answer as
 * simulated keys or a click. Box contents come from the accessibility tree: visible static texts,
 * push buttons ordered by screen x, and the first editable text. currentIndex_ ties the open box
 * to its SeenBox entry, and a box left with no answer past the timeout is reported and hidden.
 */
#include "DialogDriver.h"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <utility>

namespace kvtest {

Answer Answer::Press(const QString& buttonCaption) {
    Answer a;
    a.kind_ = Kind::Press;
    a.button_ = buttonCaption;
    return a;
}

Answer Answer::Enter() {
    Answer a;
    a.kind_ = Kind::Enter;
    return a;
}

Answer Answer::Escape() {
    Answer a;
    a.kind_ = Kind::Escape;
    return a;
}

Answer& Answer::typing(const QString& text) {
    typed_ = text;
    return *this;
}

namespace {

// Serves both as the timer interval of poll and as the step of waitForBoxes' event-loop wait.
constexpr int kPollMs = 10;
// Polls to wait after a box appeared before answering it, so that it is
// shown, activated and has its focus.
constexpr int kSettleTicks = 2;

struct Parts {
    QAccessibleInterface* edit = nullptr;
    std::vector<QAccessibleInterface*> buttons;
    QStringList texts;
};

// Walks the tree depth first and skips an invisible child together with its whole subtree. Below
// depth 16 the descent stops. Texts keep tree order, and only the first edit found is kept.
void Collect(QAccessibleInterface* iface, Parts& out, int depth = 0) {
    if (!iface || depth > 16) return;
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* c = iface->child(i);
        if (!c || c->state().invisible) continue;
        switch (c->role()) {
        case QAccessible::StaticText: {
            const QString t = c->text(QAccessible::Name);
            if (!t.isEmpty()) out.texts << t;
            break;
        }
        case QAccessible::PushButton:
            out.buttons.push_back(c);
            break;
        case QAccessible::EditableText:
            if (!out.edit) out.edit = c;
            break;
        default:
            break;
        }
        Collect(c, out, depth + 1);
    }
}

Parts PartsOf(QWidget* box) {
    Parts p;
    Collect(QAccessible::queryAccessibleInterface(box), p);
    // stable_sort keeps tree order between buttons whose left edges share the same x.
    std::stable_sort(p.buttons.begin(), p.buttons.end(),
                     [](QAccessibleInterface* a, QAccessibleInterface* b) {
                         return a->rect().x() < b->rect().x();
                     });
    return p;
}

// Prefers the text interface's full character range and falls back to the Value text. A null edit
// gives an empty string, which act relies on when the box has no edit.
QString EditText(QAccessibleInterface* edit) {
    if (!edit) return {};
    if (QAccessibleTextInterface* t = edit->textInterface())
        return t->text(0, t->characterCount());
    return edit->text(QAccessible::Value);
}

QString Describe(const SeenBox& b) {
    return "caption \"" + b.caption + "\", text \"" + b.text + "\", buttons [" +
           b.buttons.join(", ") + "]";
}

}  // namespace

DialogDriver::DialogDriver(std::chrono::milliseconds unansweredTimeout, QObject* parent)
    : QObject(parent), timeout_(unansweredTimeout) {
    timer_.setInterval(kPollMs);
    connect(&timer_, &QTimer::timeout, this, &DialogDriver::poll);
    timer_.start();
}

DialogDriver::~DialogDriver() = default;

void DialogDriver::answerNext(const Answer& a) { answers_.push_back(a); }

bool DialogDriver::waitForBoxes(std::size_t n, std::chrono::milliseconds timeout) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeout.count()) {
        const bool enough = seen_.size() >= n;
        // Succeeds only once the count is reached and no modal box is still open, so a box that
        // was seen but not yet closed keeps the wait going.
        if (enough && !QApplication::activeModalWidget()) return true;
        QTest::qWait(kPollMs);
    }
    return seen_.size() >= n && !QApplication::activeModalWidget();
}

void DialogDriver::capture(QWidget* box) {
    SeenBox b;
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(box);
    b.caption = iface ? iface->text(QAccessible::Name) : box->windowTitle();
    const Parts p = PartsOf(box);
    b.texts = p.texts;
    b.text = p.texts.join('\n');
    for (QAccessibleInterface* btn : p.buttons) {
        const QString cap = btn->text(QAccessible::Name);
        b.buttons << cap;
        if (btn->state().defaultButton) b.defaultButton = cap;
    }
    if (p.edit) {
        b.hasEdit = true;
        b.editText = EditText(p.edit);
        if (QAccessibleTextInterface* t = p.edit->textInterface()) {
            int s = 0, e = 0;
            if (t->selectionCount() > 0) t->selection(0, &s, &e);
            // Counts as selected only when the first selection spans 0 to the full length of a
            // non-empty text. With no selection, s and e stay 0, which never matches a non-empty
            // text.
            b.editTextSelected = !b.editText.isEmpty() && s == 0 && e == b.editText.size();
        }
    }
    b.geometry = box->frameGeometry();
    seen_.push_back(b);
    currentIndex_ = seen_.size() - 1;
    if (auto* dlg = qobject_cast<QDialog*>(box)) {
        const std::size_t idx = currentIndex_;
        // The finished handler captures the index rather than a reference, because later
        // push_backs may move the elements. The bounds check covers a clearSeen in between.
        connect(dlg, &QDialog::finished, this, [this, idx](int r) {
            if (idx < seen_.size()) seen_[idx].result = r;
        });
    }
}

void DialogDriver::act(QWidget* box, const Answer& a) {
    SeenBox& seen = seen_[currentIndex_];
    ++seen.answers;
    Parts p = PartsOf(box);
    if (!a.typed().isEmpty()) {
        if (!p.edit) {
            ADD_FAILURE() << "box has no edit to type into: " << Describe(seen).toStdString();
        } else if (auto* w = qobject_cast<QWidget*>(p.edit->object())) {
            w->setFocus();
            QTest::keyClicks(w, a.typed());
        }
    }
    // Read after typing, so it holds what the action itself will see; it is empty when the box has
    // no edit.
    seen.editTextAtAnswer = EditText(p.edit);

    // Keys go to the application's focus widget when it lies in this box, else to the box's own
    // focus widget, else to the box itself.
    auto keyTarget = [box]() -> QWidget* {
        QWidget* f = QApplication::focusWidget();
        if (f && f->window() == box) return f;
        return box->focusWidget() ? box->focusWidget() : box;
    };
    switch (a.kind()) {
    case Answer::Kind::Enter:
        QTest::keyClick(keyTarget(), Qt::Key_Return);
        break;
    case Answer::Kind::Escape:
        QTest::keyClick(keyTarget(), Qt::Key_Escape);
        break;
    case Answer::Kind::Press: {
        QWidget* target = nullptr;
        // With duplicate captions, the last matching button in left-to-right order wins.
        for (QAccessibleInterface* btn : p.buttons)
            if (btn->text(QAccessible::Name) == a.button())
                target = qobject_cast<QWidget*>(btn->object());
        if (!target) {
            ADD_FAILURE() << "no button \"" << a.button().toStdString()
                          << "\" in box: " << Describe(seen).toStdString();
            // The box is hidden at once rather than left open until the unanswered timeout.
            box->hide();
            return;
        }
        QTest::mouseClick(target, Qt::LeftButton, Qt::NoModifier, target->rect().center());
        break;
    }
    }
}

void DialogDriver::poll() {
    QWidget* box = QApplication::activeModalWidget();
    const auto now = std::chrono::steady_clock::now();
    // With no visible modal box, current_ is forgotten, so a box shown again later, even the same
    // widget, is captured as a new one.
    if (!box || !box->isVisible()) {
        current_ = nullptr;
        return;
    }
    if (box != current_) {
        current_ = box;
        capture(box);
        lastChange_ = now;
        settleTicks_ = 0;
        return;
    }
    if (settleTicks_ < kSettleTicks) {
        ++settleTicks_;
        return;
    }
    if (!answers_.empty()) {
        Answer a = answers_.front();
        answers_.pop_front();
        lastChange_ = now;
        settleTicks_ = 0;  // let a box that stays open settle before the next answer
        act(box, a);
        return;
    }
    // Time is counted from the capture or the last answer. Resetting lastChange_ reports a box
    // that will not go away once per timeout instead of on every poll.
    if (now - lastChange_ > timeout_) {
        ADD_FAILURE() << "modal box left unanswered: "
                      << Describe(seen_[currentIndex_]).toStdString();
        lastChange_ = now;
        box->hide();
    }
}

}  // namespace kvtest
