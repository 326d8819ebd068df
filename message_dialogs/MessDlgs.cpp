/*
 * Global look settings steer how every message box and input box is built, so a change affects
 * only dialogs built after it. BuildMessageDialog sizes the box in dialog units taken from the
 * font's average character size, wraps the text at half the screen width, and places an optional
 * icon, the text label and a centred row of buttons. The ShowMessageDialog functions pass down to
 * ShowMessageDialogPos, which runs the box modally and returns the clicked button's modal result.
 * InputQueryDialog uses the same form with a prompt, an edit field and OK/Cancel buttons.
 * TMessageForm routes Esc and the close request through its cancel button, paints the gradient and
 * keeps a client panel stretched over itself.
 */
#include "MessDlgs.h"

#include "XiControls.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QStyle>

#include <cmath>
#include <stdexcept>

namespace MessDlgs {

// ---------------------------------------------------------------------------
// Look settings

std::uint8_t DlgLanguage = LangEnglish;
// These settings are read when a form is constructed and when BuildMessageDialog or
// InputQueryDialog lay one out, so an already open dialog keeps its look.
bool DlgDialogBorder = true;
bool DlgGradient = false;
bool DlgXiButtons = false;
bool DlgXiPanel = false;
bool DlgUseFont = false;
bool DlgRoundWindow = false;
int DlgRoundRadius = 15;
// TColor keeps red in the lowest byte, then green, then blue, as ToQColor and GradientFill read
// it: 0x0000FF is pure red.
TColor DlgGradientFrom = 0xEBB99D;
TColor DlgGradientTo = 0xFF953D;
std::uint8_t DlgButtonScheme = XiButtonSchemeSky;
std::uint8_t DlgPanelScheme = XiPanelSchemeSky;
TDlgFont DlgFont;

// Restores exactly the initial values above, including a default-constructed font record.
void SetDefaultLook() {
    DlgLanguage = LangEnglish;
    DlgDialogBorder = true;
    DlgGradient = false;
    DlgXiButtons = false;
    DlgXiPanel = false;
    DlgUseFont = false;
    DlgRoundWindow = false;
    DlgRoundRadius = 15;
    DlgGradientFrom = 0xEBB99D;
    DlgGradientTo = 0xFF953D;
    DlgButtonScheme = XiButtonSchemeSky;
    DlgPanelScheme = XiPanelSchemeSky;
    DlgFont = TDlgFont{};
}

// DlgXiPanel is set here too, so the gradient and the rounded window also set here never show: the
// constructor paints no gradient and ApplyRoundWindow returns early while a panel is in use.
// DlgFont.Size is left as it was.
void SetApplicationLook() {
    DlgDialogBorder = false;
    DlgGradient = true;
    DlgRoundWindow = true;
    DlgUseFont = true;
    DlgRoundRadius = 40;
    DlgGradientFrom = 0x800000;
    DlgGradientTo = 0x000000;
    DlgFont.Name = QStringLiteral("Tahoma");
    DlgFont.Bold = true;
    DlgFont.Italic = false;
    DlgFont.Underline = false;
    DlgFont.StrikeOut = false;
    DlgXiButtons = true;
    DlgLanguage = LangEnglish;
    DlgButtonScheme = XiButtonSchemeSky;
    DlgPanelScheme = XiPanelSchemeSky;
    DlgXiPanel = true;
}

QColor ToQColor(TColor c) {
    return QColor(int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF));
}

// The named face comes first in the family list, so it is used whenever installed. A size of zero
// or less falls back to 10 points.
QFont DlgQFont(const TDlgFont& f) {
    QFont font;
    QStringList families{f.Name};
    // Close sans families for the Windows faces the look names; the first one
    // installed wins, so an installed Tahoma is still used as it is.
    families << QStringLiteral("DejaVu Sans") << QStringLiteral("Liberation Sans")
             << QStringLiteral("Noto Sans");
    font.setFamilies(families);
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(f.Size > 0 ? f.Size : 10);
    font.setBold(f.Bold);
    font.setItalic(f.Italic);
    font.setUnderline(f.Underline);
    font.setStrikeOut(f.StrikeOut);
    return font;
}

// ---------------------------------------------------------------------------
// Captions

