// Module commands: network settings, web credentials, reader count, reboots.
#include "Unit1.h"

#include "ModuleTexts.h"

#include "KvWidgets.h"
#include "MessDlgs.h"

#include <stdexcept>

// Form button handlers that change a module's settings and restart it. RzBitBtn5Click checks the
// three address fields, writes a new /etc/network/interfaces over SFTP and reboots the module over
// SSH. RzBitBtn3Click and RzBitBtn7Click send a PATCH to /api/v1/Configuration for the web
// credentials and for the reader count. RzBitBtn4Click and RzBitBtn6Click reboot the module
// through REST or SSH. Handlers that reboot the module or change its credentials mark it
// disconnected with ShowModuleState(false).
void TForm1::RzBitBtn5Click() {
    Memo1->Clear();
    struct {
        TAdvIPEdit* edit;
        const char* what;
        std::string value;
    } fields[] = {{AdvIPEdit1, "Неверный новый IP адрес: ", {}},
                  {AdvIPEdit2, "Неверная маска: ", {}},
                  {AdvIPEdit3, "Неверный шлюз: ", {}}};
    // All three fields are checked before anything is sent. The first invalid one shows an error
    // and returns, with the module untouched. Valid ones are rewritten in their canonical form.
    for (auto& f : fields) {
        auto canon = biomodule::CanonicalIPv4(f.edit->Text().trimmed().toStdString());
        if (!canon) {
            MessDlgs::ShowErrorBox(QString::fromUtf8(f.what) + f.edit->Text());
            return;
        }
        f.value = *canon;
        f.edit->SetText(QString::fromStdString(*canon));
    }
    const std::string text = biomodule::MakeInterfacesText(fields[0].value, fields[1].value, fields[2].value);
    try {
        ScSFTPClient1.ReplaceFile(text, "/etc/network/interfaces");
    } catch (const kvssh::SshError& e) {
        throw std::runtime_error(std::string("Не удалось записать /etc/network/interfaces на модуль, файл на модуле "
                                             "не изменён (") + e.what() + ")");
    }
    try {
        ScSSHShell1.ExecuteCommand("sudo reboot");
    } catch (const kvssh::SshCommandError& e) {
        // An error after the reboot command has started is ignored; only a failure to start it is
        // reported.
        if (!e.Started()) throw std::runtime_error(std::string("Не удалось перезагрузить модуль: ") + e.what());
    }
    AdvIPEdit4->SetText(AdvIPEdit1->Text());
    ShowModuleState(false);
    MessDlgs::ShowInfoBox("Настройки изменены, модуль перезагружен");
}

void TForm1::RzBitBtn3Click() {
    Memo1->Clear();
    std::string address;
    if (!ModuleAddress(address)) return;
    const std::string body = biomodule::MakeReplacePatch(
        {{Edit6->text().toStdString(), "/UserName"}, {Edit7->text().toStdString(), "/UserPassword"}});
    // Only TRestOutcome::Failed stops the handler. Any other outcome counts as success, and the
    // form then adopts the new name and password.
    if (SendRest("PATCH", "https://" + address + "/api/v1/Configuration", body, restTimeoutMs_) ==
        TRestOutcome::Failed) {
        Log("Ошибка при смене данных");
        return;
    }
    Edit4->setText(Edit6->text());
    Edit5->setText(Edit7->text());
    DisconnectAll();
    ShowModuleState(false);
}

void TForm1::RzBitBtn7Click() {
    Memo1->Clear();
    std::string address;
    if (!ModuleAddress(address)) return;
    const std::string body =
        biomodule::MakeReplacePatch({{RadioButton2->isChecked() ? "2" : "1", "/BiometricReadersConnected"}});
    if (SendRest("PATCH", "https://" + address + "/api/v1/Configuration", body, restTimeoutMs_) ==
        TRestOutcome::Failed)
        Log("Ошибка при смене данных");
    else
        Log("Успешно");
}

void TForm1::RzBitBtn4Click() {
    Memo1->Clear();
    std::string address;
    if (ModuleAddress(address)) {
        // The reboot timeout replaces restTimeoutMs_ and stays there for later REST calls.
        restTimeoutMs_ = ModuleTimings().restRebootTimeoutMs;
        SendRest("POST", "https://" + address + "/api/v1/System/Reboot", "true", restTimeoutMs_);
    }
    DisconnectAll();
    ShowModuleState(false);
}

void TForm1::RzBitBtn6Click() {
    // NonBlocking is switched on here and never switched back.
    ScSSHShell1.NonBlocking = true;
    try {
        ScSSHShell1.ExecuteCommand("sudo reboot");
    } catch (const kvssh::SshCommandError& e) {
        if (!e.Started()) throw std::runtime_error(std::string("Не удалось перезагрузить модуль: ") + e.what());
    }
    DisconnectAll();
    ShowModuleState(false);
}
