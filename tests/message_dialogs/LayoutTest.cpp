// What the operator sees of the layout: buttons centred under the text, the
// box growing with its text, long words kept whole, sizes from the font.
#include "DlgTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScreen>

#include <stdexcept>

namespace layout_test {

using namespace MessDlgs;

namespace {

using B = TMsgDlgBtn;

// findChildren does not return the buttons in screen order, so they are sorted by x to make
// front() the leftmost and back() the rightmost.
std::vector<QAbstractButton*> ButtonsLeftToRight(QWidget* form) {
    auto list = form->findChildren<QAbstractButton*>();
    std::vector<QAbstractButton*> v(list.begin(), list.end());
    std::sort(v.begin(), v.end(),
              [](auto* a, auto* b) { return a->geometry().x() < b->geometry().x(); });
    return v;
}

// Half the width of the primary screen. The layout tests treat this as the widest the message text
// may grow before it wraps.
int HalfScreen() { return QGuiApplication::primaryScreen()->geometry().width() / 2; }

struct CentreCase {
    const char* name;
    bool appLook;
    TMsgDlgKind kind;
    TMsgDlgButtons buttons;
    QString msg;
};

// Prints only the row name in gtest messages.
void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

class Centring : public dlgtest::LookResetP<CentreCase> {};

// Each row checks three things. The outer gaps must match within 1 px, allowing for an odd
// leftover pixel. All buttons must share one row and one size with equal spacing, below the text
// and the icon. The label must be at least as large as its size hint.
TEST_P(Centring, ButtonsCentredUnderTheText) {
    const CentreCase& c = GetParam();
    if (c.appLook) SetApplicationLook();
    auto form = BuildMessageDialog(c.msg, c.kind, c.buttons, LangRussian);
    const auto buttons = ButtonsLeftToRight(form.get());
    ASSERT_EQ(static_cast<int>(buttons.size()), c.buttons.count());
    auto* message = form->findChild<QLabel*>("Message");
    ASSERT_NE(message, nullptr);

    const QRect first = buttons.front()->geometry();
    const QRect last = buttons.back()->geometry();
    const int leftGap = first.left();
    // QRect::right() is left + width - 1, so the pixels right of the last button are width - 1 -
    // right. For a form 300 px wide and right() = 279, that gap is 20.
    const int rightGap = form->width() - 1 - last.right();
    EXPECT_LE(std::abs(leftGap - rightGap), 1) << leftGap << " vs " << rightGap;
    EXPECT_GT(leftGap, 0);

    int gap = -1;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const QRect g = buttons[i]->geometry();
        EXPECT_EQ(g.y(), first.y());
        EXPECT_EQ(g.size(), first.size());
        EXPECT_GT(g.top(), message->geometry().bottom()) << "button over the text";
        EXPECT_LT(g.bottom(), form->height() - 1) << "button at or past the bottom edge";
        if (i > 0) {
            // Right edge 99 and next left 104 give d = 5 but only 4 empty pixels, so d > 1 demands
            // at least one empty pixel between neighbours.
            const int d = g.left() - buttons[i - 1]->geometry().right();
            if (gap >= 0) {
                EXPECT_EQ(d, gap);
            }
            gap = d;
            EXPECT_GT(d, 1);
        }
    }
    if (auto* image = form->findChild<QLabel*>("Image")) {
        EXPECT_GT(first.top(), image->geometry().bottom());
    }
    // The whole text fits the label: nothing is cut off.
    EXPECT_GE(message->height(), message->sizeHint().height());
    EXPECT_GE(message->width(), message->sizeHint().width());
    EXPECT_LE(message->geometry().right(), form->width() - 1);
}

// The long text is used twice over in TwoButtonsLongText.
const QString kLongText =
    "Прошивка контроллера завершена с ошибкой: контроллер не ответил на запрос записи блока, "
    "проверьте линию связи и питание, затем повторите попытку. ";

// Custom rows show no icon. EveryButtonWiderThanText uses all eleven buttons, so the button row
// rather than the text sets the width.
INSTANTIATE_TEST_SUITE_P(
    Table, Centring,
    ::testing::Values(
        CentreCase{"OneButtonShortText", true, TMsgDlgKind::Error, {B::OK}, "Да"},
        CentreCase{"TwoButtonsLongText", true, TMsgDlgKind::Confirmation, {B::Yes, B::No},
                   kLongText + kLongText},
        CentreCase{"ThreeButtonsNoIcon", false, TMsgDlgKind::Custom, {B::Yes, B::No, B::Cancel},
                   "Сохранить изменения?"},
        CentreCase{"EveryButtonWiderThanText", false, TMsgDlgKind::Warning,
                   {B::Yes, B::No, B::OK, B::Cancel, B::Abort, B::Retry, B::Ignore, B::All,
                    B::NoToAll, B::YesToAll, B::Help},
                   "Внимание"},
        CentreCase{"MultiLineText", true, TMsgDlgKind::Information, {B::OK},
                   "Строка 1\nСтрока 2\nСтрока 3"}),
    [](const auto& info) { return std::string(info.param.name); });

using Layout = dlgtest::LookReset;

// The same phrase is appended twelve times. Until the label first gets taller, each box must be
// wider than the last. After that, the label must stay between 3/4 of and all of half the screen.
// Height never shrinks in either phase.
TEST_F(Layout, BoxGrowsWithTextAndWrapsAtHalfTheScreen) {
    SetApplicationLook();
    QString msg;
    int lastW = 0, lastH = 0, lastTextH = 0;
    bool wrapped = false;
    for (int i = 0; i < 12; ++i) {
        msg += "Ждите, ищем контроллеры ";
        auto form = BuildMessageDialog(msg, TMsgDlgKind::Information, {B::OK}, 0);
        auto* message = form->findChild<QLabel*>("Message");
        // A label taller than the one before marks the first wrap. From then on the test expects
        // growth in height only.
        if (lastTextH > 0 && message->height() > lastTextH) wrapped = true;
        lastTextH = message->height();
        // One line grows wider; wrapped lines keep the width near half the screen.
        if (!wrapped) {
            EXPECT_GT(form->width(), lastW);
        } else {
            EXPECT_GT(message->width(), HalfScreen() * 3 / 4);
        }
        EXPECT_GE(form->height(), lastH);
        EXPECT_LE(message->width(), HalfScreen());
        lastW = form->width();
        lastH = form->height();
    }
    EXPECT_TRUE(wrapped) << "a long text must make the box taller, not wider";
    // The widest box holds the text at half the screen plus icon and margins.
    EXPECT_LT(lastW, HalfScreen() + 200);
}

// The path with 90 X's is a single word wider than the wrap width. The label must widen past half
// the screen rather than break the word.
TEST_F(Layout, LongWordIsNotBroken) {
    SetApplicationLook();
    const QString word = QString("C:\\Firmware\\") + QString(90, QChar('X')) + ".bin";
    auto form = BuildMessageDialog("Файл " + word, TMsgDlgKind::Error, {B::OK}, 0);
    auto* message = form->findChild<QLabel*>("Message");
    const QFontMetrics fm(message->font());
    ASSERT_GT(fm.horizontalAdvance(word), HalfScreen()) << "test word too short";
    EXPECT_GE(message->width(), fm.horizontalAdvance(word));
    EXPECT_GT(form->width(), HalfScreen());
    // Two lines: "Файл" and the whole word.
    EXPECT_LT(message->sizeHint().height(), 3 * fm.height());
    EXPECT_GE(message->sizeHint().height(), 2 * fm.height());
}

// Short text leaves the button row in charge of the width. For a character width cx = 7, the row
// is 3 × 88 + 2 × 7 = 278, and adding two 14 px margins makes the form 306. The text starts after
// the margin, the 32 px icon and a 10-unit gap. Custom has no icon, so its text starts at the
// margin.
TEST_F(Layout, ShortTextGivesButtonRowWidthTextRightOfIcon) {
    auto form = BuildMessageDialog("Да?", TMsgDlgKind::Confirmation, {B::Yes, B::No, B::Cancel}, 0);
    const TCharSize cs = AveCharSize(form->font());
    const int row = 3 * HorzUnits(50, cs) + 2 * HorzUnits(4, cs);
    EXPECT_EQ(form->width(), row + 2 * HorzUnits(8, cs));
    auto* message = form->findChild<QLabel*>("Message");
    EXPECT_EQ(message->x(), HorzUnits(8, cs) + 32 + HorzUnits(10, cs));
    EXPECT_EQ(message->y(), VertUnits(8, cs));

    auto custom = BuildMessageDialog("Да?", TMsgDlgKind::Custom, {B::Yes, B::No, B::Cancel}, 0);
    EXPECT_EQ(custom->findChild<QLabel*>("Message")->x(), HorzUnits(8, cs));
}

// With no buttons, the space for the button row is still kept, so the height equals that of the
// one-button box.
TEST_F(Layout, NoButtonsStillLeavesTheButtonRow) {
    auto none = BuildMessageDialog("Подождите", TMsgDlgKind::Custom, {}, 0);
    auto one = BuildMessageDialog("Подождите", TMsgDlgKind::Custom, {B::OK}, 0);
    EXPECT_EQ(none->height(), one->height());
    EXPECT_TRUE(none->findChildren<QAbstractButton*>().isEmpty());
}

// An 18 pt font must make the 50 × 14-unit OK button more than 1.5 times as wide as it is at 10
// pt. Each box is also checked against its own average character size.
TEST_F(Layout, SizesFollowTheFont) {
    DlgUseFont = true;
    DlgFont.Size = 10;
    auto small = BuildMessageDialog("x", TMsgDlgKind::Information, {B::OK}, 0);
    DlgFont.Size = 18;
    auto big = BuildMessageDialog("x", TMsgDlgKind::Information, {B::OK}, 0);
    for (auto* form : {small.get(), big.get()}) {
        const TCharSize cs = AveCharSize(form->font());
        auto* ok = form->findChild<QAbstractButton*>("OK");
        EXPECT_EQ(ok->width(), HorzUnits(50, cs));
        EXPECT_EQ(ok->height(), VertUnits(14, cs));
    }
    EXPECT_GT(big->findChild<QAbstractButton*>("OK")->width(),
              small->findChild<QAbstractButton*>("OK")->width() * 3 / 2);
    EXPECT_GT(big->height(), small->height());
}

// A face name that cannot be found must resolve to DejaVu Sans, and a default TDlgFont is expected
// to come out bold.
TEST_F(Layout, MissingFaceFallsBackToSans) {
    TDlgFont f;
    f.Name = "No Such Face Anywhere";
    const QFontInfo fi(DlgQFont(f));
    EXPECT_EQ(fi.family(), "DejaVu Sans");
    EXPECT_TRUE(fi.bold());
}

// The timer reads the geometry of the running query and then hides it. No answer is queued, so
// hiding is what lets InputQueryBox return. The expected layout is a 180 × 63 client area and OK
// at (38, 41) sized 50 × 14, with Cancel at 92 = 38 + 50 + 4.
TEST_F(Layout, InputQueryInDialogUnits) {
    SetApplicationLook();
    // Build the same form as the query shows, then read its geometry.
    QRect okRect, cancelRect, editRect;
    QSize client;
    TCharSize cs;
    QTimer::singleShot(0, [&] {
        QWidget* box = QApplication::activeModalWidget();
        ASSERT_NE(box, nullptr);
        cs = AveCharSize(box->font());
        client = box->size();
        okRect = box->findChild<QAbstractButton*>("OK")->geometry();
        cancelRect = box->findChild<QAbstractButton*>("Cancel")->geometry();
        editRect = box->findChild<QLineEdit*>()->geometry();
        box->hide();
    });
    QString v;
    int mr = 0;
    InputQueryBox("Поиск по IP", "IP адрес", "", mr, v);
    EXPECT_EQ(client, QSize(HorzUnits(180, cs), VertUnits(63, cs)));
    EXPECT_EQ(okRect, QRect(HorzUnits(38, cs), VertUnits(41, cs), HorzUnits(50, cs),
                            VertUnits(14, cs)));
    EXPECT_EQ(cancelRect.x(), HorzUnits(92, cs));
    EXPECT_EQ(editRect.x(), HorzUnits(8, cs));
    EXPECT_EQ(editRect.width(), HorzUnits(164, cs));
    EXPECT_LT(editRect.bottom(), okRect.top());
    EXPECT_LT(cancelRect.right(), client.width());
}

// n units to pixels round to the nearest, halves away from zero.
TEST(DialogUnits, RoundHalvesAwayFromZero) {
    // Each row gives n, the character width and height, and the expected pixels. Horizontal is
    // n·cx/4 and vertical is n·cy/8: for example, 8 × 15 / 8 = 15.
    struct Row {
        int n, cx, cy, horz, vert;
    } rows[] = {
        {50, 7, 13, 88, 81},   // 87.5 -> 88, 81.25 -> 81
        {1, 2, 4, 1, 1},       // 0.5 -> 1 both ways
        {-1, 2, 4, -1, -1},    // -0.5 -> -1
        {8, 6, 15, 12, 15},
        {14, 7, 13, 25, 23},   // 24.5 -> 25, 22.75 -> 23
    };
    for (const Row& r : rows) {
        EXPECT_EQ(HorzUnits(r.n, {r.cx, r.cy}), r.horz) << r.n << " " << r.cx;
        EXPECT_EQ(VertUnits(r.n, {r.cx, r.cy}), r.vert) << r.n << " " << r.cy;
    }
}

// Fills a white w × h image with GradientFill over its whole rectangle.
QImage Painted(int w, int h, bool horizontal, const std::vector<TColor>& colors) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    GradientFill(p, img.rect(), horizontal, colors);
    return img;
}

