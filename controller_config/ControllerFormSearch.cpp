// Searches and the controller poll of the main window.
#include "ControllerForm.h"

#include "FormText.h"
#include "MessDlgs.h"

#include <QStyle>

namespace {
// What the mark of a row whose controller did not answer the poll says.
const QString kNoAnswerMark = QStringLiteral("Нет ответа на опрос");
}  // namespace

// Broadcast search from every local address.
void TControllerForm::BroadcastSearchButtonClick() {
    LogMemo->Clear();
    StopAll = false;
    dict.clear();
    ShowSearch([this](TControllerDict& Data) { Boot->GetDataFromLan(Data); });
}

// Search of one address typed by the operator.
void TControllerForm::SearchByIpButtonClick() {
    LogMemo->Clear();
    StopAll = false;
    dict.clear();
    int mr = 0;
    QString text;
    MessDlgs::InputQueryBox(QStringLiteral("Поиск по IP"), QStringLiteral("IP адрес"), lastip, mr, text);
    if (text.isEmpty() || mr != MessDlgs::mrOk) return;
    if (IpStrInvalid(S(text))) {
        MessDlgs::ShowErrorBox(QStringLiteral("Неправильный формат IP адреса"));
        return;
    }
    lastip = text;
    ShowSearch([this, &text](TControllerDict& Data) { Boot->GetDataFromIP(S(text), Data); });
}

// Runs a discovery into a fresh dictionary and shows what it found: the
// network tab always gets the result, the firmware tab the controllers
// behind the converters found (and keeps its rows when nothing answered).
// A tab change during the search drops the result.
void TControllerForm::ShowSearch(const std::function<void(TControllerDict&)>& discover) {
    const unsigned epoch = tabEpoch_;
    const bool fwTab = ModeTabControl->TabIndex() == 1;
    TControllerDict Data;
    discover(Data);
    if (epoch == tabEpoch_) {
        if (!fwTab)
            FillGrid(Data);
        else if (!Data.empty())
            SearchControllers(Data);
    }
    OnBootProgress(0, std::string(), 0);
}

// Firmware tab: the controllers on the buses of the converters found, with
// their details. A stop or a tab change ends the search between its steps.
void TControllerForm::SearchControllers(TControllerDict& Data) {
    const unsigned epoch = tabEpoch_;
    if (StopAll) return;
    OnBootLog("Ждите, ищем контроллеры...");
    Boot->GetControllers(Data);
    if (epoch != tabEpoch_) return;
    if (!StopAll) {
        Boot->GetControllersInfo(Data);
        if (epoch != tabEpoch_) return;
    }
    FillGrid(Data);
    OnBootLog("Поиск завершен");
}

bool TControllerForm::RowTarget(int row, std::string& ip, uint8_t& bus) {
    const QString ipText = ControllerGrid->Cells(GridCols.IpConv, row);
    const QString busText = ControllerGrid->Cells(GridCols.BusAdrContr, row);
    uint32_t addr = 0;
    if (!DottedIpToNet(S(ipText), addr)) {
        LogMemo->Add(QStringLiteral("Строка %1: неверный IP адрес \"%2\", строка пропущена").arg(row).arg(Shown(ipText)));
        return false;
    }
    if (!BusAdrFromText(S(busText), bus)) {
        LogMemo->Add(QStringLiteral("Строка %1: неверный адрес контроллера \"%2\", строка пропущена")
                       .arg(row)
                       .arg(Shown(busText)));
        return false;
    }
    ip = S(ipText);
    return true;
}

// Poll of the checked rows.
void TControllerForm::PollControllersMenuItemClick() {
    TControllerDict Data;
    for (int r = 1; r < ControllerGrid->RowCount(); ++r) {
        if (!ControllerGrid->GetCheckBoxState(GridCols.checkbox, r)) continue;
        std::string ip;
        uint8_t bus = 0;
        if (!RowTarget(r, ip, bus)) continue;
        TControllerData e;
        e.Ip = ip;
        e.BusAdr = S(ControllerGrid->Cells(GridCols.BusAdrContr, r));
        Data[std::to_string(r)] = e;
    }
    const TControllerDict sent = Data;
    const unsigned epoch = tabEpoch_;
    Boot->GetControllersInfo(Data);
    if (epoch != tabEpoch_) return;
    ApplyControllersInfo(Data, sent);
    LogMemo->Add(QStringLiteral("Опрос данных контроллеров закончен"));
}

void TControllerForm::PollCheckedButtonClick() { PollControllersMenuItemClick(); }

// Writes polled data into the rows they belong to. An entry the engine left
// as it was sent (the controller did not answer) keeps what its row showed,
// and the row is marked as not answering (an icon, its description), which
// the log says too; the firmware cells stay as they were, for the workers
// read them.
void TControllerForm::ApplyControllersInfo(const TControllerDict& Data, const TControllerDict& Sent) {
    TAdvStringGrid* g = ControllerGrid;
    for (const auto& [key, e] : Data) {
        const auto s = Sent.find(key);
        const bool silent = s != Sent.end() && s->second == e;
        if (silent)
            LogMemo->Add(QStringLiteral("Контроллер %1 адрес %2 не ответил на опрос").arg(U(e.Ip), U(e.BusAdr)));
        for (int r = 1; r < g->RowCount(); ++r) {
            if (g->Cells(GridCols.IpConv, r) != U(e.Ip) || g->Cells(GridCols.BusAdrContr, r) != U(e.BusAdr))
                continue;
            if (silent) {
                g->SetRowIcon(r, style()->standardIcon(QStyle::SP_MessageBoxWarning));
                g->SetRowMark(r, kNoAnswerMark);
                break;
            }
            g->SetRowIcon(r, QIcon());
            g->SetRowMark(r, QString());
            g->SetCells(GridCols.FwVers, r, U(e.Fw));
            g->SetCells(GridCols.AcsType, r, U(e.TypeAp));
            g->SetCells(GridCols.Hv, r, ControllerModelName(U(e.Hw)));
            g->SetCells(GridCols.Sn, r, U(e.Sid));
            break;
        }
    }
    g->AutoSizeColumns(0);
}