namespace {

// One row per button kind: object name, English and Russian captions, and the result exec returns
// when it is clicked. mrNone (Help) binds no result, so that button never closes the box.
struct ButtonRow {
    const char* name;
    const char* english;
    const char* russian;
    int modalResult;
};

// Indexed by the button's integer value, so the row order must match TMsgDlgBtn and the bit
// numbers that kinds() reads.
constexpr ButtonRow kButtons[MsgDlgBtnCount] = {
    {"Yes", "Yes", "Да", mrYes},
    {"No", "No", "Нет", mrNo},
    {"OK", "OK", "OK", mrOk},
    {"Cancel", "Cancel", "Отмена", mrCancel},
    {"Abort", "Abort", "Стоп", mrAbort},
    {"Retry", "Retry", "Повтор", mrRetry},
    {"Ignore", "Ignore", "Пропустить", mrIgnore},
    {"All", "All", "Все", mrAll},
    {"NoToAll", "No to all", "Нет для всех", mrNoToAll},
    {"YesToAll", "Yes to all", "Да для всех", mrYesToAll},
    {"Help", "Help", "Справка", mrNone},
};

struct KindRow {
    const char* english;
    const char* russian;
    QStyle::StandardPixmap icon;
};

// Only the first four dialog kinds have a row. Every other kind, Custom among them, gets no icon
// and no caption (see HasIcon).
constexpr KindRow kKinds[4] = {
    {"Warning", "Предупреждение", QStyle::SP_MessageBoxWarning},
    {"Error", "Ошибка", QStyle::SP_MessageBoxCritical},
    {"Information", "Информация", QStyle::SP_MessageBoxInformation},
    {"Confirm", "Подтверждение", QStyle::SP_MessageBoxQuestion},
};

// A language byte outside the table reads the English row.
bool IsRussian(std::uint8_t language) { return language == LangRussian; }

// There is no range check: k must be one of the MsgDlgBtnCount kinds.
const ButtonRow& Row(TMsgDlgBtn k) { return kButtons[static_cast<int>(k)]; }

bool HasIcon(TMsgDlgKind kind) {
    const int i = static_cast<int>(kind);
    return i >= 0 && i < 4;
}

}  // namespace

// Bit i of bits_ selects button kind i. The result is in ascending kind order, which is also the
// left-to-right order of the buttons: bits 0 and 2 give Yes, then OK.
std::vector<TMsgDlgBtn> TMsgDlgButtons::kinds() const {
    std::vector<TMsgDlgBtn> out;
    for (int i = 0; i < MsgDlgBtnCount; ++i)
        if (bits_ & (1u << i)) out.push_back(static_cast<TMsgDlgBtn>(i));
    return out;
}

QString ButtonName(TMsgDlgBtn k) { return QString::fromUtf8(Row(k).name); }

QString ButtonCaption(TMsgDlgBtn k, std::uint8_t language) {
    return QString::fromUtf8(IsRussian(language) ? Row(k).russian : Row(k).english);
}

int ButtonModalResult(TMsgDlgBtn k) { return Row(k).modalResult; }

QString KindCaption(TMsgDlgKind kind, std::uint8_t language) {
    if (!HasIcon(kind)) return {};
    const KindRow& r = kKinds[static_cast<int>(kind)];
    return QString::fromUtf8(IsRussian(language) ? r.russian : r.english);
}

QString InputQueryCancelCaption(std::uint8_t language) {
    return QString::fromUtf8(IsRussian(language) ? "Отмена" : "Cancel");
}

// ---------------------------------------------------------------------------
// Measuring

TCharSize AveCharSize(const QFont& font) {
    // The average width is the advance of these 52 letters divided by 52, truncated. The height is
    // the font's line height.
    static const QString letters =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    QFontMetrics fm(font);
    return {fm.horizontalAdvance(letters) / 52, fm.height()};
}