// TColor stores red in its low byte, so 0x0000FF is pure red. The first row takes the first colour
// and the last row exactly the last colour. With three colours across 50 px, pixel 25 is exactly
// the middle colour.
TEST(Gradient, SpansTheWholeRectEndingAtTheLastColour) {
    const QImage v = Painted(3, 100, false, {0x0000FF, 0xFF0000});  // red to blue
    EXPECT_EQ(v.pixelColor(1, 0), QColor(255, 0, 0));
    EXPECT_EQ(v.pixelColor(1, 99), QColor(0, 0, 255));
    for (int y = 1; y < 100; ++y)  // red falls, blue rises, line by line
        EXPECT_LE(v.pixelColor(1, y).red(), v.pixelColor(1, y - 1).red()) << y;
    const QImage h = Painted(50, 2, true, {0x000000, 0x00FF00, 0xFFFFFF});
    EXPECT_EQ(h.pixelColor(0, 0), QColor(0, 0, 0));
    EXPECT_EQ(h.pixelColor(25, 1), QColor(0, 255, 0));
    EXPECT_EQ(h.pixelColor(49, 0), QColor(255, 255, 255));
}

// Only the rectangle is painted, every line of it.
TEST(Gradient, StaysInsideItsRect) {
    // The painter lives in its own block, so painting ends before any pixel is read. Every pixel
    // must be non-white exactly when it lies inside one of the two filled rectangles.
    QImage img(20, 20, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
        QPainter p(&img);
        GradientFill(p, QRect(5, 5, 10, 10), false, {0x000000, 0x0000FF});
        GradientFill(p, QRect(0, 0, 5, 3), true, {0x00FF00, 0x00FF00});
    }
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool inV = x >= 5 && x < 15 && y >= 5 && y < 15;
            const bool inH = x < 5 && y < 3;
            EXPECT_EQ(img.pixelColor(x, y) != QColor(Qt::white), inV || inH) << x << "," << y;
        }
    // The last row of the 10 px vertical fill reaches the end colour, 0x0000FF, which is red.
    EXPECT_EQ(img.pixelColor(14, 14), QColor(255, 0, 0));
    EXPECT_EQ(img.pixelColor(4, 2), QColor(0, 255, 0));
}

// A single colour is rejected with std::domain_error carrying this exact message.
TEST(Gradient, NeedsTwoColours) {
    QImage img(4, 4, QImage::Format_RGB32);
    QPainter p(&img);
    try {
        GradientFill(p, img.rect(), false, {0x123456});
        FAIL() << "no error";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "Please specify at least two colors");
    }
}

}  // namespace

} // namespace layout_test
