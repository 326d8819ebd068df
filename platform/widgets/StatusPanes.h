#pragma once
// Status bar and its panes: progress (parts done and percentage), a text
// pane, a clock, and a pane with a state picture.
#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QString>

class QHBoxLayout;
class QTimer;

// A row of panes at the bottom of a form.
class TStatusBar : public QFrame {
    Q_OBJECT
public:
    explicit TStatusBar(QWidget* parent = nullptr, int height = 19);
    // Adds a pane of a fixed width; width 0 lets it take the free space.
    void AddPane(QWidget* pane, int width);
    // Free space between the panes added so far and the next one.
    void AddStretch();

private:
    QHBoxLayout* layout_;
};

// Progress of a counted job: TotalParts, PartsComplete and the percentage
// they give. Setting the total to 0 resets the percentage to 0.
class TProgressStatus : public QProgressBar {
    Q_OBJECT
public:
    explicit TProgressStatus(QWidget* parent = nullptr);
    int TotalParts() const { return total_; }
    void SetTotalParts(int total);
    int PartsComplete() const { return parts_; }
    void SetPartsComplete(int parts);
    int Percent() const { return value(); }
    void SetPercent(int percent);

private:
    void update_();
    int total_ = 0;
    int parts_ = 0;
};

// A text pane. Without a label its accessible name is its caption; with one
// (a pane that shows a value) the label is its accessible name whatever the
// caption, and the caption is its accessible value (description).
class TStatusPane : public QLabel {
    Q_OBJECT
public:
    explicit TStatusPane(QWidget* parent = nullptr);
    QString Caption() const { return text(); }
    void SetCaption(const QString& t);
    void SetLabel(const QString& label);
    void SetFontColor(const QColor& c);

private:
    QString label_;
};

// The current time, updated every second.
class TClockStatus : public TStatusPane {
    Q_OBJECT
public:
    explicit TClockStatus(QWidget* parent = nullptr);

private:
    void tick();
    QTimer* timer_;
};

// A pane with a state picture before its caption: a green lamp while the pane
// is enabled, a grey one while it is disabled. The state is also given in
// words (accessible description and tool tip) once SetStateTexts named them.
class TGlyphStatus : public TStatusPane {
    Q_OBJECT
public:
    explicit TGlyphStatus(QWidget* parent = nullptr);
    void SetStateTexts(const QString& enabledText, const QString& disabledText);

protected:
    void changeEvent(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void showState();
    QString enabledText_, disabledText_;
};