namespace {

// n * num / den rounded to the nearest integer, halves away from zero.
int MulDiv(int n, int num, int den) {
    // A zero divisor yields 0 instead of dividing.
    if (den == 0) return 0;
    const long long p = static_cast<long long>(n) * num;
    const long long d = den;
    // Example: 1*3/2 gives p=3 and q=(6+2)/4=2, so 1.5 rounds to 2. Likewise 8*7/4 gives
    // (112+4)/8=14.
    const long long q = (2 * std::llabs(p) + std::llabs(d)) / (2 * std::llabs(d));
    return static_cast<int>(((p < 0) != (d < 0)) ? -q : q);
}

// Width of one line of text as a label draws it (fractional advances rounded
// up), so that a line measured to fit really fits.
int LineWidth(const QFontMetrics& fm, const QString& line) {
    return fm.boundingRect(QRect(0, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, line).width();
}

// Msg broken into lines no wider than width pixels. Lines break only at
// spaces (and at the line breaks of the text); a word longer than the width
// stays whole on a line of its own and makes the text wider.
QStringList WrapLines(const QFontMetrics& fm, const QString& msg, int width) {
    // "\r\n" and a lone "\r" both become "\n" first, so each break counts once. An empty paragraph
    // still adds one empty line, so blank lines survive. Runs of spaces give empty words, and
    // those keep their spaces.
    QStringList lines;
    QString text = msg;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QChar('\r'), QChar('\n'));
    for (const QString& paragraph : text.split(QChar('\n'))) {
        QString line;
        bool lineEmpty = true;
        for (const QString& word : paragraph.split(QChar(' '))) {
            if (lineEmpty) {
                line = word;
                lineEmpty = false;
                continue;
            }
            const QString candidate = line + QChar(' ') + word;
            if (LineWidth(fm, candidate) <= width) {
                line = candidate;
            } else {
                lines << line;
                line = word;
            }
        }
        lines << line;
    }
    return lines;
}

// Extent of the wrapped lines as a text label draws them.
QSize WrappedTextSize(const QFontMetrics& fm, const QStringList& lines) {
    return fm.boundingRect(QRect(0, 0, 0, 0), Qt::AlignLeft | Qt::AlignTop, lines.join(QChar('\n')))
        .size();
}

// Without a primary screen an 800x600 area at the origin is assumed, so the layout still gets a
// width.
QRect ScreenRect() {
    if (QScreen* s = QGuiApplication::primaryScreen()) return s->geometry();
    return QRect(0, 0, 800, 600);
}

// The button is parented to the container, which owns and deletes it.
QAbstractButton* MakeButton(QWidget* container) {
    if (DlgXiButtons) {
        auto* b = new TXiButton(container);
        b->SetColorScheme(DlgButtonScheme);
        return b;
    }
    return new QPushButton(container);
}

// Gives the dialog its rounded window when the look asks for one.
void ApplyRoundWindow(TMessageForm& form) {
    // With a panel in use no round window is made. The mask comes from the current size, so this
    // must run after the final setFixedSize. A radius of 15 gives corners of 7.5 pixels.
    if (!DlgRoundWindow || DlgXiPanel) return;
    form.setWindowFlag(Qt::FramelessWindowHint, true);
    // Our sizes are client sizes already: the frame that goes away adds
    // nothing that would have to be taken back from the height.
    const int w = form.width();
    const int h = form.height();
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, w, h), DlgRoundRadius / 2.0, DlgRoundRadius / 2.0);
    form.setMask(QRegion(path.toFillPolygon().toPolygon()));
}

// The window a box belongs to: the active window, so that the window system
// keeps the box above it and gives it no task-bar entry of its own. The box
// is still placed on the screen by us and released by the call that made it.
QWidget* BoxOwner() { return QApplication::activeWindow(); }

// Uses the widget's current size, so it must be called after the size is fixed.
void CentreOnScreen(QWidget& w) {
    const QRect scr = ScreenRect();
    w.move(scr.x() + scr.width() / 2 - w.width() / 2,
           scr.y() + scr.height() / 2 - w.height() / 2);
}

}  // namespace

// A horizontal dialog unit is a quarter of the average character width, a vertical one an eighth
// of the height. With cx=7, HorzUnits(50) is 350/4=87.5, which rounds to 88.
int HorzUnits(int n, TCharSize cs) { return MulDiv(n, cs.cx, 4); }
int VertUnits(int n, TCharSize cs) { return MulDiv(n, cs.cy, 8); }

int IntMax(int a, int b) { return a > b ? a : b; }

