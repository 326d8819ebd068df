// Module commands: network settings, web credentials, reader count, reboots.
#include "ModuleForm.h"

#include "ModuleTexts.h"

#include "KvWidgets.h"
#include "MessDlgs.h"

#include <stdexcept>

// Checks new IP, mask and gateway in that order and stops at the first bad one with an error box.
// Only when all three pass does it rewrite the module's interfaces file and reboot it over the
// shell.
void TModuleForm::SetNetSettingsButtonClick() {
    LogMemo->Clear();
    struct {
        TAdvIPEdit* edit;
        const char* what;
        std::string value;
    } fields[] = {{NewIpEdit, "Неверный новый IP адрес: ", {}},
                  {NewMaskEdit, "Неверная маска: ", {}},
                  {NewGatewayEdit, "Неверный шлюз: ", {}}};
    for (auto& f : fields) {
        auto canon = biomodule::CanonicalIPv4(f.edit->Text().trimmed().toStdString());
        if (!canon) {
            MessDlgs::ShowErrorBox(QString::fromUtf8(f.what) + f.edit->Text());
            return;
        }
        f.value = *canon;
        // The field then shows exactly the text that goes into the interfaces file.
        f.edit->SetText(QString::fromStdString(*canon));
    }
    const std::string text = biomodule::MakeInterfacesText(fields[0].value, fields[1].value, fields[2].value);
    try {
        // An SFTP failure leaves the handler as a runtime_error, so no reboot is attempted.
        ModuleSftp.ReplaceFile(text, "/etc/network/interfaces");
    } catch (const kvssh::SshError& e) {
        throw std::runtime_error(std::string("Не удалось записать /etc/network/interfaces на модуль, файл на модуле "
                                             "не изменён (") + e.what() + ")");
    }
    try {
        ModuleShell.ExecuteCommand("sudo reboot");
    } catch (const kvssh::SshCommandError& e) {
        // A command error after the command went out is the module dropping the line as it
        // reboots. Only a failure to send it is an error.
        if (!e.Started()) throw std::runtime_error(std::string("Не удалось перезагрузить модуль: ") + e.what());
    }
    // The module comes back at the new address, so the next connect uses it.
    ModuleIpEdit->SetText(NewIpEdit->Text());
    ShowModuleState(false);
    MessDlgs::ShowInfoBox("Настройки изменены, модуль перезагружен");
}

// Sends a JSON replace patch of the web login and password to the module's configuration.
void TModuleForm::SetWebLoginButtonClick() {
    LogMemo->Clear();
    std::string address;
    if (!ModuleAddress(address)) return;
    const std::string body = biomodule::MakeReplacePatch(
        {{NewLoginEdit->text().toStdString(), "/UserName"}, {NewPasswordEdit->text().toStdString(), "/UserPassword"}});
    // Failed means a transport failure or a 5xx status. A 3xx or 4xx answer is logged as an
    // authorisation error but still counts as done here, so the fields below are updated.
    if (SendRest("PATCH", "https://" + address + "/api/v1/Configuration", body, restTimeoutMs_) ==
        TRestOutcome::Failed) {
        Log("Ошибка при смене данных");
        return;
    }
    // The connect fields take the new credentials because ModuleRestAuthEvent reads them for later
    // REST requests.
    ModuleLoginEdit->setText(NewLoginEdit->text());
    ModulePasswordEdit->setText(NewPasswordEdit->text());
    DisconnectAll();
    ShowModuleState(false);
}

void TModuleForm::SetReaderCountButtonClick() {
    LogMemo->Clear();
    std::string address;
    if (!ModuleAddress(address)) return;
    const std::string body =
        biomodule::MakeReplacePatch({{TwoReadersRadioButton->isChecked() ? "2" : "1", "/BiometricReadersConnected"}});
    if (SendRest("PATCH", "https://" + address + "/api/v1/Configuration", body, restTimeoutMs_) ==
        TRestOutcome::Failed)
        Log("Ошибка при смене данных");
    else
        Log("Успешно");
}

void TModuleForm::RebootButtonClick() {
    LogMemo->Clear();
    std::string address;
    if (ModuleAddress(address)) {
        // The shorter reboot limit stays in restTimeoutMs_ until the next ConnectButtonClick sets
        // it back to restTimeoutMs.
        restTimeoutMs_ = ModuleTimings().restRebootTimeoutMs;
        SendRest("POST", "https://" + address + "/api/v1/System/Reboot", "true", restTimeoutMs_);
    }
    // Connections are closed even when the address was rejected or the request failed.
    DisconnectAll();
    ShowModuleState(false);
}

void TModuleForm::PowerResetButtonClick() {
    // ConnectButtonClick leaves the shell blocking. The reboot is sent without waiting for output,
    // since the module drops the line.
    ModuleShell.NonBlocking = true;
    try {
        ModuleShell.ExecuteCommand("sudo reboot");
    } catch (const kvssh::SshCommandError& e) {
        if (!e.Started()) throw std::runtime_error(std::string("Не удалось перезагрузить модуль: ") + e.what());
    }
    DisconnectAll();
    ShowModuleState(false);
}
