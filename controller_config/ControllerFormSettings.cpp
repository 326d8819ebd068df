// Editing of network settings in the grid and writing them to the devices.
#include "ControllerForm.h"

#include "FormText.h"
#include "MessDlgs.h"

namespace {
const QColor kEditedRowColor(166, 202, 240);  // sky blue

// An address, mask or gateway that may go to a device: four decimal groups.
bool DeviceAddress(const std::string& s) {
    uint32_t a = 0;
    return !s.empty() && !IpStrInvalid(s) && DottedIpToNet(s, a);
}
}  // namespace

bool TControllerForm::ControllerGridGetEditorType(int ACol, int ARow) {
    // No edits while a search may rebuild the grid under the editor.
    if (busy_ || ModeTabControl->TabIndex() != 0 || ARow < 1) return false;
    return ACol == GridCols.IpConv || ACol == GridCols.Mask || ACol == GridCols.GW;
}

void TControllerForm::ControllerGridGetEditText(int ACol, int ARow, QString& Value) {
    LastVal.Acol = ACol;
    LastVal.Arow = ARow;
    LastVal.Val = Value;
}

void TControllerForm::ControllerGridKeyPress(QChar& Key) {
    const bool pass = (Key >= QChar('0') && Key <= QChar('9')) || Key == QChar('.') ||
                      Key == QChar('\r') || Key == QChar('\b');
    if (!pass) Key = QChar();
}

void TControllerForm::ControllerGridEditCellDone(int ACol, int ARow) {
    if (ModeTabControl->TabIndex() != 0) return;
    TAdvStringGrid* g = ControllerGrid;
    if (ARow < 1 || ARow >= g->RowCount()) return;
    const QString text = g->Cells(ACol, ARow);
    if (text.isEmpty()) return;
    if (IpStrInvalid(S(text))) {
        g->SetCells(ACol, ARow, LastVal.Val);
        MessDlgs::ShowErrorBox(QStringLiteral("Неверный формат IP адреса"));
        return;
    }
    if (text == LastVal.Val) return;
    TControllerData d;
    d.Ip = S(g->Cells(GridCols.IpConv, ARow));
    d.MASK = S(g->Cells(GridCols.Mask, ARow));
    d.GW = S(g->Cells(GridCols.GW, ARow));
    d.Sid = S(g->Cells(GridCols.Sn, ARow));
    d.Adapter = S(g->Cells(GridCols.Adapter, ARow));
    // A row with an emptied address, mask or gateway is not recorded: an
    // empty field must never reach a device.
    if (!DeviceAddress(d.Ip) || !DeviceAddress(d.MASK) || !DeviceAddress(d.GW)) {
        MessDlgs::ShowErrorBox(QStringLiteral("У контроллера %1 не заполнены IP адрес, маска или шлюз. "
                                              "Изменение не учтено")
                                   .arg(QString::fromStdString(d.Sid)));
        return;
    }
    dict[d.Sid] = d;
    g->SetRowColor(ARow, kEditedRowColor);
}

void TControllerForm::ApplySettingsButtonClick() {
    if (dict.empty()) {
        MessDlgs::ShowErrorBox(QStringLiteral("Ни у одного контроллера настройки не менялись"));
        return;
    }
    for (const auto& [sn, d] : dict) {
        if (!DeviceAddress(d.Ip) || !DeviceAddress(d.MASK) || !DeviceAddress(d.GW)) {
            MessDlgs::ShowErrorBox(QStringLiteral("У контроллера %1 неверный IP адрес, маска или шлюз. "
                                                  "Настройки не отправлены")
                                       .arg(QString::fromStdString(sn)));
            return;
        }
    }
    Boot->SetNetSettings(dict);
    MessDlgs::ShowInfoBox(QStringLiteral("Настройки применены"));
}