// Draws one-pixel lines across rect, spreading the colours evenly along it; fewer than two colours
// throws.
void GradientFill(QPainter& painter, const QRect& rect, bool horizontal,
                  const std::vector<TColor>& colors) {
    const int high = static_cast<int>(colors.size()) - 1;
    if (high < 1) throw std::domain_error("Please specify at least two colors");
    const int extent = horizontal ? rect.width() : rect.height();
    struct RGBArray {
        int r, g, b;
    };
    std::vector<RGBArray> rgb;
    rgb.reserve(colors.size());
    for (TColor c : colors)
        rgb.push_back({int(c & 0xFF), int((c >> 8) & 0xFF), int((c >> 16) & 0xFF)});

    painter.save();
    // Ties to even, as the segment length has always been rounded.
    const int segment = static_cast<int>(std::nearbyint(double(extent) / high));
    for (int j = 0; j < high; ++j) {
        const int count = (j == high - 1) ? extent - j * segment - 1 : segment;
        for (int i = 0; i <= count; ++i) {
            const int pos = j * segment + i;
            // A count of 0 occurs when a band is a single pixel; t is then 0 instead of a division
            // by zero.
            const double t = count == 0 ? 0.0 : double(i) / count;
            auto mix = [t](int a, int b) { return static_cast<int>(a + (b - a) * t); };
            QPen pen(QColor(mix(rgb[j].r, rgb[j + 1].r), mix(rgb[j].g, rgb[j + 1].g),
                            mix(rgb[j].b, rgb[j + 1].b)));
            pen.setWidth(1);
            pen.setStyle(Qt::SolidLine);
            pen.setCosmetic(true);
            painter.setPen(pen);
            // QRect's right and bottom are the last pixels inside it.
            if (horizontal)
                painter.drawLine(rect.left() + pos, rect.top(), rect.left() + pos, rect.bottom());
            else
                painter.drawLine(rect.left(), rect.top() + pos, rect.right(), rect.top() + pos);
        }
    }
    painter.restore();
}

// ---------------------------------------------------------------------------
// TMessageForm

TMessageForm::TMessageForm(QWidget* owner) : QDialog(owner) {
    // The form is owned by the unique_ptr its builder returns, not deleted when it closes.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setSizeGripEnabled(false);
    // The message-box font is the starting point; DlgUseFont replaces it with the look's font.
    setFont(QApplication::font("QMessageBox"));
    // Behind a panel the gradient would be covered, since FitClientPanel stretches the panel over
    // the whole form.
    if (DlgGradient && !DlgXiPanel) paintGradient_ = true;
    if (DlgUseFont) setFont(DlgQFont(DlgFont));
}

TMessageForm::~TMessageForm() = default;

// done ends exec with modalResult. mrNone connects nothing, so such a button leaves the box open.
void TMessageForm::BindModalResult(QAbstractButton* b, int modalResult) {
    if (modalResult == mrNone) return;
    connect(b, &QAbstractButton::clicked, this, [this, modalResult] { done(modalResult); });
}

void TMessageForm::SetClientPanel(QWidget* panel) {
    clientPanel_ = panel;
    FitClientPanel();
}

void TMessageForm::FitClientPanel() {
    if (clientPanel_) clientPanel_->setGeometry(rect());
}

void TMessageForm::HelpButtonClick() {
    // No help system is installed with the tools: the Help button has nothing
    // to show for the form's help context.
}

// Clicking the cancel button makes exec return that button's own result, which is mrCancel, mrNo
// or mrOk depending on which button BuildMessageDialog chose.
void TMessageForm::reject() {
    if (cancelButton_ && cancelButton_->isEnabled() && cancelButton_->isVisible())
        cancelButton_->click();
    // Without a cancel button Esc and the window's close request do nothing.
}

// Only a bare Esc is handled here; Esc with modifiers and every other key go to QDialog.
void TMessageForm::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape && e->modifiers() == Qt::NoModifier) {
        reject();
        e->accept();
        return;
    }
    QDialog::keyPressEvent(e);
}

// Keeps the client panel over the whole form after each resize.
void TMessageForm::resizeEvent(QResizeEvent* e) {
    QDialog::resizeEvent(e);
    FitClientPanel();
}

void TMessageForm::paintEvent(QPaintEvent* e) {
    if (!paintGradient_) {
        QDialog::paintEvent(e);
        return;
    }
    QPainter p(this);
    GradientFill(p, rect(), false, {DlgGradientFrom, DlgGradientTo});
}

