/*
 * Gives the forms two desktop services, opening a URL and choosing a file to open. Each has a
 * hook, held in a function-local static, that tests can fill in. While a hook is empty, the
 * desktop's default handler or the Qt file dialog does the work.
 */
#include "Shell.h"

#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QStringList>

namespace {
std::function<void(const QUrl&)>& Opener() {
    static std::function<void(const QUrl&)> opener;
    return opener;
}
}  // namespace

void SetDefaultHandlerOpener(std::function<void(const QUrl&)> opener) {
    Opener() = std::move(opener);
}

void OpenWithDefaultHandler(const QUrl& url) {
    // Order of precedence: an installed opener, then the log variable, then the desktop. While the
    // variable is set nothing is launched, even when the log file cannot be opened.
    if (Opener()) {
        Opener()(url);
        return;
    }
    const QByteArray log = qgetenv("KV_DESKTOP_OPEN_LOG");
    if (!log.isEmpty()) {
        QFile f(QString::fromLocal8Bit(log));
        if (f.open(QIODevice::WriteOnly | QIODevice::Append))
            f.write(url.toString(QUrl::FullyEncoded).toUtf8() + '\n');
        return;
    }
    QDesktopServices::openUrl(url);
}

TURLLabel::TURLLabel(const QString& caption, QWidget* parent) : QPushButton(caption, parent) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setStyleSheet(QStringLiteral(
        "QPushButton { border: none; color: palette(link); text-decoration: underline;"
        " text-align: left; padding: 0; }"
        "QPushButton:hover { color: palette(highlight); }"));
    connect(this, &QPushButton::clicked, this, [this] {
        // With no URL a click only emits Click; with one, the URL is opened first and Click is
        // emitted after it.
        if (!url_.isEmpty()) OpenWithDefaultHandler(QUrl(url_));
        emit Click();
    });
}

namespace {
TOpenDialog::TChooser& Chooser() {
    static TOpenDialog::TChooser chooser;
    return chooser;
}
}  // namespace

void TOpenDialog::SetChooser(TChooser chooser) { Chooser() = std::move(chooser); }

bool TOpenDialog::Execute(QWidget* parent) {
    if (Chooser()) {
        const QString chosen = Chooser()(*this);
        // An empty answer counts as a cancelled dialog and leaves FileName as it was.
        if (chosen.isEmpty()) return false;
        FileName = chosen;
        return true;
    }
    // "desc|pattern|desc|pattern" -> "desc (pattern);;desc (pattern)"
    const QStringList parts = Filter.split(QChar('|'));
    QStringList filters;
    // Parts are read in pairs and a trailing odd part is ignored: "*.bin|*.bin" gives "*.bin",
    // while "Firmware|*.bin" gives "Firmware (*.bin)".
    for (int i = 0; i + 1 < parts.size(); i += 2)
        filters << (parts[i] == parts[i + 1] ? parts[i] : parts[i] + QStringLiteral(" (") + parts[i + 1] + QStringLiteral(")"));
    QFileDialog dlg(parent, Title, InitialDir);
    if (!ObjectName.isEmpty()) dlg.setObjectName(ObjectName);
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    if (!filters.isEmpty()) dlg.setNameFilters(filters);
    // Cancelling, or accepting with no file selected, returns false and leaves FileName unchanged.
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return false;
    FileName = dlg.selectedFiles().first();
    return true;
}
