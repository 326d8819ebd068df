#pragma once
// Reads and drives the main window from the outside: controls are found by
// their object names and captions, the grid through its cells, the log pane
// through its lines.
#include "KvWidgets.h"
#include "ControllerForm.h"
#include "qt/DialogDriver.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTabBar>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kvtest {

class FormProbe {
public:
    FormProbe() : form_(std::make_unique<TControllerForm>()) {
        form_->show();
        QApplication::processEvents();
    }
    ~FormProbe() {
        if (form_) form_->close();
    }

    TControllerForm& form() { return *form_; }
    // Closes and destroys the window (as the operator closing it).
    void destroy() {
        form_->close();
        form_.reset();
    }

    template <class T>
    T* W(const char* name) {
        T* w = form_->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << "no control " << name;
        return w;
    }

    TAdvStringGrid* grid() { return W<TAdvStringGrid>("ControllerGrid"); }
    TMemo* memo() { return W<TMemo>("LogMemo"); }
    QStringList log() { return memo()->Lines(); }
    QString status() { return W<TStatusPane>("OperationStatusPane")->text(); }
    TProgressStatus* progress() { return W<TProgressStatus>("ProgressStatus"); }

    QStringList header() {
        QStringList h;
        for (int c = 0; c < grid()->ColCount(); ++c) h << grid()->Cells(c, 0);
        return h;
    }
    int dataRows() { return grid()->RowCount() - 1; }
    QStringList row(int r) {
        QStringList h;
        for (int c = 0; c < grid()->ColCount(); ++c) h << grid()->Cells(c, r);
        return h;
    }
    // Cell of a data row under the column with that header caption.
    QString cell(const QString& headerCaption, int r) {
        const int c = header().indexOf(headerCaption);
        EXPECT_GE(c, 0) << "no column " << headerCaption.toStdString();
        return c < 0 ? QString() : grid()->Cells(c, r);
    }
    bool checked(int r) { return grid()->GetCheckBoxState(0, r); }
    void check(int r, bool on = true) { grid()->SetCheckBoxState(0, r, on); }

    // A click as the operator makes it (nothing happens on a disabled button).
    void click(const char* name) {
        QAbstractButton* b = W<QAbstractButton>(name);
        if (b) b->click();
    }
    void trigger(const char* action) {
        QAction* a = W<QAction>(action);
        if (a) a->trigger();
    }
    // A button click or a menu command, whichever the name is.
    void run(const char* name) {
        if (form_->findChild<QAction*>(QString::fromLatin1(name)))
            trigger(name);
        else
            click(name);
    }
    void setTab(int index) {
        W<QTabBar>("ModeTabControlTabs")->setCurrentIndex(index);
        QApplication::processEvents();
    }
    int tab() { return W<QTabBar>("ModeTabControlTabs")->currentIndex(); }

    // Runs f on every pass of the event loop while a command blocks in the
    // window's own message handling (the command pumps events).
    class Watch {
    public:
        explicit Watch(std::function<void()> f) : f_(std::move(f)) {
            QObject::connect(&timer_, &QTimer::timeout, [this] { f_(); });
            timer_.start(0);
        }

    private:
        std::function<void()> f_;
        QTimer timer_;
    };

private:
    std::unique_ptr<TControllerForm> form_;
};

// Lets the event loop run for a while (queued cell edits, worker lines).
inline void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    } while (t.elapsed() < ms);
}

// Pumps until cond holds or timeoutMs passed; the result of cond.
inline bool PumpUntil(const std::function<bool()>& cond, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(5);
    }
    return true;
}

// Runs action, answers the one modal box it shows with OK and returns the
// box's text (the test fails when not exactly one box was shown).
inline QString OnlyBox(const std::function<void()>& action) {
    DialogDriver dlg;
    dlg.answerNext(Answer::Press("OK"));
    action();
    EXPECT_EQ(dlg.seen().size(), 1u);
    return dlg.seen().size() == 1 ? dlg.seen()[0].text : QString();
}

// Chooses the given files in place of the operator in the firmware open
// dialog, in order; an empty text (or none left) cancels the dialog.
class FileChooser {
public:
    explicit FileChooser(QStringList files) : files_(std::move(files)) {
        TOpenDialog::SetChooser([this](const TOpenDialog& d) {
            initialDirs << d.InitialDir;
            filters << d.Filter;
            return files_.isEmpty() ? QString() : files_.takeFirst();
        });
    }
    ~FileChooser() { TOpenDialog::SetChooser(nullptr); }
    QStringList initialDirs, filters;

private:
    QStringList files_;
};

}  // namespace kvtest
