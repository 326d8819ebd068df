// KorvestaControllerConfig: finds converters and controllers on the LAN,
// edits their network settings, writes controller and reader firmware,
// reboots controllers and saves a report.
#include "MessDlgs.h"
#include "Unit1.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KorvestaControllerConfig"));
    MessDlgs::SetApplicationLook();
    TForm1 Form1;
    Form1.show();
    return app.exec();
}
