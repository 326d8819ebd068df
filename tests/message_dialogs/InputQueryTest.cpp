// The one-line input query: OK with the edited text, Cancel and Esc keep the
// default, the 255-character limit, the selected default text.
#include "DlgTestSupport.h"
#include "qt/DialogDriver.h"

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

namespace input_query_test {

using namespace MessDlgs;
using kvtest::Answer;
using kvtest::DialogDriver;

namespace {

// One table row: the dialog language, the default text put in the edit, the scripted answer, and
// what the call must give back: its return value, the modal result and the final value.
struct QueryCase {
    const char* name;
    std::uint8_t language;
    QString deflt;
    Answer answer;
    bool ok;
    int modalResult;
    QString value;
};

// gtest prints this in failure messages instead of a byte dump of the row, so a failing case shows
// only its name.
void PrintTo(const QueryCase& c, std::ostream* os) { *os << c.name; }

// 300 characters is more than the 255 the edit accepts, so typing this text shows that the edit
// stops accepting characters at the limit.
const QString kLong300 = QString(300, QChar('7'));

// The Cancel and Esc rows type into the edit before answering, so an unchanged value proves the
// typed text is thrown away. OkClearedByTyping sends one backspace, which removes the whole
// default because the default starts out selected.
const QueryCase kQueries[] = {
    {"TypeReplacesSelectedDefaultThenEnter", LangEnglish, "192.168.0.10",
     Answer::Enter().typing("10.77.1.2"), true, mrOk, "10.77.1.2"},
    {"OkKeepsDefault", LangEnglish, "192.168.0.10", Answer::Press("OK"), true, mrOk,
     "192.168.0.10"},
    {"OkEmpty", LangEnglish, "", Answer::Press("OK"), true, mrOk, ""},
    {"OkClearedByTyping", LangRussian, "1.2.3.4", Answer::Press("OK").typing("\b"), true, mrOk,
     ""},
    {"CancelKeepsDefault", LangEnglish, "192.168.0.10",
     Answer::Press("Cancel").typing("10.0.0.1"), false, mrCancel, "192.168.0.10"},
    {"OtmenaKeepsDefault", LangRussian, "192.168.0.10",
     Answer::Press("Отмена").typing("10.0.0.1"), false, mrCancel, "192.168.0.10"},
    {"EscKeepsDefault", LangRussian, "192.168.0.10", Answer::Escape().typing("10.0.0.1"), false,
     mrCancel, "192.168.0.10"},
    {"At most 255 characters", LangEnglish, "", Answer::Enter().typing(kLong300), true, mrOk,
     QString(255, QChar('7'))},
};

class InputQuery : public dlgtest::LookResetP<QueryCase> {};

// value starts as "stale" so each row proves that the call overwrites it. Even the cancelled rows
// expect the default, not "stale".
TEST_P(InputQuery, ResultAndValue) {
    const QueryCase& c = GetParam();
    SetApplicationLook();
    // Set after SetApplicationLook, so the row's language wins over whatever that look chooses.
    DlgLanguage = c.language;
    DialogDriver driver;
    driver.answerNext(c.answer);
    int mr = -1;
    QString value = "stale";
    const bool ok = InputQueryBox("Поиск по IP", "IP адрес", c.deflt, mr, value);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(mr, c.modalResult);
    EXPECT_EQ(value, c.value);

    ASSERT_EQ(driver.seen().size(), 1u);
    const kvtest::SeenBox& box = driver.seen()[0];
    EXPECT_EQ(box.caption, "Поиск по IP");
    EXPECT_EQ(box.text, "IP адрес");
    EXPECT_TRUE(box.hasEdit);
    EXPECT_EQ(box.editText, c.deflt);
    // The default text is selected only when there is some, so typing replaces it. An empty
    // default has nothing to select.
    EXPECT_EQ(box.editTextSelected, !c.deflt.isEmpty());
    // Only the Cancel caption follows DlgLanguage. OK reads the same in both languages and is the
    // default button.
    EXPECT_EQ(box.buttons,
              (QStringList{"OK", c.language == LangRussian ? "Отмена" : "Cancel"}));
    EXPECT_EQ(box.defaultButton, "OK");
}

// gtest accepts only letters, digits and underscores in parameter names, so every other character
// becomes '_'. For example, "At most 255 characters" becomes "At_most_255_characters".
INSTANTIATE_TEST_SUITE_P(Table, InputQuery, ::testing::ValuesIn(kQueries),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

using InputQueryForms = dlgtest::LookReset;

// InputQueryDialog edits Value in place and leaves it alone unless OK.
TEST_F(InputQueryForms, DialogValueInOut) {
    // The two queued answers are used in order: Escape goes to the first call and Enter to the
    // second.
    DialogDriver driver;
    driver.answerNext(Answer::Escape().typing("changed"));
    driver.answerNext(Answer::Enter().typing("changed"));
    QString value = "start";
    int mr = 0;
    EXPECT_FALSE(InputQueryDialog("c", "p", value, LangEnglish, mr));
    EXPECT_EQ(mr, mrCancel);
    EXPECT_EQ(value, "start");
    EXPECT_TRUE(InputQueryDialog("c", "p", value, LangEnglish, mr));
    EXPECT_EQ(mr, mrOk);
    EXPECT_EQ(value, "changed");
}

// InputQueryDef starts from Default, also when the box is cancelled.
TEST_F(InputQueryForms, DefSetsValueToDefaultFirst) {
    // Cancel is pressed without typing, so a result of "default" can only come from InputQueryDef
    // writing Default into value before the box opens.
    DialogDriver driver;
    driver.answerNext(Answer::Press("Cancel"));
    QString value = "old";
    int mr = 0;
    EXPECT_FALSE(InputQueryDef("c", "p", "default", LangEnglish, mr, value));
    EXPECT_EQ(value, "default");
}

// The edit is reachable by its prompt and takes the 256th character nowhere.
TEST_F(InputQueryForms, EditNamedByPromptAndLimited) {
    DialogDriver driver;
    driver.answerNext(Answer::Enter());
    QString value;
    int mr = 0;
    QString seenName;
    int maxLength = 0;
    // The zero-delay timer fires from inside the modal loop of the query, so activeModalWidget is
    // the query box and its edit can be read while it is shown.
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        if (auto* edit = box ? box->findChild<QLineEdit*>() : nullptr) {
            seenName = edit->accessibleName();
            maxLength = edit->maxLength();
        }
    });
    InputQueryDef("Поиск по IP", "IP адрес", "", LangRussian, mr, value);
    EXPECT_EQ(seenName, "IP адрес");
    EXPECT_EQ(maxLength, InputQueryMaxLength);
}

// Esc on the edit answers Cancel, not Qt's own reject with result 0.
TEST_F(InputQueryForms, EscIsCancelWithResultTwo) {
    SetApplicationLook();
    DialogDriver driver;
    driver.answerNext(Answer::Escape());
    QString value;
    int mr = 0;
    InputQueryBox("c", "p", "x", mr, value);
    // The literal 2 pins the number that callers receive. It is the same mrCancel that the table
    // expects for Esc.
    EXPECT_EQ(mr, 2);
    ASSERT_EQ(driver.seen().size(), 1u);
    EXPECT_EQ(driver.seen()[0].result, 2);
}

}  // namespace

} // namespace input_query_test
