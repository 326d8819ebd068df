// KorvestaControllerConfig: finds converters and controllers on the LAN,
// edits their network settings, writes controller and reader firmware,
// reboots controllers and saves a report.
#include "ServiceContract.h"
#include "MessDlgs.h"
#include "SoapSecurity.h"
#include "ControllerForm.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The server client's contract and header classes come first, before any
    // window exists; then the look of the message boxes.
    kv::soapclient::RegisterServiceContract();
    kv::soapclient::RegisterSecurityHeaderTypes();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KorvestaControllerConfig"));
    MessDlgs::SetApplicationLook();
    TControllerForm form;
    form.show();
    return app.exec();
}
