#pragma once
// What the forms ask of the desktop: open a file or a web page with its
// default handler, a link label, and the file-open dialog.
#include <QPushButton>
#include <QString>
#include <QUrl>

#include <functional>

// Opens url with the desktop's default handler. Tests and head-less runs can
// replace the opener (SetDefaultHandlerOpener) or set the environment
// variable KV_DESKTOP_OPEN_LOG to a file: every URL is then appended to that
// file as one line and nothing is launched.
void OpenWithDefaultHandler(const QUrl& url);
void SetDefaultHandlerOpener(std::function<void(const QUrl&)> opener);

// A text shown as a link; a click opens URL (when set) with the default
// handler and emits Click. It is a button for the keyboard and for screen
// readers.
class TURLLabel : public QPushButton {
    Q_OBJECT
public:
    explicit TURLLabel(const QString& caption, QWidget* parent = nullptr);
    QString URL() const { return url_; }
    void SetURL(const QString& url) { url_ = url; }

signals:
    void Click();

private:
    QString url_;
};

// File-open dialog. Filter is written "description|pattern|description|
// pattern...", such as "*.bin|*.bin". Execute shows the dialog modally and
// returns true with FileName set when the operator chose a file.
class TOpenDialog {
public:
    QString Filter;
    QString InitialDir;
    QString FileName;
    QString Title;
    QString ObjectName;  // object name of the dialog while it is shown
    bool Execute(QWidget* parent);

    // Tests may choose the file in place of the operator: the chooser gets
    // the dialog's settings and returns the file, or an empty text for a
    // cancelled dialog. An empty chooser brings the real dialog back.
    using TChooser = std::function<QString(const TOpenDialog&)>;
    static void SetChooser(TChooser chooser);
};
