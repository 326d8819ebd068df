#pragma once
// Answers the modal boxes a window shows, without a human, and records what
// each box showed. Works from the outside only: it watches
// QApplication::activeModalWidget() from a timer and reads the box through
// Qt's accessibility interfaces, so it needs nothing inside the code that
// shows the box.
//
//     kvtest::DialogDriver driver;                  // before the box opens
//     driver.answerNext(kvtest::Answer::Press("OK"));
//     QTest::mouseClick(searchButton, Qt::LeftButton);   // handler shows a box
//     ASSERT_EQ(driver.seen().size(), 1u);
//     EXPECT_EQ(driver.seen()[0].text, "Неверный IP адрес");
//
//     // input query: type first (replaces the selected default), then Enter
//     driver.answerNext(kvtest::Answer::Enter().typing("10.77.1.2"));
//
// Answers are taken in order, one per action; a box that stays open after an
// answer (Esc on a box without a cancel button) takes the next one. A box that
// is open with no answer left for `unansweredTimeout` fails the test
// (ADD_FAILURE) and is hidden, so the test ends instead of hanging.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <deque>
#include <vector>

namespace kvtest {

// One modal box as the operator saw it.
struct SeenBox {
    QString caption;           // window caption (the box's accessible name)
    QString text;              // message text; for an input query: its prompt
    QStringList texts;         // every visible text label, in widget-tree order
    QStringList buttons;       // button captions, left to right
    QString defaultButton;     // caption of the button Enter presses (the default
                               // one, or the focused one), empty when none
    bool hasEdit = false;      // the box has a one-line edit (input query)
    QString editText;          // text of the edit when the box opened
    bool editTextSelected = false;  // ... and it was selected as a whole
    QString editTextAtAnswer;  // text of the edit just before the last action
    QRect geometry;            // outer geometry on screen when it opened
    int answers = 0;           // answers given to this box
    int result = -1;           // QDialog result once it closed, -1 before
};

class Answer {
public:
    static Answer Press(const QString& buttonCaption);  // mouse click on that button
    static Answer Enter();                              // Return key on the focused control
    static Answer Escape();                             // Esc key on the focused control
    // Types text into the box's edit before the action (key by key, so the
    // edit's selection and length limit apply).
    Answer& typing(const QString& text);

    enum class Kind { Press, Enter, Escape };
    Kind kind() const { return kind_; }
    const QString& button() const { return button_; }
    const QString& typed() const { return typed_; }

private:
    Kind kind_ = Kind::Enter;
    QString button_;
    QString typed_;
};

// A plain QObject (no moc needed): only a context for its timer and signals.
class DialogDriver : public QObject {
public:
    explicit DialogDriver(std::chrono::milliseconds unansweredTimeout = std::chrono::seconds(10),
                          QObject* parent = nullptr);
    ~DialogDriver() override;

    void answerNext(const Answer& a);
    int pendingAnswers() const { return static_cast<int>(answers_.size()); }

    const std::vector<SeenBox>& seen() const { return seen_; }
    void clearSeen() { seen_.clear(); }

    // Runs the event loop until n boxes were seen and are closed again, or the
    // time is up; true on success. For handlers that show boxes later.
    bool waitForBoxes(std::size_t n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void poll();
    void capture(QWidget* box);
    void act(QWidget* box, const Answer& a);

    std::chrono::milliseconds timeout_;
    QTimer timer_;
    std::deque<Answer> answers_;
    std::vector<SeenBox> seen_;
    QPointer<QWidget> current_;
    std::size_t currentIndex_ = 0;
    std::chrono::steady_clock::time_point lastChange_;
    int settleTicks_ = 0;
};

}  // namespace kvtest
