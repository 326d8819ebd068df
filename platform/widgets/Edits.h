#pragma once
// Edits of the forms: the password edit, the IPv4 address edit, the spin
// edit and the log pane.
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QString>

// One-line edit that shows "*" for every character it holds.
class TAdvEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TAdvEdit(QWidget* parent = nullptr);
    QString Text() const { return text(); }
    void SetText(const QString& t) { setText(t); }
};

// One-line edit for a dotted IPv4 address: takes digits and dots only, at
// most four groups of at most three digits, each no more than 255.
class TAdvIPEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit TAdvIPEdit(QWidget* parent = nullptr);
    QString IPAddress() const { return text(); }
    void SetIPAddress(const QString& ip) { setText(ip); }
    QString Text() const { return text(); }
    void SetText(const QString& t) { setText(t); }
};

// Integer spin edit with its range and value set at construction.
class TSpinEdit : public QSpinBox {
    Q_OBJECT
public:
    TSpinEdit(int minValue, int maxValue, int value, QWidget* parent = nullptr);
    int IntValue() const { return value(); }
    void SetIntValue(int v) { setValue(v); }
};

// Multi-line text pane for log lines. Lines().Add-style appending, Clear, and
// a DblClick signal (the forms clear the pane on a double click).
class TMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit TMemo(QWidget* parent = nullptr);
    // Appends one line at the end.
    void Add(const QString& line);
    void Clear() { clear(); }
    QString Text() const { return toPlainText(); }
    // The lines of the pane (an empty pane has none).
    QStringList Lines() const;

signals:
    void DblClick();

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override;
};
