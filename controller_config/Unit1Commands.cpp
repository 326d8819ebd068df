// Reboots, selection, stop, detailed logging and the HTML report.
#include "Unit1.h"

#include "MessDlgs.h"

#include <QCoreApplication>
#include <QDir>
#include <QUrl>

// Reboot of a power channel (1..4) or of the controller itself (255) for
// every checked row, in grid order.
void TForm1::Reboot(uint8_t target, const QString& doneText) {
    // Clearing StopAll first means a stop pressed during an earlier operation does not end this
    // run before it starts.
    StopAll = false;
    // A change of tabEpoch_ while the loop runs ends the remaining rows. The done text is still
    // added after such a break or after a stop.
    const unsigned epoch = tabEpoch_;
    // Row 0 is the header, so data rows start at 1.
    for (int r = 1; r < AdvStringGrid1->RowCount(); ++r) {
        if (epoch != tabEpoch_ || StopAll) break;
        if (!AdvStringGrid1->GetCheckBoxState(GridCols.checkbox, r)) continue;
        std::string ip;
        uint8_t bus = 0;
        // Rows whose address or bus cannot be resolved are skipped silently.
        if (!RowTarget(r, ip, bus)) continue;
        Boot->ContrReboot(ip, bus, target);
    }
    Memo1->Add(doneText);
}

void TForm1::BtnPropertiesClick() {
    for (int r = 1; r < AdvStringGrid1->RowCount(); ++r)
        AdvStringGrid1->SetCheckBoxState(GridCols.checkbox, r, true);
}

void TForm1::BtnChangeOptionsClick() {
    for (int r = 1; r < AdvStringGrid1->RowCount(); ++r)
        AdvStringGrid1->SetCheckBoxState(GridCols.checkbox, r, false);
}

void TForm1::RzToolButton1Click() {
    // StopAll is set before StopWorkers so that engine loops polling StopAll end as well as the
    // workers.
    StopAll = true;
    StopWorkers();
}

void TForm1::RzToolButton3Click() {
    // The report always goes to the same file beside the executable, overwriting the last one.
    const QString file = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("ControllerConfigLog.html"));
    AdvStringGrid1->SaveToHTML(file);
    OpenWithDefaultHandler(QUrl::fromLocalFile(file));
}

void TForm1::RzCheckBox4Click() {
    if (Boot) Boot->NeedLog(RzCheckBox4->isChecked());
}
