#pragma once
// Modal message boxes of both Korvesta service tools, built at run time: an
// optional icon, a word-wrapped text and a centred row of buttons, captioned in
// English or Russian, in the look the application sets once at start-up.
//
// Typical use from a window handler (window thread only):
//
//     MessDlgs::ShowErrorBox("Неверный IP адрес");
//     int mr = 0; QString ip;
//     if (MessDlgs::InputQueryBox("Поиск по IP", "IP адрес", lastip, mr, ip)) ...
//
// At start-up, before the main window is created:
//
//     MessDlgs::SetApplicationLook();
//
// Every box is a real modal QDialog (application modal); the call returns after
// the box is closed and the box is gone.
#include <QColor>
#include <QDialog>
#include <QFont>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

class QAbstractButton;
class QPainter;
class QRect;

namespace MessDlgs {

// ---------------------------------------------------------------------------
// Kinds, buttons and modal results

// Kind of a message dialog: decides the icon and the window caption.
enum class TMsgDlgKind : int {
    Warning = 0,       // exclamation icon, "Warning" / "Предупреждение"
    Error = 1,         // hand icon, "Error" / "Ошибка"
    Information = 2,   // asterisk icon, "Information" / "Информация"
    Confirmation = 3,  // question icon, "Confirm" / "Подтверждение"
    Custom = 4,        // no icon, caption is the application's title
};

// The eleven button kinds, in their order of placement.
enum class TMsgDlgBtn : int {
    Yes = 0, No, OK, Cancel, Abort, Retry, Ignore, All, NoToAll, YesToAll, Help,
};
constexpr int MsgDlgBtnCount = 11;

// A set of button kinds. Buttons are always placed in the order of TMsgDlgBtn,
// whatever order the set was written in.
class TMsgDlgButtons {
public:
    constexpr TMsgDlgButtons() = default;
    constexpr TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> kinds) {
        for (TMsgDlgBtn k : kinds) bits_ |= bit(k);
    }
    constexpr bool contains(TMsgDlgBtn k) const { return (bits_ & bit(k)) != 0; }
    constexpr TMsgDlgButtons& operator<<(TMsgDlgBtn k) { bits_ |= bit(k); return *this; }
    constexpr int count() const {
        int n = 0;
        for (int i = 0; i < MsgDlgBtnCount; ++i) n += (bits_ >> i) & 1u;
        return n;
    }
    constexpr bool empty() const { return bits_ == 0; }
    constexpr bool operator==(const TMsgDlgButtons&) const = default;
    // The kinds of the set in placement order.
    std::vector<TMsgDlgBtn> kinds() const;

private:
    static constexpr std::uint32_t bit(TMsgDlgBtn k) { return 1u << static_cast<int>(k); }
    std::uint32_t bits_ = 0;
};

// Modal results. 0 means no result (a Help button does not close the dialog).
enum TModalResult : int {
    mrNone = 0,
    mrOk = 1,
    mrCancel = 2,
    mrAbort = 3,
    mrRetry = 4,
    mrIgnore = 5,
    mrYes = 6,
    mrNo = 7,
    mrAll = 12,
    mrNoToAll = 13,
    mrYesToAll = 14,
};

// Caption languages (row of the caption table).
constexpr std::uint8_t LangEnglish = 0;
constexpr std::uint8_t LangRussian = 1;

// ---------------------------------------------------------------------------
// Look settings: written once at start-up, read by every dialog built later.

// Colour value with red in the low byte: 0x00BBGGRR.
using TColor = std::uint32_t;
QColor ToQColor(TColor c);

// The dialog font. Only its name, size and style are ever changed.
struct TDlgFont {
    QString Name = QStringLiteral("Verdana");
    int Size = 10;           // points
    bool Bold = true;
    bool Italic = false;
    bool Underline = false;
    bool StrikeOut = false;
};

// Colour schemes of the scheme panel and the scheme buttons.
constexpr std::uint8_t XiPanelSchemeSky = 4;
constexpr std::uint8_t XiButtonSchemeSky = 8;

extern std::uint8_t DlgLanguage;      // 0 English, 1 Russian
extern bool DlgDialogBorder;          // frame with title bar; False: no border
extern bool DlgGradient;              // gradient background (only without the panel)
extern bool DlgXiButtons;             // scheme buttons instead of push buttons
extern bool DlgXiPanel;               // a scheme panel carries the contents
extern bool DlgUseFont;               // the form takes DlgFont
extern bool DlgRoundWindow;           // rounded corners (only without the panel)
extern int DlgRoundRadius;            // corner ellipse, pixels
extern TColor DlgGradientFrom;        // top colour of the gradient
extern TColor DlgGradientTo;          // bottom colour of the gradient
extern std::uint8_t DlgButtonScheme;  // scheme of the scheme buttons
extern std::uint8_t DlgPanelScheme;   // scheme of the panel
extern TDlgFont DlgFont;              // always used for the message text

