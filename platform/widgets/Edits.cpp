/*
 * The constructors fix each edit's behaviour. TMemo appends lines and follows the end of the text
 * only when the view was already at the bottom.
 */
#include "Edits.h"

#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScrollBar>

TAdvEdit::TAdvEdit(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    // The style's own mask character differs between platforms; these forms
    // always show "*".
    setStyleSheet(QStringLiteral("lineedit-password-character: 42;"));
}

TAdvIPEdit::TAdvIPEdit(QWidget* parent) : QLineEdit(parent) {
    static const QString octet = QStringLiteral("(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])");
    // Accepts every partial address on the way to a full one: "192.168." matches as 192, then
    // .168, then a dot with no digits yet. An empty text also matches, while "1.2.3.4.5" does not.
    QRegularExpression re(QStringLiteral("^(%1(\\.%1){0,2}(\\.(%1)?)?)?$").arg(octet));
    setValidator(new QRegularExpressionValidator(re, this));
}

TSpinEdit::TSpinEdit(int minValue, int maxValue, int value, QWidget* parent) : QSpinBox(parent) {
    setRange(minValue, maxValue);
    setValue(value);
}

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

void TMemo::Add(const QString& line) {
    QScrollBar* sb = verticalScrollBar();
    // Checked before appending, so a user who has scrolled up to read stays in place.
    const bool atEnd = sb->value() == sb->maximum();
    appendPlainText(line);
    if (atEnd) sb->setValue(sb->maximum());
}

QStringList TMemo::Lines() const {
    // Without this check, split would return one empty line for an empty pane.
    if (document()->isEmpty()) return {};
    return toPlainText().split(QChar('\n'));
}

void TMemo::mouseDoubleClickEvent(QMouseEvent* e) {
    QPlainTextEdit::mouseDoubleClickEvent(e);
    emit DblClick();
}
