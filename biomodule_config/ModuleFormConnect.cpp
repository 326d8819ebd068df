// Connect: SSH with SFTP and the shell, firewall, PHY and overlay check, then
// the module's system answer over HTTPS. Also the events of the connection
// components.
#include "ModuleForm.h"

#include "ModuleTexts.h"

#include "KvWidgets.h"
#include "MessDlgs.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>

namespace {

// Kernel log lines about the eth0 PHY. Only the presence of "RTL8211F" in the answer is checked.
const char* kPhyProbe = "dmesg | grep -i 'eth0:\\sphy'";
const char* kBootEnv = "cat /boot/armbianEnv.txt";
const char* kOverlayName = "rockchip-rtl8211f";
// Appended to the folder that /boot/dtb resolves to, giving the overlay's upload target.
const char* kOverlayTail = "/rockchip/overlay/rockchip-rtl8211f.dts";

// A module command or upload failed during preparation.
struct TPrepareError {
    std::string why;
};

} // namespace

// Trims the field, and on success rewrites it only when its text differs from the canonical form,
// so a valid field is left as typed.
bool TModuleForm::ModuleAddress(std::string& address) {
    auto canon = biomodule::CanonicalIPv4(ModuleIpEdit->Text().trimmed().toStdString());
    if (!canon) {
        MessDlgs::ShowErrorBox("Неверный IP адрес модуля: " + ModuleIpEdit->Text());
        return false;
    }
    if (ModuleIpEdit->Text() != QString::fromStdString(*canon)) ModuleIpEdit->SetText(QString::fromStdString(*canon));
    address = *canon;
    return true;
}

