/*
 * Maps scheme numbers to five-colour sets and paints the scheme panel and the scheme button with
 * them. SetColorScheme on either widget stores the number, looks up its colours and asks for a
 * repaint, so a change shows on the next paint. The button also keeps a hover flag, set by the
 * enter and leave events, and picks its face from that flag and its enabled and pressed state.
 */
#include "XiControls.h"

#include "MessDlgs.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

namespace MessDlgs {

namespace {

// Fallback of both lookups, and the colours both widgets hold until SetColorScheme is first
// called.
TXiScheme NeutralScheme() {
    return {QColor(0xF4, 0xF4, 0xF4), QColor(0xD9, 0xD9, 0xD9), QColor(0x40, 0x40, 0x40),
            QColor(0xE8, 0xE8, 0xE8), QColor(0xBF, 0xBF, 0xBF)};
}

}  // namespace

// Only the panel's sky number is known here; any other value, including the button's sky number 8,
// gives the neutral set.
TXiScheme XiPanelScheme(std::uint8_t scheme) {
    if (scheme == XiPanelSchemeSky)
        return {QColor(0xF2, 0xF8, 0xFF), QColor(0xB8, 0xD8, 0xF8), QColor(0x10, 0x3A, 0x70),
                QColor(0xD6, 0xEA, 0xFF), QColor(0x9C, 0xC6, 0xEE)};
    return NeutralScheme();
}

TXiScheme XiButtonScheme(std::uint8_t scheme) {
    if (scheme == XiButtonSchemeSky)
        return {QColor(0xFB, 0xFD, 0xFF), QColor(0xA6, 0xCE, 0xF4), QColor(0x1E, 0x4F, 0x8A),
                QColor(0xCF, 0xE7, 0xFF), QColor(0x7F, 0xB2, 0xE5)};
    return NeutralScheme();
}

// --------------------------------------------------------------------------

TXiPanel::TXiPanel(QWidget* parent) : QWidget(parent), colors_(NeutralScheme()) {}

void TXiPanel::SetColorScheme(std::uint8_t scheme) {
    scheme_ = scheme;
    colors_ = XiPanelScheme(scheme);
    update();
}

// The frame rectangle is one pixel smaller on the right and bottom because a 1-pixel pen with
// drawRect covers one pixel past the width and height.
void TXiPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, colors_.Light);
    g.setColorAt(1, colors_.Face);
    p.fillRect(rect(), g);
    p.setPen(colors_.Dark);
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// --------------------------------------------------------------------------

TXiButton::TXiButton(QWidget* parent) : QPushButton(parent), colors_(NeutralScheme()) {
    // WA_Hover makes Qt repaint the button when the mouse enters or leaves it.
    setAttribute(Qt::WA_Hover);
}

void TXiButton::SetColorScheme(std::uint8_t scheme) {
    scheme_ = scheme;
    colors_ = XiButtonScheme(scheme);
    update();
}

// The base class is still called so that QPushButton keeps its own enter handling.
void TXiButton::enterEvent(QEnterEvent* e) {
    hover_ = true;
    update();
    QPushButton::enterEvent(e);
}

void TXiButton::leaveEvent(QEvent* e) {
    hover_ = false;
    update();
    QPushButton::leaveEvent(e);
}

void TXiButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A checked toggle button is drawn as pressed, with the Down face and the shifted text.
    const bool down = isDown() || isChecked();
    // The half-pixel inset puts the antialiased 1-pixel outline on pixel centres, so it is not
    // clipped at the widget's edges.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The radius is at most 4 pixels, and a quarter of the height on short buttons: a 12-pixel
    // button gets 3.
    const qreal radius = qMin<qreal>(4.0, height() / 4.0);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);

    QLinearGradient g(0, 0, 0, height());
    // Precedence is disabled, then pressed, then hovered, then normal, so a pressed button under
    // the mouse shows the Down face.
    if (!isEnabled()) {
        g.setColorAt(0, colors_.Light);
        g.setColorAt(1, colors_.Light);
    } else if (down) {
        g.setColorAt(0, colors_.Down);
        g.setColorAt(1, colors_.Face);
    } else if (hover_) {
        g.setColorAt(0, colors_.Light);
        g.setColorAt(1, colors_.Hover);
    } else {
        g.setColorAt(0, colors_.Light);
        g.setColorAt(1, colors_.Face);
    }
    p.fillPath(path, g);

    // The default button and the focused one get a heavier frame.
    const bool heavy = isDefault() || hasFocus();
    p.setPen(QPen(isEnabled() ? colors_.Dark : colors_.Face, heavy ? 2.0 : 1.0));
    // A 2-pixel pen on the half-pixel path would lose part of its width outside the widget, so the
    // heavy frame is drawn on a path inset by one pixel.
    if (heavy) {
        QPainterPath inner;
        inner.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
        p.drawPath(inner);
    } else {
        p.drawPath(path);
    }
    if (hasFocus()) {
        QPen dots(colors_.Dark, 1.0, Qt::DotLine);
        p.setPen(dots);
        p.setRenderHint(QPainter::Antialiasing, false);
        // The dotted focus rectangle is drawn without antialiasing so that the dots stay one pixel
        // wide.
        p.drawRect(rect().adjusted(4, 4, -5, -5));
    }

    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(isEnabled() ? colors_.Dark : colors_.Face.darker(130));
    p.setFont(font());
    QRect tr = rect();
    if (down) tr.translate(1, 1);
    // With TextShowMnemonic, an ampersand in the caption underlines the next character instead of
    // showing itself.
    p.drawText(tr, Qt::AlignCenter | Qt::TextShowMnemonic, text());
}

}  // namespace MessDlgs
