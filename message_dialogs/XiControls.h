#pragma once
// The colour-scheme panel and button that carry the message boxes in the
// application look: a panel filling the dialog with a soft gradient of its
// scheme, and a push button painted in its scheme. Both are plain Qt widgets
// (the button is a QPushButton), so focus, default and cancel handling and
// accessibility work as for any other widget.
#include <QColor>
#include <QPushButton>
#include <QWidget>

#include <cstdint>

namespace MessDlgs {

struct TXiScheme {
    QColor Light;  // top of the face gradient
    QColor Face;   // bottom of the face gradient
    QColor Dark;   // frame and text
    QColor Hover;  // face when the mouse is over a button
    QColor Down;   // face of a pressed button
};

// Scheme of the panel for a scheme number; unknown numbers give a neutral grey.
TXiScheme XiPanelScheme(std::uint8_t scheme);
// Scheme of the buttons for a scheme number; unknown numbers give a neutral grey.
TXiScheme XiButtonScheme(std::uint8_t scheme);

class TXiPanel : public QWidget {
    Q_OBJECT
public:
    explicit TXiPanel(QWidget* parent = nullptr);
    void SetColorScheme(std::uint8_t scheme);
    std::uint8_t ColorScheme() const { return scheme_; }
    // The scheme's dark colour: the colour of text on the panel.
    QColor ColorDark() const { return colors_.Dark; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    std::uint8_t scheme_ = 0;
    TXiScheme colors_;
};

class TXiButton : public QPushButton {
    Q_OBJECT
public:
    explicit TXiButton(QWidget* parent = nullptr);
    void SetColorScheme(std::uint8_t scheme);
    std::uint8_t ColorScheme() const { return scheme_; }

protected:
    void paintEvent(QPaintEvent* e) override;
    void enterEvent(QEnterEvent* e) override;
    void leaveEvent(QEvent* e) override;

private:
    std::uint8_t scheme_ = 0;
    TXiScheme colors_;
    bool hover_ = false;
};

}  // namespace MessDlgs
