// Button sets x language: captions and their order, the default button, and
// what Enter and Esc do, on the real modal box.
#include "DlgTestSupport.h"
#include "qt/DialogDriver.h"

#include <QStringList>

namespace buttons_test {

using namespace MessDlgs;
using kvtest::Answer;
using kvtest::DialogDriver;

namespace {

// The value -1 lies outside the modal results in the table; it marks rows where Esc must leave the
// box open.
constexpr int kStaysOpen = -1;

// One button set: the flags passed in, the captions expected from left to right, the default
// caption, and the results of Enter and Esc.
struct ButtonCase {
    const char* name;
    TMsgDlgButtons buttons;
    std::uint8_t language;
    QStringList captions;  // left to right
    QString defaultCaption;  // the button Enter presses
    int enterResult;
    int escResult;  // kStaysOpen: Esc leaves the box open
};

void PrintTo(const ButtonCase& c, std::ostream* os) { *os << c.name; }

using B = TMsgDlgBtn;

// The order in which a row lists its flags never changes the expected captions. YesNoRu and
// EveryButtonEn list theirs backwards yet expect the fixed order. Cancel is the Esc result
// whenever it is present. Without Cancel, No takes Esc when present, OK alone takes it, and the
// remaining sets stay open. OK is the default over Yes in the EveryButton rows; other sets without
// OK default to Yes or Retry, or else to the first placed button.
const ButtonCase kCases[] = {
    {"OkEn", {B::OK}, LangEnglish, {"OK"}, "OK", mrOk, mrOk},
    {"OkRu", {B::OK}, LangRussian, {"OK"}, "OK", mrOk, mrOk},
    {"YesNoEn", {B::Yes, B::No}, LangEnglish, {"Yes", "No"}, "Yes", mrYes, mrNo},
    {"YesNoRu", {B::No, B::Yes}, LangRussian, {"Да", "Нет"}, "Да", mrYes, mrNo},
    {"OkCancelEn", {B::OK, B::Cancel}, LangEnglish, {"OK", "Cancel"}, "OK", mrOk, mrCancel},
    {"OkCancelRu", {B::Cancel, B::OK}, LangRussian, {"OK", "Отмена"}, "OK", mrOk, mrCancel},
    {"YesNoCancelRu", {B::Yes, B::No, B::Cancel}, LangRussian, {"Да", "Нет", "Отмена"}, "Да",
     mrYes, mrCancel},
    // Cancel is placed before Retry; Retry stays the default.
    {"RetryCancelEn", {B::Retry, B::Cancel}, LangEnglish, {"Cancel", "Retry"}, "Retry", mrRetry,
     mrCancel},
    {"AbortRetryIgnoreRu", {B::Abort, B::Retry, B::Ignore}, LangRussian,
     {"Стоп", "Повтор", "Пропустить"}, "Повтор", mrRetry, kStaysOpen},
    // Neither a default nor a cancel button: Esc does not close the box,
    // Enter presses the focused (first) button.
    {"AbortIgnoreEn", {B::Abort, B::Ignore}, LangEnglish, {"Abort", "Ignore"}, "Abort", mrAbort,
     kStaysOpen},
    {"ToAllEn", {B::YesToAll, B::NoToAll, B::All}, LangEnglish, {"All", "No to all", "Yes to all"},
     "All", mrAll, kStaysOpen},
    {"ToAllRu", {B::All, B::NoToAll, B::YesToAll}, LangRussian, {"Все", "Нет для всех", "Да для всех"},
     "Все", mrAll, kStaysOpen},
    {"NoOnlyRu", {B::No}, LangRussian, {"Нет"}, "Нет", mrNo, mrNo},
    {"EveryButtonEn",
     {B::Help, B::YesToAll, B::NoToAll, B::All, B::Ignore, B::Retry, B::Abort, B::Cancel, B::OK,
      B::No, B::Yes},
     LangEnglish,
     {"Yes", "No", "OK", "Cancel", "Abort", "Retry", "Ignore", "All", "No to all", "Yes to all",
      "Help"},
     "OK", mrOk, mrCancel},
    {"EveryButtonRu",
     {B::Yes, B::No, B::OK, B::Cancel, B::Abort, B::Retry, B::Ignore, B::All, B::NoToAll,
      B::YesToAll, B::Help},
     LangRussian,
     {"Да", "Нет", "OK", "Отмена", "Стоп", "Повтор", "Пропустить", "Все", "Нет для всех",
      "Да для всех", "Справка"},
     "OK", mrOk, mrCancel},
};

class ButtonSets : public dlgtest::LookResetP<ButtonCase> {};

int Show(const ButtonCase& c) {
    return ShowMessageDialogLang("Продолжить?", TMsgDlgKind::Confirmation, c.buttons, c.language,
                                 0);
}

// The leftmost caption is pressed only to close the box. The test checks what the driver recorded:
// the caption order, the default and the text.
TEST_P(ButtonSets, CaptionsOrderAndDefault) {
    const ButtonCase& c = GetParam();
    DialogDriver driver;
    driver.answerNext(Answer::Press(c.captions.front()));
    Show(c);
    ASSERT_EQ(driver.seen().size(), 1u);
    EXPECT_EQ(driver.seen()[0].buttons, c.captions);
    EXPECT_EQ(driver.seen()[0].defaultButton, c.defaultCaption);
    EXPECT_EQ(driver.seen()[0].text, "Продолжить?");
}

// Enter alone must close the box with the row's result, using a single answer.
TEST_P(ButtonSets, EnterResult) {
    const ButtonCase& c = GetParam();
    DialogDriver driver;
    driver.answerNext(Answer::Enter());
    EXPECT_EQ(Show(c), c.enterResult);
    ASSERT_EQ(driver.seen().size(), 1u);
    EXPECT_EQ(driver.seen()[0].answers, 1);
}

// Where Esc must leave the box open, a second answer presses the rightmost button, and both
// answers must land on the one box. pendingAnswers must end at 0 in every row, so an Esc that
// wrongly closed the box would leave the second answer unused and fail.
TEST_P(ButtonSets, EscResult) {
    const ButtonCase& c = GetParam();
    DialogDriver driver;
    driver.answerNext(Answer::Escape());
    if (c.escResult == kStaysOpen) {
        // Esc must leave the box open: only the second answer closes it.
        driver.answerNext(Answer::Press(c.captions.back()));
        const int r = Show(c);
        ASSERT_EQ(driver.seen().size(), 1u);
        EXPECT_EQ(driver.seen()[0].answers, 2);
        // The exact result depends on the rightmost button, so the test only checks that the box
        // ended with some result.
        EXPECT_NE(r, mrNone);
    } else {
        EXPECT_EQ(Show(c), c.escResult);
        ASSERT_EQ(driver.seen().size(), 1u);
        EXPECT_EQ(driver.seen()[0].answers, 1);
    }
    EXPECT_EQ(driver.pendingAnswers(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, ButtonSets, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each button closes the box with its own modal result; Help does not close it.
struct PressCase {
    TMsgDlgBtn button;
    const char* english;
    int result;
};

class PressEachButton : public dlgtest::LookResetP<PressCase> {};

// Help's row expects mrNone, and since Help does not close the box, OK is added to the set. A
// second answer presses OK, so the box must end with mrOk after two answers.
TEST_P(PressEachButton, ClosesWithItsModalResult) {
    const PressCase& c = GetParam();
    DialogDriver driver;
    driver.answerNext(Answer::Press(c.english));
    if (c.result == mrNone) driver.answerNext(Answer::Press("OK"));
    TMsgDlgButtons set{c.button};
    if (c.result == mrNone) set << TMsgDlgBtn::OK;
    const int r = ShowMessageDialogLang("x", TMsgDlgKind::Warning, set, LangEnglish, 0);
    ASSERT_EQ(driver.seen().size(), 1u);
    if (c.result == mrNone) {
        EXPECT_EQ(driver.seen()[0].answers, 2) << "Help closed the box";
        EXPECT_EQ(r, mrOk);
    } else {
        EXPECT_EQ(r, c.result);
    }
}

// The results are plain numbers, so the table also fixes the values: mrOk must be 1, mrYes 6,
// mrAll 12, and Help's 0 must equal mrNone. Each row's test name comes from ButtonName.
INSTANTIATE_TEST_SUITE_P(
    Table, PressEachButton,
    ::testing::Values(PressCase{B::Yes, "Yes", 6}, PressCase{B::No, "No", 7},
                      PressCase{B::OK, "OK", 1}, PressCase{B::Cancel, "Cancel", 2},
                      PressCase{B::Abort, "Abort", 3}, PressCase{B::Retry, "Retry", 4},
                      PressCase{B::Ignore, "Ignore", 5}, PressCase{B::All, "All", 12},
                      PressCase{B::NoToAll, "No to all", 13},
                      PressCase{B::YesToAll, "Yes to all", 14}, PressCase{B::Help, "Help", 0}),
    [](const auto& info) { return ButtonName(info.param.button).toStdString(); });

// The same keys with the applications' look: scheme buttons on the panel.
using AppLookKeys = dlgtest::LookReset;

// The first box takes Escape and must return mrNo; the second takes Enter and must return mrYes.
// The answers are consumed in the order they were queued, and Yes must be recorded as the default
// on the scheme buttons too.
TEST_F(AppLookKeys, EnterAndEscOnSchemeButtons) {
    SetApplicationLook();
    DialogDriver driver;
    driver.answerNext(Answer::Escape());
    driver.answerNext(Answer::Enter());
    EXPECT_EQ(ShowMessageDialog("?", TMsgDlgKind::Confirmation, {B::Yes, B::No}, 0), mrNo);
    EXPECT_EQ(ShowMessageDialog("?", TMsgDlgKind::Confirmation, {B::Yes, B::No}, 0), mrYes);
    ASSERT_EQ(driver.seen().size(), 2u);
    EXPECT_EQ(driver.seen()[1].defaultButton, "Yes");
}

}  // namespace

} // namespace buttons_test