void TModuleForm::ConnectButtonClick() {
    ChipPane->SetCaption(QString());
    LogMemo->Clear();
    ShowModuleState(false);
    // Closes the previous module's connections, lets pending events run so the cleared panes
    // repaint, then pauses connectPauseMs (200 ms by default) before connecting again.
    DisconnectAll();
    QCoreApplication::processEvents();
    QThread::msleep(ModuleTimings().connectPauseMs);

    // A fresh answer object replaces the previous one before any early return, so AnswSystem()
    // never shows an earlier module's data.
    Answ_System = std::make_unique<TAnsw_System>();
    std::string address;
    if (!ModuleAddress(address)) return;
    const QString addr = QString::fromStdString(address);
    const QString connectError = "Ошибка подключения к " + addr;

    // Step 3: SSH login as root.
    settings_ = biomodule::LoadModuleSettings();
    ModuleSsh.HostName = address;
    ModuleSsh.Port = 22;
    ModuleSsh.User = "root";
    // Settings are reloaded on every connect, so changes to the file or environment apply without
    // a restart.
    ModuleSsh.Password = settings_.ModuleRootPassword;
    ModuleSsh.TCPKeepAlive = false;
    ModuleSsh.TimeoutSec = ModuleTimings().sshTimeoutSec;
    // With no root password no connection is tried, and the notices say why.
    if (settings_.ModuleRootPassword.empty()) {
        for (const auto& n : settings_.Notices) Log(QString::fromStdString(n));
        Log(connectError);
        return;
    }
    try {
        ModuleSsh.Connect();
    } catch (const kvssh::SshNoCommonHostKeyError& e) {
        // Names DSA specially when the module's offered key types include ssh-dss. Otherwise it
        // lists the offered types.
        Log(QString::fromStdString(
            e.Offered().find("ssh-dss") != std::string::npos
                ? "Модуль " + address + " предлагает только ключ SSH типа DSA (ssh-dss): эта программа ключи DSA не "
                                        "поддерживает, подключиться к модулю нельзя"
                : "Модуль " + address + " предлагает ключи SSH только неподдерживаемых типов (" + e.Offered() + ")"));
        Log(connectError);
        return;
    } catch (const kvssh::SshHostKeyStoreError& e) {
        Log(QString::fromStdString("Не удалось сохранить ключ SSH модуля " + address + " в файле " +
                                   HostKeyStorage.Path() + ": " + e.what()));
        Log(connectError);
        return;
    } catch (const kvssh::SshError&) {
        Log(connectError);
        return;
    }
    // Steps 4 and 5: SFTP and the shell channel, not waiting for output.
    try {
        // SFTP and then the shell are opened over the SSH session. Any failure closes everything
        // opened so far.
        ModuleSftp.Initialize();
        ModuleShell.TimeoutSec = ModuleTimings().shellTimeoutSec;
        ModuleShell.Connect();
        // The shell starts non-blocking for the firewall commands, whose output is not used.
        ModuleShell.NonBlocking = true;
    } catch (const kvssh::SshError&) {
        Log(connectError);
        DisconnectAll();
        return;
    }
    // Starts polling the shell every shellPollMs (50 ms by default).
    shellTimer_.setInterval(ModuleTimings().shellPollMs);
    shellTimer_.start();

    // Step 6: module preparation.
    enum class TNext { Rest, Stop };
    TNext next = TNext::Stop;
    try {
        for (const char* cmd : {"ufw default allow routed", "ufw allow ssh", "ufw --force enable"})
            ModuleShell.ExecuteCommand(cmd);
        // The commands below must block, because their output is parsed.
        ModuleShell.NonBlocking = false;
        const std::string phy = ModuleShell.ExecuteCommand(kPhyProbe);
        // An RTL8211F PHY needs the overlay. If armbianEnv.txt already names it, the REST step
        // follows. Otherwise the overlay is uploaded and added, the module reboots, and the
        // connect ends there.
        if (phy.find("RTL8211F") != std::string::npos) {
            ChipPane->SetCaption("RTL8211F");
            const QString overlayFile = FwFolder + "/rockchip-rtl8211f.dts";
            if (!QFileInfo(overlayFile).isFile()) {
                MessDlgs::ShowErrorBox("Не найден файл обновления .\\FW\\rockchip-rtl8211f.dts");
                DisconnectAll();
                return;
            }
            const std::string env = ModuleShell.ExecuteCommand(kBootEnv);
            if (env.find(kOverlayName) != std::string::npos) {
                next = TNext::Rest;
            } else {
                const std::string answer = ModuleShell.ExecuteCommand("readlink -f /boot/dtb");
                auto folder = biomodule::PlainAbsolutePath(answer);
                // The shell answer must be a plain absolute path before the tail is joined to it.
                // For example, /boot/dtb-x becomes
                // /boot/dtb-x/rockchip/overlay/rockchip-rtl8211f.dts.
                if (!folder) throw TPrepareError{"device-tree folder answer is not a plain absolute path"};
                const std::string target = *folder + kOverlayTail;
                ModuleSftp.UploadFile(overlayFile.toStdString(), target);
                ModuleShell.ExecuteCommand("armbian-add-overlay " + target);
                try {
                    ModuleShell.ExecuteCommand("sudo reboot");
                } catch (const kvssh::SshCommandError& e) {
                    // The module dropping the line after the command went out
                    // is the reboot itself.
                    if (!e.Started()) throw;
                }
                MessDlgs::ShowInfoBox("Модуль обновлен и будет перезагружен");
                DisconnectAll();
                return;
            }
        } else {
            // Any other PHY is shown as RTL8211E. For it, an overlay entry in armbianEnv.txt means
            // flash from an incompatible module, and work stops.
            ChipPane->SetCaption("RTL8211E");
            const std::string env = ModuleShell.ExecuteCommand(kBootEnv);
            if (env.find(kOverlayName) != std::string::npos) {
                MessDlgs::ShowErrorBox("Обнаружена Flash из несовместимого модуля. Работа невозможна");
                DisconnectAll();
                return;
            }
            next = TNext::Rest;
        }
    } catch (const kvssh::SshError&) {
        MessDlgs::ShowErrorBox("Ошибка конфигурирования модуля");
        DisconnectAll();
        return;
    } catch (const TPrepareError&) {
        MessDlgs::ShowErrorBox("Ошибка конфигурирования модуля");
        DisconnectAll();
        return;
    }
    // Only the two paths that set Rest get past this point.
    if (next != TNext::Rest) return;

    // Steps 7 to 9: the system answer.
    restTimeoutMs_ = ModuleTimings().restTimeoutMs;
    ModuleRest.AcceptCharset.clear();
    bool failed = SendRest("GET", "https://" + address + "/api/v1/System", std::string(), restTimeoutMs_) ==
                  TRestOutcome::Failed;
    // A system answer that fills only as a scalar counts as a failure, just like a failed request.
    if (!failed && Answ_System->SetAsJson(restResponse_.JsonText()) == TAnsw_System::TFill::Scalar) failed = true;
    if (failed) Log("Ошибка подключения к WEB сервису " + addr);
    // The module is shown as connected even when the web service failed, since SSH, SFTP and the
    // shell are up.
    ShowModuleState(true);
}

