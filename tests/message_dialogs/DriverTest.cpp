// The test helper itself: a box nobody answers fails the test instead of
// hanging it, and so does an answer naming a button the box lacks.
#include "DlgTestSupport.h"
#include "qt/DialogDriver.h"

#include <gtest/gtest-spi.h>

#include <QApplication>
#include <QTimer>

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

}  // namespace
