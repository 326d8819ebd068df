/*
 * Builds the status bar and its panes. TStatusBar lays panes out left to right with fixed or
 * shared widths. The progress pane turns parts done and a total into a 0..100 value and shows all
 * three in its text. Text panes keep their accessible name and description in step with their
 * caption and label; the clock and the lamp pane are text panes with a timer or a drawn lamp
 * added.
 */
#include "StatusPanes.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QTime>
#include <QTimer>

TStatusBar::TStatusBar(QWidget* parent, int height) : QFrame(parent) {
    setFixedHeight(height);
    setFrameShape(QFrame::NoFrame);
    layout_ = new QHBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(2);
}

void TStatusBar::AddPane(QWidget* pane, int width) {
    if (auto* f = qobject_cast<QFrame*>(pane)) {
        if (!qobject_cast<QProgressBar*>(pane)) f->setFrameShape(QFrame::StyledPanel);
    }
    // A width of 0 or less makes the pane expanding with stretch 1, so such panes share the free
    // space equally with each other and with AddStretch spacers.
    if (width > 0)
        pane->setFixedWidth(width);
    else
        pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    layout_->addWidget(pane, width > 0 ? 0 : 1);
}

void TStatusBar::AddStretch() { layout_->addStretch(1); }

TProgressStatus::TProgressStatus(QWidget* parent) : QProgressBar(parent) {
    setRange(0, 100);
    setValue(0);
    setTextVisible(true);
    setAlignment(Qt::AlignCenter);
    setAccessibleName(QStringLiteral("Прогресс"));
    update_();
}

void TProgressStatus::SetTotalParts(int total) {
    total_ = total < 0 ? 0 : total;
    if (total_ == 0)
        setValue(0);
    else
        setValue(qBound(0, int(qint64(parts_) * 100 / total_), 100));
    update_();
}

void TProgressStatus::SetPartsComplete(int parts) {
    parts_ = parts < 0 ? 0 : parts;
    // With no total the value is left as it was and only the text is redone.
    if (total_ > 0) setValue(qBound(0, int(qint64(parts_) * 100 / total_), 100));
    update_();
}

void TProgressStatus::SetPercent(int percent) {
    // Sets the value only; the parts and total shown in the text keep their old numbers.
    setValue(qBound(0, percent, 100));
    update_();
}

void TProgressStatus::update_() {
    // QProgressBar replaces %p with the percentage, so 3 parts of 12 show "3 / 12   25%".
    setFormat(QStringLiteral("%1 / %2   %p%").arg(parts_).arg(total_));
}

TStatusPane::TStatusPane(QWidget* parent) : QLabel(parent) {
    setContentsMargins(4, 0, 4, 0);
    setTextFormat(Qt::PlainText);
}

void TStatusPane::SetCaption(const QString& t) {
    setText(t);
    // Once a label is set it owns the accessible name, so the caption becomes the description.
    if (label_.isEmpty())
        setAccessibleName(t);
    else
        setAccessibleDescription(t);
}

void TStatusPane::SetLabel(const QString& label) {
    label_ = label;
    setAccessibleName(label);
    // Moves the caption already shown into the description, because the name now comes from the
    // label.
    setAccessibleDescription(text());
}

void TStatusPane::SetFontColor(const QColor& c) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, c);
    setPalette(p);
}

TClockStatus::TClockStatus(QWidget* parent) : TStatusPane(parent), timer_(new QTimer(this)) {
    setAlignment(Qt::AlignCenter);
    connect(timer_, &QTimer::timeout, this, &TClockStatus::tick);
    timer_->start(1000);
    // Shows the time at once instead of leaving the pane empty until the first timeout.
    tick();
}

void TClockStatus::tick() { SetCaption(QTime::currentTime().toString(QStringLiteral("HH:mm:ss"))); }

TGlyphStatus::TGlyphStatus(QWidget* parent) : TStatusPane(parent) {
    // The 20 px left margin keeps the text clear of the lamp, which is drawn from x 4 and is at
    // most 12 px wide.
    setContentsMargins(20, 0, 4, 0);
}

void TGlyphStatus::SetStateTexts(const QString& enabledText, const QString& disabledText) {
    enabledText_ = enabledText;
    disabledText_ = disabledText;
    showState();
}

void TGlyphStatus::showState() {
    if (enabledText_.isEmpty() && disabledText_.isEmpty()) return;
    const QString state = isEnabled() ? enabledText_ : disabledText_;
    setAccessibleDescription(state);
    setToolTip(state);
}

void TGlyphStatus::changeEvent(QEvent* e) {
    TStatusPane::changeEvent(e);
    if (e->type() == QEvent::EnabledChange) {
        showState();
        update();
    }
}

void TGlyphStatus::paintEvent(QPaintEvent* e) {
    TStatusPane::paintEvent(e);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The lamp is at most 12 px and leaves 2 px top and bottom: a 19 px pane gives d = 12 and a
    // top edge at y 3.5.
    const int d = qMin(12, height() - 4);
    const QRectF lamp(4, (height() - d) / 2.0, d, d);
    p.setPen(QColor(60, 60, 60));
    p.setBrush(isEnabled() ? QColor(40, 180, 60) : QColor(170, 170, 170));
    p.drawEllipse(lamp);
}
