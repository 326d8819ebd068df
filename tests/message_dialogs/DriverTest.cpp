// The test helper itself: a box nobody answers fails the test instead of
// hanging it, and so does an answer naming a button the box lacks.
#include "DlgTestSupport.h"
#include "qt/DialogDriver.h"

#include <gtest/gtest-spi.h>

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QTimer>

namespace driver_test {

using namespace MessDlgs;

namespace {

using Driver = dlgtest::LookReset;

int g_result = -1;

TEST_F(Driver, UnansweredBoxFailsAndIsClosed) {
    g_result = -1;
    EXPECT_NONFATAL_FAILURE(
        {
            kvtest::DialogDriver d(std::chrono::milliseconds(100));
            g_result = ShowErrorBox("Никто не ответит");
        },
        "modal box left unanswered");
    EXPECT_EQ(g_result, mrNone);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Driver, MissingButtonFailsAndIsClosed) {
    EXPECT_NONFATAL_FAILURE(
        {
            kvtest::DialogDriver d;
            d.answerNext(kvtest::Answer::Press("Да"));
            ShowInfoBox("Только OK");
        },
        "no button \"Да\"");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Boxes shown later, from the event loop, are awaited and answered in order.
TEST_F(Driver, WaitsForBoxesShownLater) {
    kvtest::DialogDriver d;
    d.answerNext(kvtest::Answer::Enter());
    d.answerNext(kvtest::Answer::Escape());
    std::vector<int> results;
    QTimer::singleShot(50, [&results] {
        results.push_back(ShowInfoBox("first"));
        results.push_back(ShowMessageDialog("second", TMsgDlgKind::Confirmation,
                                            {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, 0));
    });
    ASSERT_TRUE(d.waitForBoxes(2));
    EXPECT_EQ(results, (std::vector<int>{mrOk, mrNo}));
    ASSERT_EQ(d.seen().size(), 2u);
    EXPECT_EQ(d.seen()[0].text, "first");
    EXPECT_EQ(d.seen()[1].text, "second");
    EXPECT_EQ(d.seen()[1].result, mrNo);
}

// The typical window test: a click on a window's button runs a handler that
// asks, then reports; both boxes are answered and read.
TEST_F(Driver, HandlerBehindAWindowButton) {
    SetApplicationLook();
    QWidget window;
    auto* button = new QPushButton("Поиск по IP", &window);
    (new QVBoxLayout(&window))->addWidget(button);
    QString outcome;
    QObject::connect(button, &QPushButton::clicked, [&] {
        int mr = 0;
        QString ip;
        if (InputQueryBox("Поиск по IP", "IP адрес", "10.0.0.1", mr, ip))
            ShowErrorBox("Неправильный формат IP адреса: " + ip);
        outcome = ip;
    });
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    kvtest::DialogDriver d;
    d.answerNext(kvtest::Answer::Enter().typing("300.1.1.1"));
    d.answerNext(kvtest::Answer::Press("OK"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(outcome, "300.1.1.1");
    ASSERT_EQ(d.seen().size(), 2u);
    EXPECT_EQ(d.seen()[0].editText, "10.0.0.1");
    EXPECT_EQ(d.seen()[0].editTextAtAnswer, "300.1.1.1");
    EXPECT_EQ(d.seen()[1].caption, "Error");
    EXPECT_EQ(d.seen()[1].text, "Неправильный формат IP адреса: 300.1.1.1");
    EXPECT_EQ(d.pendingAnswers(), 0);
}

}  // namespace

} // namespace driver_test