// Puts every look setting back to the unit's defaults.
void SetDefaultLook();
// The look both programs set at start-up: no border, sky scheme panel and
// scheme buttons, Tahoma bold, English captions.
void SetApplicationLook();

// The QFont for a TDlgFont. When the named family is not installed a close
// sans family takes its place (Tahoma and Verdana -> DejaVu Sans).
QFont DlgQFont(const TDlgFont& f);

// ---------------------------------------------------------------------------
// Captions

QString ButtonName(TMsgDlgBtn k);                            // "Yes", "NoToAll", ...
QString ButtonCaption(TMsgDlgBtn k, std::uint8_t language);  // "Yes" / "Да", ...
int ButtonModalResult(TMsgDlgBtn k);                         // 6, 7, 1, ...
QString KindCaption(TMsgDlgKind kind, std::uint8_t language);  // "" for Custom
QString InputQueryCancelCaption(std::uint8_t language);     // "Cancel" / "Отмена"

// ---------------------------------------------------------------------------
// Builder

// Character size of a font: (average width of "A".."Za".."z", height).
struct TCharSize {
    int cx = 0;
    int cy = 0;
};
TCharSize AveCharSize(const QFont& font);
// Dialog units to pixels (rounded to nearest, halves away from zero).
int HorzUnits(int n, TCharSize cs);
int VertUnits(int n, TCharSize cs);

int IntMax(int a, int b);

// Paints rect with a gradient through colors (two or more), 1-pixel lines;
// horizontal: colours change left to right. Throws std::domain_error
// "Please specify at least two colors" with fewer than two colours.
void GradientFill(QPainter& painter, const QRect& rect, bool horizontal,
                  const std::vector<TColor>& colors);

// The dialog form. Closes with the modal result of the button pressed; Enter
// presses the focused button or else the default one, Esc (and a close request
// of the window system) presses the cancel button and does nothing without one.
class TMessageForm : public QDialog {
    Q_OBJECT
public:
    // CreateNew: an empty form with the font, gradient and paint settings of the
    // look. owner may be null (the application).
    explicit TMessageForm(QWidget* owner = nullptr);
    ~TMessageForm() override;

    int HelpContext() const { return helpContext_; }
    void SetHelpContext(int ctx) { helpContext_ = ctx; }
    // The modal result the form ended with (0 while open or when closed
    // without a result).
    int ModalResult() const { return result(); }

    // The form's button that Esc presses, or null.
    QAbstractButton* CancelButton() const { return cancelButton_; }
    void SetCancelButton(QAbstractButton* b) { cancelButton_ = b; }
    // Makes a button close the form with modalResult (0: does not close).
    void BindModalResult(QAbstractButton* b, int modalResult);

    // The child that always fills the client area (the scheme panel), or null.
    void SetClientPanel(QWidget* panel);
    void FitClientPanel();

    void HelpButtonClick();

    // Esc and the window system's close request end up here.
    void reject() override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    int helpContext_ = 0;
    bool paintGradient_ = false;
    QAbstractButton* cancelButton_ = nullptr;
    QWidget* clientPanel_ = nullptr;
};

// Builds, sizes and positions a message dialog (not shown yet).
std::unique_ptr<TMessageForm> BuildMessageDialog(const QString& Msg, TMsgDlgKind Kind,
                                                 TMsgDlgButtons Buttons,
                                                 std::uint8_t Language);

// ---------------------------------------------------------------------------
// Message boxes. Each call builds its box, shows it modally, releases it and
// returns the modal result.

int ShowMessageDialogPos(const QString& Msg, TMsgDlgKind Kind, TMsgDlgButtons Buttons,
                         std::uint8_t Language, int X, int Y, int HelpContext);
int ShowMessageDialogLang(const QString& Msg, TMsgDlgKind Kind, TMsgDlgButtons Buttons,
                          std::uint8_t Language, int HelpContext);
int ShowMessageDialog(const QString& Msg, TMsgDlgKind Kind, TMsgDlgButtons Buttons,
                      int HelpContext);
int ShowInfoBox(const QString& Msg);
int ShowErrorBox(const QString& Msg);

// One-line input query with OK and Cancel. True, and Value := the edited text,
// only when OK closed the box; otherwise Value keeps what it had. ModalResult
// is always written (1 OK, 2 Cancel).
bool InputQueryDialog(const QString& Caption, const QString& Prompt, QString& Value,
                      std::uint8_t Language, int& ModalResult);
// Value := Default, then InputQueryDialog.
bool InputQueryDef(const QString& Caption, const QString& Prompt, const QString& Default,
                   std::uint8_t Language, int& ModalResult, QString& Value);
// InputQueryDef in the language DlgLanguage.
bool InputQueryBox(const QString& Caption, const QString& Prompt, const QString& Default,
                   int& ModalResult, QString& Value);

// Longest text the input query's edit takes.
constexpr int InputQueryMaxLength = 255;

}  // namespace MessDlgs
