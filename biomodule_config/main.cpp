// KorvestaT64BioConfig: configures one T64 biometric module at a time.
#include "Unit1.h"

#include "DAdevovoService.h"
#include "MessDlgs.h"
#include "SoapSecurity.h"

#include <QApplication>

int main(int argc, char** argv) {
    // The server contract first, then the header classes, before any window.
    kv::soapclient::RegisterServiceContract();
    kv::soapclient::RegisterSecurityHeaderTypes();
    QApplication app(argc, argv);
    MessDlgs::SetDefaultLook();
    MessDlgs::SetApplicationLook();
    TForm1 form;
    form.show();
    return app.exec();
}
