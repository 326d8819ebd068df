// Kinds, captions, icons, the information and error boxes, the application
// look and the position of a box.
#include "DlgTestSupport.h"
#include "XiControls.h"
#include "qt/DialogDriver.h"

#include <QAccessible>
#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

namespace boxes_test {

using namespace MessDlgs;
using kvtest::Answer;
using kvtest::DialogDriver;

namespace {

// One row of the Kinds table: the box kind, the language the caption is built in, the caption
// expected, and whether a label named "Image" must exist.
struct KindCase {
    TMsgDlgKind kind;
    std::uint8_t language;
    const char* caption;  // nullptr: the application's title
    bool icon;
};

// Lets GoogleTest name a failing row by its kind and language as numbers instead of printing the
// struct's raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << "kind " << int(c.kind) << " lang " << int(c.language);
}

class Kinds : public dlgtest::LookResetP<KindCase> {};

// Builds the form without showing it. The caption is checked twice, once as the window title and
// once as the accessible name, so assistive tools get it as well. Custom rows have no caption of
// their own and expect the application's display name.
TEST_P(Kinds, CaptionAndIcon) {
    const KindCase& c = GetParam();
    auto form = BuildMessageDialog("Текст", c.kind, {TMsgDlgBtn::OK}, c.language);
    const QString expected =
        c.caption ? QString::fromUtf8(c.caption) : QGuiApplication::applicationDisplayName();
    EXPECT_EQ(form->windowTitle(), expected);
    // queryAccessibleInterface can return null, so the assert stops the test before iface->text is
    // called.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(form.get());
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->text(QAccessible::Name), expected);
    auto* image = form->findChild<QLabel*>("Image");
    // Comparing presence with the row flag fails both ways: an icon on a Custom box, or a missing
    // icon on any other kind.
    EXPECT_EQ(image != nullptr, c.icon);
    if (image) {
        EXPECT_FALSE(image->pixmap().isNull());
        EXPECT_EQ(image->size(), QSize(32, 32));
    }
}

// Each of the four captioned kinds appears once per language with an icon. The two Custom rows
// expect no icon and the application's title.
INSTANTIATE_TEST_SUITE_P(
    Table, Kinds,
    ::testing::Values(KindCase{TMsgDlgKind::Warning, LangEnglish, "Warning", true},
                      KindCase{TMsgDlgKind::Warning, LangRussian, "Предупреждение", true},
                      KindCase{TMsgDlgKind::Error, LangEnglish, "Error", true},
                      KindCase{TMsgDlgKind::Error, LangRussian, "Ошибка", true},
                      KindCase{TMsgDlgKind::Information, LangEnglish, "Information", true},
                      KindCase{TMsgDlgKind::Information, LangRussian, "Информация", true},
                      KindCase{TMsgDlgKind::Confirmation, LangEnglish, "Confirm", true},
                      KindCase{TMsgDlgKind::Confirmation, LangRussian, "Подтверждение", true},
                      KindCase{TMsgDlgKind::Custom, LangEnglish, nullptr, false},
                      KindCase{TMsgDlgKind::Custom, LangRussian, nullptr, false}));

// The information and error boxes close with 1 on OK, Enter and Esc, in both
// languages, and say what kind of box they are.
struct BoxCase {
    bool error;
    std::uint8_t language;
    const char* caption;
    int answer;  // 0 press OK, 1 Enter, 2 Esc
};

// Prints the kind, the language and the answer code, so a failing row can be told apart from rows
// of the same kind.
void PrintTo(const BoxCase& c, std::ostream* os) {
    *os << (c.error ? "error" : "info") << " lang " << int(c.language) << " answer " << c.answer;
}

class InfoErrorBoxes : public dlgtest::LookResetP<BoxCase> {};

// Sets the application look and the row's language, then lets the driver answer the modal box
// once. A click, Enter and Esc must all give mrOk. The driver must record exactly one box with one
// answer, the localised caption, the unchanged text, and a single OK button that is also the
// default.
TEST_P(InfoErrorBoxes, CloseWithOk) {
    const BoxCase& c = GetParam();
    SetApplicationLook();
    DlgLanguage = c.language;
    DialogDriver driver;
    // Maps the answer code: 0 presses OK by its caption, 1 sends Enter, and any other value sends
    // Escape.
    driver.answerNext(c.answer == 0   ? Answer::Press("OK")
                      : c.answer == 1 ? Answer::Enter()
                                      : Answer::Escape());
    const QString msg = "Не выбрано ни одного контроллера";
    const int r = c.error ? ShowErrorBox(msg) : ShowInfoBox(msg);
    EXPECT_EQ(r, mrOk);
    // An ASSERT rather than an EXPECT, so seen()[0] below is never read from an empty list.
    ASSERT_EQ(driver.seen().size(), 1u);
    const kvtest::SeenBox& box = driver.seen()[0];
    EXPECT_EQ(box.caption, QString::fromUtf8(c.caption));
    EXPECT_EQ(box.text, msg);
    EXPECT_EQ(box.buttons, QStringList{"OK"});
    EXPECT_EQ(box.defaultButton, "OK");
    EXPECT_EQ(box.result, mrOk);
    EXPECT_EQ(box.answers, 1);
}

