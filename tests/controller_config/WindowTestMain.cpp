// Entry of the window tests: one QApplication for all of them, the dialog
// look of the program, and short engine time-outs where the exact time is
// not what a test checks.
#include "KvControllerBootDeff.h"
#include "MessDlgs.h"

#include <QApplication>

#include <gtest/gtest.h>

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
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
