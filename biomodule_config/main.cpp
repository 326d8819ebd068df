// KorvestaT64BioConfig: configures one T64 biometric module at a time.
#include "ModuleForm.h"

#include "ServiceContract.h"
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
    TModuleForm form;
    form.show();
    return app.exec();
}
