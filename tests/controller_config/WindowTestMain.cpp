// Entry of the window tests: one QApplication for all of them, the dialog
// look of the program, and short engine time-outs where the exact time is
// not what a test checks.
#include "KvControllerBootDeff.h"
#include "MessDlgs.h"
#include "core/TestsOfFile.h"

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MessDlgs::SetApplicationLook();
    TBootTiming& t = BootTiming();
    t.LanWaitMs = 500;
    t.IpWaitMs = 800;
    t.CanTimeOutMs = 500;
    t.WorkerStopPauseMs = 100;
    t.WorkerLanDevPauseMs = 100;
    return kvtest::RunTests(&argc, argv);
}