// ---------------------------------------------------------------------------
// Builder

std::unique_ptr<TMessageForm> BuildMessageDialog(const QString& Msg, TMsgDlgKind Kind,
                                                 TMsgDlgButtons Buttons,
                                                 std::uint8_t Language) {
    // The box is parented to the active window, so a box opened with none active has no parent.
    auto form = std::make_unique<TMessageForm>(BoxOwner());
    if (DlgUseFont) form->setFont(DlgQFont(DlgFont));

    QWidget* container = form.get();
    QColor textColor;
    // With a panel, every child is created on the panel, and the text takes the panel's dark
    // colour.
    if (DlgXiPanel) {
        auto* panel = new TXiPanel(form.get());
        panel->setObjectName(QStringLiteral("ThePanel"));
        panel->SetColorScheme(DlgPanelScheme);
        form->SetClientPanel(panel);
        container = panel;
        textColor = panel->ColorDark();
    }
    if (!DlgDialogBorder) form->setWindowFlag(Qt::FramelessWindowHint, true);

    const TCharSize cs = AveCharSize(form->font());
    // Margins, spacing and button size are in dialog units, so the box scales with the form's
    // font.
    const int horzMargin = HorzUnits(8, cs);
    const int vertMargin = VertUnits(8, cs);
    const int horzSpacing = HorzUnits(10, cs);
    const int vertSpacing = VertUnits(10, cs);
    const int buttonWidth = HorzUnits(50, cs);
    const int buttonHeight = VertUnits(14, cs);
    const int buttonSpacing = HorzUnits(4, cs);

    // The text is measured in the font the text label shows it in (the dialog
    // font), so that the label wraps it into the very lines measured here
    // even when the form itself keeps the system's font.
    const QFontMetrics textFont(DlgQFont(DlgFont));
    const QSize text =
        WrappedTextSize(textFont, WrapLines(textFont, Msg, ScreenRect().width() / 2));
    const int textW = text.width();
    const int textH = text.height();

    const bool icon = HasIcon(Kind);
    int iconTextWidth = textW;
    int iconTextHeight = textH;
    if (icon) {
        // A 32-pixel icon plus spacing sits left of the text, and the row is at least as tall as
        // the icon.
        iconTextWidth = textW + 32 + horzSpacing;
        iconTextHeight = IntMax(textH, 32);
    }

    const int buttonCount = Buttons.count();
    // Example: three buttons 88 wide with spacing 7 give 3*88+2*7=278 pixels.
    const int buttonGroupWidth =
        buttonCount == 0 ? 0 : buttonCount * buttonWidth + (buttonCount - 1) * buttonSpacing;

    const int clientWidth = IntMax(iconTextWidth, buttonGroupWidth) + 2 * horzMargin;
    // Room for a button row is kept even when no buttons are asked for.
    const int clientHeight = iconTextHeight + buttonHeight + vertSpacing + 2 * vertMargin;
    form->setFixedSize(clientWidth, clientHeight);
    form->FitClientPanel();
    CentreOnScreen(*form);

    // Custom and kinds without an icon take the application's display name as the title.
    form->setWindowTitle(Kind == TMsgDlgKind::Custom || !icon
                             ? QGuiApplication::applicationDisplayName()
                             : KindCaption(Kind, Language));

    if (icon) {
        auto* image = new QLabel(container);
        image->setObjectName(QStringLiteral("Image"));
        const QIcon ico =
            form->style()->standardIcon(kKinds[static_cast<int>(Kind)].icon, nullptr, form.get());
        image->setPixmap(ico.pixmap(32, 32));
        image->setGeometry(horzMargin, vertMargin, 32, 32);
        image->setAccessibleName(KindCaption(Kind, Language));
    }

    // The text label wraps the text at its width with its own font, as an
    // auto-sized word-wrapping label does, and shows the lines as they are.
    auto* message = new QLabel(container);
    message->setObjectName(QStringLiteral("Message"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(false);
    message->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    message->setAutoFillBackground(false);
    message->setFont(DlgQFont(DlgFont));
    if (textColor.isValid()) {
        QPalette pal = message->palette();
        pal.setColor(QPalette::WindowText, textColor);
        message->setPalette(pal);
    }
    {
        const QFontMetrics own(message->font());
        // The label re-wraps the text with its own font at the measured width. Its size is the
        // larger of both measurements, so no line is cut off. With an icon it starts at
        // horzMargin+32+horzSpacing.
        const QStringList lines = WrapLines(own, Msg, IntMax(textW, 1));
        const QSize ownSize = WrappedTextSize(own, lines);
        message->setText(lines.join(QChar('\n')));
        message->setAccessibleName(Msg);
        message->setGeometry(iconTextWidth - textW + horzMargin, vertMargin,
                             IntMax(textW, ownSize.width()), IntMax(ownSize.height(), textH));
    }
    message->raise();

    // Default is OK, else Yes, else Retry. Cancel is Cancel, else No, else OK. If the chosen kind
    // is absent, no button gets that role: focus falls to the first button, and Esc does nothing
    // without a cancel button. Yes/No gives default Yes and cancel No.
    TMsgDlgBtn defaultKind = TMsgDlgBtn::Retry;
    if (Buttons.contains(TMsgDlgBtn::OK)) defaultKind = TMsgDlgBtn::OK;
    else if (Buttons.contains(TMsgDlgBtn::Yes)) defaultKind = TMsgDlgBtn::Yes;
    TMsgDlgBtn cancelKind = TMsgDlgBtn::OK;
    if (Buttons.contains(TMsgDlgBtn::Cancel)) cancelKind = TMsgDlgBtn::Cancel;
    else if (Buttons.contains(TMsgDlgBtn::No)) cancelKind = TMsgDlgBtn::No;

    // The button group is centred in the client width.
    int x = (clientWidth - buttonGroupWidth) / 2;
    const int y = iconTextHeight + vertMargin + vertSpacing;
    QAbstractButton* first = nullptr;
    QAbstractButton* defButton = nullptr;
    for (TMsgDlgBtn k : Buttons.kinds()) {
        QAbstractButton* b = MakeButton(container);
        b->setObjectName(ButtonName(k));
        b->setText(ButtonCaption(k, Language));
        form->BindModalResult(b, ButtonModalResult(k));
        if (k == TMsgDlgBtn::Help)
            QObject::connect(b, &QAbstractButton::clicked, form.get(),
                             &TMessageForm::HelpButtonClick);
        auto* pb = qobject_cast<QPushButton*>(b);
        // Only push buttons take the autodefault and default roles; a TXiButton that is not a
        // QPushButton gets neither.
        if (pb) pb->setAutoDefault(true);
        if (k == defaultKind) {
            if (pb) pb->setDefault(true);
            defButton = b;
        }
        if (k == cancelKind) form->SetCancelButton(b);
        b->setGeometry(x, y, buttonWidth, buttonHeight);
        x += buttonWidth + buttonSpacing;
        if (!first) first = b;
    }
    // Focus goes to the default button, else to the first; with no buttons nothing gets focus.
    if (QAbstractButton* focus = defButton ? defButton : first) focus->setFocus();

    // Runs last so the mask matches the final fixed size.
    ApplyRoundWindow(*form);
    return form;
}

// ---------------------------------------------------------------------------
// Boxes

int ShowMessageDialogPos(const QString& Msg, TMsgDlgKind Kind, TMsgDlgButtons Buttons,
                         std::uint8_t Language, int X, int Y, int HelpContext) {
    std::unique_ptr<TMessageForm> form = BuildMessageDialog(Msg, Kind, Buttons, Language);
    form->SetHelpContext(HelpContext);
    // A negative X or Y keeps the centred coordinate on that axis.
    if (X >= 0) form->move(X, form->y());
    if (Y >= 0) form->move(form->x(), Y);
    // Returns the clicked button's modal result. The form is deleted when the unique_ptr goes out
    // of scope here.
    return form->exec();
}

int ShowMessageDialogLang(const QString& Msg, TMsgDlgKind Kind, TMsgDlgButtons Buttons,
                          std::uint8_t Language, int HelpContext) {
    return ShowMessageDialogPos(Msg, Kind, Buttons, Language, -1, -1, HelpContext);
}

int ShowMessageDialog(const QString& Msg, TMsgDlgKind Kind, TMsgDlgButtons Buttons,
                      int HelpContext) {
    return ShowMessageDialogLang(Msg, Kind, Buttons, DlgLanguage, HelpContext);
}

int ShowInfoBox(const QString& Msg) {
    return ShowMessageDialog(Msg, TMsgDlgKind::Information, {TMsgDlgBtn::OK}, 0);
}

int ShowErrorBox(const QString& Msg) {
    return ShowMessageDialog(Msg, TMsgDlgKind::Error, {TMsgDlgBtn::OK}, 0);
}

bool InputQueryDialog(const QString& Caption, const QString& Prompt, QString& Value,
                      std::uint8_t Language, int& ModalResult) {
    auto form = std::make_unique<TMessageForm>(BoxOwner());
    const TCharSize cs = AveCharSize(form->font());

    if (!DlgDialogBorder) form->setWindowFlag(Qt::FramelessWindowHint, true);
    form->setWindowTitle(Caption);
    // The input box has a fixed size of 180 by 63 dialog units; its prompt, edit and buttons are
    // placed in the same units.
    form->setFixedSize(HorzUnits(180, cs), VertUnits(63, cs));
    CentreOnScreen(*form);

    QWidget* container = form.get();
    if (DlgXiPanel) {
        auto* panel = new TXiPanel(form.get());
        panel->setObjectName(QStringLiteral("ThePanel"));
        panel->SetColorScheme(DlgPanelScheme);
        form->SetClientPanel(panel);
        container = panel;
    }
    form->FitClientPanel();

    auto* prompt = new QLabel(container);
    prompt->setObjectName(QStringLiteral("Prompt"));
    prompt->setTextFormat(Qt::PlainText);
    prompt->setAutoFillBackground(false);
    prompt->setText(Prompt);
    prompt->move(HorzUnits(8, cs), VertUnits(8, cs));
    prompt->adjustSize();

    auto* edit = new QLineEdit(container);
    edit->setObjectName(QStringLiteral("Edit"));
    // The edit field accepts at most InputQueryMaxLength characters.
    edit->setMaxLength(InputQueryMaxLength);
    edit->setText(Value);
    edit->setAccessibleName(Prompt);
    edit->setGeometry(prompt->x(), VertUnits(19, cs), HorzUnits(164, cs),
                      edit->sizeHint().height());
    // All of the default text is selected, so typing replaces it.
    edit->selectAll();

    // Both buttons are 50 units wide on one row: OK spans 38 to 88 units and Cancel 92 to 142.
    auto place = [&](QAbstractButton* b, const QString& name, const QString& caption,
                     int modalResult, int left) {
        b->setObjectName(name);
        b->setText(caption);
        form->BindModalResult(b, modalResult);
        b->setGeometry(HorzUnits(left, cs), VertUnits(41, cs), HorzUnits(50, cs),
                       VertUnits(14, cs));
        if (auto* pb = qobject_cast<QPushButton*>(b)) pb->setAutoDefault(true);
    };
    QAbstractButton* ok = MakeButton(container);
    place(ok, QStringLiteral("OK"), QStringLiteral("OK"), mrOk, 38);
    if (auto* pb = qobject_cast<QPushButton*>(ok)) pb->setDefault(true);
    QAbstractButton* cancel = MakeButton(container);
    place(cancel, QStringLiteral("Cancel"), InputQueryCancelCaption(Language), mrCancel, 92);
    // Esc and the close request press Cancel, so exec returns mrCancel and Value stays as it was.
    form->SetCancelButton(cancel);

    ApplyRoundWindow(*form);
    edit->setFocus();

    ModalResult = form->exec();
    // Value is written only on OK; any other result returns false, with ModalResult holding it.
    if (ModalResult == mrOk) {
        Value = edit->text();
        return true;
    }
    return false;
}

bool InputQueryDef(const QString& Caption, const QString& Prompt, const QString& Default,
                   std::uint8_t Language, int& ModalResult, QString& Value) {
    // Value starts as Default, and is replaced only when the user confirms with OK.
    Value = Default;
    return InputQueryDialog(Caption, Prompt, Value, Language, ModalResult);
}

bool InputQueryBox(const QString& Caption, const QString& Prompt, const QString& Default,
                   int& ModalResult, QString& Value) {
    return InputQueryDef(Caption, Prompt, Default, DlgLanguage, ModalResult, Value);
}

}  // namespace MessDlgs
