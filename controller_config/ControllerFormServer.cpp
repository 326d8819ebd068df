// Import of converters and controllers from the access-control server, and
// the poll of the reader identities of the checked LAN controllers.
#include "ControllerForm.h"

#include "FormText.h"

// Firmware tab: the CAN controllers that the server lists, joined to their
// converters, then (unless the alternative fetch is chosen) the details of
// each one polled over UDP. The engine reports its own errors as log lines;
// a later server call that fails reaches the error box of the command guard.
void TControllerForm::ServerImportButtonClick() {
    if (ModeTabControl->TabIndex() != 1) return;
    LogMemo->Clear();
    StopAll = false;
    dict.clear();
    const unsigned epoch = tabEpoch_;
    TControllerDict Data;
    Boot->GetDataFromServer_All(S(ServerEdit->text()), S(ServerLoginEdit->text()), S(ServerPasswordEdit->Text()), Data);
    // A close while the import ran abandoned it: the grid stays as it was.
    if (Boot->Aborted()) return;
    // A tab change while the import ran (its log lines let the window handle
    // messages) drops the result: the grid now belongs to the other tab.
    if (epoch != tabEpoch_) return;
    // The poll lowers the stop flag itself, so a stop pressed during the
    // import is honoured here: the grid shows the server's data unpolled.
    if (!AltServerFetchCheckBox->isChecked() && !StopAll) {
        Boot->GetControllersInfo(Data);
        if (epoch != tabEpoch_) return;
    }
    FillGrid(Data);
}

// Reader identities on channels 0 and 1 of every checked row. The stop button
// ends the poll after the reader query that runs; a tab change drops it.
void TControllerForm::PollReadersMenuItemClick() {
    if (ModeTabControl->TabIndex() != 1) return;
    const unsigned epoch = tabEpoch_;
    bool stopped = false;
    const QMetaObject::Connection stop =
        connect(StopAllButton, &QToolButton::clicked, this, [&stopped] { stopped = true; });
    struct TDisconnect {
        QMetaObject::Connection c;
        ~TDisconnect() { QObject::disconnect(c); }
    } disconnectStop{stop};

    for (int r = 1; r < ControllerGrid->RowCount(); ++r) {
        if (stopped || closePending_ || epoch != tabEpoch_) break;
        if (!ControllerGrid->GetCheckBoxState(GridCols.checkbox, r)) continue;
        QueryRowReaders(r, epoch, stopped);
    }
    if (epoch != tabEpoch_) return;
    LogMemo->Add(QStringLiteral("Опрос данных считыватлей закончен"));
}

// Readers of one row, reached only through a controller that is itself on
// the LAN; other rows are left as they are. The third channel is not asked.
// A controller that a firmware worker is writing to is left alone: its
// reader bus carries the worker's frames.
void TControllerForm::QueryRowReaders(int row, unsigned epoch, const bool& stopped) {
    TAdvStringGrid* g = ControllerGrid;
    if (g->Cells(GridCols.IsConv, row) != QStringLiteral("+")) return;
    std::string ip;
    uint8_t bus = 0;
    bool query = !g->Cells(GridCols.IpConv, row).isEmpty() && !g->Cells(GridCols.BusAdrContr, row).isEmpty();
    if (query) {
        if (!RowTarget(row, ip, bus)) {
            query = false;
        } else if (BeingFlashed(ip, bus)) {
            LogMemo->Add(QStringLiteral("Контроллер %1 адрес %2 уже прошивается").arg(U(ip)).arg(bus));
            return;
        }
    }
    g->SetCells(GridCols.RBus1, row, QString());
    g->SetCells(GridCols.RBus2, row, QString());
    ProcessMessages();
    if (epoch != tabEpoch_) return;

    if (query && !stopped) {
        const uint8_t cells[2] = {GridCols.RBus1, GridCols.RBus2};
        for (uint8_t ch = 0; ch < 2; ++ch) {
            std::string ReadersData;
            const bool ok = Boot->GetRdrData(ip, ch, ReadersData);
            if (epoch != tabEpoch_) return;
            g->SetCells(cells[ch], row, ok ? U(ReadersData) : QStringLiteral("Ошибка"));
            ProcessMessages();
            if (epoch != tabEpoch_) return;
            if (stopped || closePending_) break;
        }
    }
    g->AutoSizeCol(GridCols.RBus1, 5);
    g->AutoSizeCol(GridCols.RBus2, 5);
}