// Only error boxes in English cover all three answers. The other rows mix kind, language and
// answer rather than giving the full cross product.
INSTANTIATE_TEST_SUITE_P(Table, InfoErrorBoxes,
                         ::testing::Values(BoxCase{true, LangEnglish, "Error", 0},
                                           BoxCase{true, LangEnglish, "Error", 1},
                                           BoxCase{true, LangEnglish, "Error", 2},
                                           BoxCase{true, LangRussian, "Ошибка", 2},
                                           BoxCase{false, LangEnglish, "Information", 0},
                                           BoxCase{false, LangRussian, "Информация", 1},
                                           BoxCase{false, LangRussian, "Информация", 2}));

using AppLook = dlgtest::LookReset;

// With the application look, the form is frameless and built from scheme widgets. A sky panel
// covers the form's rect. The OK button and the message label are both children of that panel, and
// the button is the default. The label is drawn in the panel's dark colour with a bold 10-point
// font.
TEST_F(AppLook, BorderlessSkyPanelSchemeButtonsBoldFont) {
    SetApplicationLook();
    auto form = BuildMessageDialog("Ошибка записи", TMsgDlgKind::Error, {TMsgDlgBtn::OK},
                                   DlgLanguage);
    EXPECT_TRUE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form->windowTitle(), "Error");  // no title bar, still the window's text

    auto* panel = form->findChild<TXiPanel*>("ThePanel");
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->ColorScheme(), XiPanelSchemeSky);
    EXPECT_EQ(panel->geometry(), form->rect());  // fills the client area

    auto* ok = form->findChild<TXiButton*>("OK");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->parentWidget(), panel);
    EXPECT_EQ(ok->ColorScheme(), XiButtonSchemeSky);
    EXPECT_TRUE(ok->isDefault());

    auto* message = form->findChild<QLabel*>("Message");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->parentWidget(), panel);
    EXPECT_EQ(message->palette().color(QPalette::WindowText), panel->ColorDark());
    const QFontInfo fi(message->font());
    EXPECT_TRUE(fi.bold());
    EXPECT_EQ(fi.pointSize(), 10);
    // QFontInfo reports the font actually resolved, which depends on the installed fonts, so
    // either family is accepted. The streamed family shows up in the failure message.
    EXPECT_TRUE(fi.family() == "Tahoma" || fi.family() == "DejaVu Sans") << fi.family().toStdString();
    // The panel carries the look: no gradient, no rounded window.
    EXPECT_TRUE(form->mask().isEmpty());
}

