// KorvestaT64BioConfig: configures one T64 biometric module at a time.
#include "Unit1.h"

#include "MessDlgs.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    MessDlgs::SetDefaultLook();
    MessDlgs::SetApplicationLook();
    TForm1 form;
    form.show();
    return app.exec();
}
