// Reboots, selection, stop, detailed logging and the HTML report.
#include "ControllerForm.h"

#include "MessDlgs.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>

// Reboot of a power channel (1..4) or of the controller itself (255) for
// every checked row, in grid order.
void TControllerForm::Reboot(uint8_t target, const QString& doneText) {
    // The stop flag is lowered first so that an earlier stop does not end this reboot; the stop
    // button can raise it again between two rows.
    StopAll = false;
    // A tab change during a reboot call ends the loop, because the rows then belong to the other
    // tab.
    const unsigned epoch = tabEpoch_;
    // Row 0 is the caption row, so data rows start at 1.
    for (int r = 1; r < ControllerGrid->RowCount(); ++r) {
        if (epoch != tabEpoch_ || StopAll) break;
        if (!ControllerGrid->GetCheckBoxState(GridCols.checkbox, r)) continue;
        std::string ip;
        uint8_t bus = 0;
        if (!RowTarget(r, ip, bus)) continue;
        Boot->ContrReboot(ip, bus, target);
    }
    // The done text is logged even when a stop or a tab change ended the loop early.
    LogMemo->Add(doneText);
}

void TControllerForm::CheckAllButtonClick() {
    for (int r = 1; r < ControllerGrid->RowCount(); ++r)
        ControllerGrid->SetCheckBoxState(GridCols.checkbox, r, true);
}

void TControllerForm::UncheckAllButtonClick() {
    for (int r = 1; r < ControllerGrid->RowCount(); ++r)
        ControllerGrid->SetCheckBoxState(GridCols.checkbox, r, false);
}

void TControllerForm::StopAllButtonClick() {
    // The flag ends the window's own loops, and StopWorkers ends the flash workers.
    StopAll = true;
    StopWorkers();
}

void TControllerForm::SaveReportButtonClick() {
    // The report always goes to the same file beside the executable, so each save replaces the
    // last one.
    const QString file = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("ControllerConfigLog.html"));
    ControllerGrid->SaveToHTML(file);
    OpenWithDefaultHandler(QUrl::fromLocalFile(file));
}

void TControllerForm::SystemLogCheckBoxClick() {
    if (Boot) Boot->NeedLog(SystemLogCheckBox->isChecked());
}