// SetApplicationLook is not called here, so the fixture's default look must give a framed window,
// no TXiPanel anywhere, and a plain QPushButton that is not a TXiButton.
TEST_F(AppLook, DefaultLookIsFramedWithPushButtons) {
    auto form = BuildMessageDialog("x", TMsgDlgKind::Warning, {TMsgDlgBtn::OK}, DlgLanguage);
    EXPECT_FALSE(form->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(form->findChild<TXiPanel*>(), nullptr);
    auto* ok = form->findChild<QPushButton*>("OK");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(qobject_cast<TXiButton*>(ok), nullptr);
    // The message text always uses the dialog font (Verdana bold by default).
    const QFontInfo fi(form->findChild<QLabel*>("Message")->font());
    EXPECT_TRUE(fi.bold());
}

// Over the application look, the panel is switched off and the border on, which must give a
// frameless window with a non-empty mask. Turning DlgRoundWindow off in the same test then gives a
// framed window with no mask but the same size, so rounding changes the shape and not the layout.
TEST_F(AppLook, RoundWindowOnlyWithoutPanel) {
    SetApplicationLook();
    DlgXiPanel = false;
    DlgDialogBorder = true;
    auto round = BuildMessageDialog("Готово", TMsgDlgKind::Information, {TMsgDlgBtn::OK}, 0);
    EXPECT_TRUE(round->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_FALSE(round->mask().isEmpty());
    // The rounded corner cuts the top-left pixel off, the centre stays.
    EXPECT_FALSE(round->mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(round->mask().contains(round->rect().center()));
    // Every button stays inside the window.
    auto* ok = round->findChild<QPushButton*>("OK");
    ASSERT_NE(ok, nullptr);
    // QRect::bottom() is inclusive, so height() - 1 is the last pixel row inside the window.
    EXPECT_LE(ok->geometry().bottom(), round->height() - 1);

    DlgRoundWindow = false;
    auto square = BuildMessageDialog("Готово", TMsgDlgKind::Information, {TMsgDlgBtn::OK}, 0);
    EXPECT_TRUE(square->mask().isEmpty());
    EXPECT_FALSE(square->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(square->size(), round->size());
}

// Asks for a gradient without the application look and with an empty button set, then grabs the
// rendered form. The top row must hold the start colour and the bottom row the end colour, so the
// gradient runs top to bottom. 0x800000 must paint as QColor(0, 0, 128), so the high byte is taken
// as blue.
TEST_F(AppLook, GradientPaintedWithoutPanel) {
    DlgGradient = true;
    DlgGradientFrom = 0x800000;  // navy
    DlgGradientTo = 0x000000;
    auto form = BuildMessageDialog("x", TMsgDlgKind::Custom, {}, 0);
    const QImage img = form->grab().toImage();
    const int x = 1;
    EXPECT_EQ(img.pixelColor(x, 0), QColor(0, 0, 128));
    EXPECT_EQ(img.pixelColor(x, img.height() - 1), QColor(0, 0, 0));
}

// Shows the same box twice, queuing two Enter answers so that each modal box closes.
// ShowMessageDialogLang must centre the box on the primary screen. ShowMessageDialogPos with x -1
// and y 100 must keep the centred x, put the top at 100, and keep the size. For example, on a
// 1920-wide screen a 400-wide box gets x = 960 - 200 = 760 both times.
TEST_F(AppLook, PositionKeepsCentringOfTheOtherAxis) {
    SetApplicationLook();
    DialogDriver driver;
    driver.answerNext(Answer::Enter());
    driver.answerNext(Answer::Enter());
    ShowMessageDialogLang("Центр", TMsgDlgKind::Information, {TMsgDlgBtn::OK}, 0, 0);
    ShowMessageDialogPos("Центр", TMsgDlgKind::Information, {TMsgDlgBtn::OK}, 0, -1, 100, 0);
    ASSERT_EQ(driver.seen().size(), 2u);
    const QRect centred = driver.seen()[0].geometry;
    const QRect placed = driver.seen()[1].geometry;
    const QRect scr = QGuiApplication::primaryScreen()->geometry();
    EXPECT_EQ(centred.x(), scr.width() / 2 - centred.width() / 2);
    EXPECT_EQ(centred.y(), scr.height() / 2 - centred.height() / 2);
    EXPECT_EQ(placed.x(), centred.x());
    EXPECT_EQ(placed.y(), 100);
    EXPECT_EQ(placed.size(), centred.size());
}

TEST_F(AppLook, MessageTextIsPlainText) {
    // Texts from devices and the server are shown as they are, never as markup.
    DialogDriver driver;
    driver.answerNext(Answer::Enter());
    // The text holds tags and an ampersand, and the driver must report it back character for
    // character.
    ShowErrorBox("<b>10.0.0.1</b> & <i>x</i>");
    ASSERT_EQ(driver.seen().size(), 1u);
    EXPECT_EQ(driver.seen()[0].text, "<b>10.0.0.1</b> & <i>x</i>");
}

}  // namespace

namespace {

// A close request of the window system is the same as Esc.
struct CloseCase {
    const char* name;
    TMsgDlgButtons buttons;
    int result;  // -1: the request is refused and the box stays open
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class WindowClose : public dlgtest::LookResetP<CloseCase> {};

// A zero-delay timer calls close() on the active modal widget and stores whether the close was
// accepted. For rows with a result, that close alone must end the box with the row's result. For
// the refused row, the driver also queues a press on Abort so the box still ends: close() must
// have returned false and the result must be mrAbort.
TEST_P(WindowClose, ActsLikeEsc) {
    const CloseCase& c = GetParam();
    bool closed = true;
    QTimer::singleShot(0, [&closed] {
        if (QWidget* box = QApplication::activeModalWidget()) closed = box->close();
    });
    DialogDriver driver;
    if (c.result < 0) driver.answerNext(Answer::Press("Abort"));
    const int r = ShowMessageDialogLang("?", TMsgDlgKind::Warning, c.buttons, LangEnglish, 0);
    if (c.result < 0) {
        EXPECT_FALSE(closed);
        EXPECT_EQ(r, mrAbort);
    } else {
        EXPECT_TRUE(closed);
        EXPECT_EQ(r, c.result);
    }
}

// A close request gives mrOk for OK, mrNo for Yes/No and mrCancel for OK/Cancel. Abort/Ignore has
// neither a cancel nor a default button, so the close is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowClose,
    ::testing::Values(CloseCase{"Ok", {TMsgDlgBtn::OK}, mrOk},
                      CloseCase{"YesNo", {TMsgDlgBtn::Yes, TMsgDlgBtn::No}, mrNo},
                      CloseCase{"OkCancel", {TMsgDlgBtn::OK, TMsgDlgBtn::Cancel}, mrCancel},
                      CloseCase{"AbortIgnore", {TMsgDlgBtn::Abort, TMsgDlgBtn::Ignore}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

} // namespace boxes_test