TModuleForm::TRestOutcome TModuleForm::SendRest(const std::string& method, const std::string& url, const std::string& body,
                                      int timeoutMs) {
    kv::rest::RestRequest req;
    req.method = method;
    req.url = url;
    req.body = body;
    // A content type is sent only with a body. Both the connect and read timeouts use the same
    // limit.
    if (!body.empty()) req.contentType = "application/json";
    req.connectTimeout = std::chrono::milliseconds(timeoutMs);
    req.readTimeout = std::chrono::milliseconds(timeoutMs);
    ModuleRest.PinStorePath = biomodule::HttpsPinStorePath();
    restResponse_ = ModuleRest.Execute(req);
    const auto& r = restResponse_;
    if (!r.transportOk()) {
        if (r.error == kv::https::HttpsError::TooLarge)
            Log(QString::fromStdString("Ответ WEB сервиса модуля " + url.substr(8, url.find('/', 8) - 8) +
                                       " длиннее " + std::to_string(ModuleRest.MaxResponseBytes) +
                                       " байт: ответ отброшен"));
        if (r.error == kv::https::HttpsError::PinMismatch)
            Log(QString::fromStdString("Сертификат HTTPS модуля " + url.substr(8, url.find('/', 8) - 8) +
                                       " не совпадает с сохранённым при первом подключении: запрос не отправлен. "
                                       "Если модуль заменён, удалите его строку из файла " +
                                       ModuleRest.PinStorePath));
        return TRestOutcome::Failed;
    }
    // Statuses of 500 and above fail. Statuses from 300 to 499 are logged but return Done, so
    // callers treat them as done.
    if (r.status >= 500) return TRestOutcome::Failed;
    if (r.status >= 300) Log("Ошибка авторизации WEB сервиса");
    return TRestOutcome::Done;
}

void TModuleForm::ModuleSshServerKeyValidate(const kvssh::HostKey& NewServerKey, bool& Accept) {
    // StoreServerKey: a usable stored key of this name is never replaced; a
    // first key is accepted and the SSH client adds it to the store.
    const std::string name = ModuleSsh.KeyName();
    // Any key already stored under this name rejects the connection, so the password is never
    // sent. Only a name with no stored key is accepted.
    Accept = false;
    if (auto stored = HostKeyStorage.Find(name)) {
        Log(QString::fromStdString("Ключ SSH модуля " + name + " не совпадает с сохранённым при первом подключении (" +
                                   stored->Fingerprint() + ", получен " + NewServerKey.Fingerprint() +
                                   "): подключение отклонено, пароль не отправлен. Если модуль заменён, удалите его "
                                   "ключ командой ssh-keygen -R " + name + " -f " + HostKeyStorage.Path()));
        return;
    }
    Accept = true;
}

void TModuleForm::ModuleShellAsyncReceive() {
    const std::string text = ModuleShell.ReadString();
    // A sudo prompt anywhere in the chunk read is answered with the root password from the
    // settings.
    if (text.find("password for") != std::string::npos)
        ModuleShell.WriteString(settings_.ModuleRootPassword + "\r\n");
}

void TModuleForm::ModuleShellAsyncError(const std::string& message) { Log(QString::fromStdString(message)); }

bool TModuleForm::ModuleRestAuthEvent(std::string& user, std::string& password) {
    // Uses the connect fields, which SetWebLoginButtonClick updates after a successful change.
    user = ModuleLoginEdit->text().toStdString();
    password = ModulePasswordEdit->text().toStdString();
    return true;
}
