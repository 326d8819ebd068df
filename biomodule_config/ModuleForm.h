#pragma once
// Main window of KorvestaT64BioConfig: one T64 biometric module at a time,
// over SSH (exec and shell channels), SFTP and the module's HTTPS REST API.
#include "DomatApi.h"
#include "ModuleSettings.h"

#include "HostKeyStore.h"
#include "RestClient.h"
#include "SftpClient.h"
#include "SshClient.h"
#include "SshShell.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TAdvEdit;
class TAdvIPEdit;
class TAdvStringGrid;
class TGlyphStatus;
class TMemo;
class TStatusPane;
class TURLLabel;

// Time limits of the module exchanges, in one place. The defaults are the
// real ones; tests may shorten them where exact time is not what they check.
struct TModuleTimings {
    int sshTimeoutSec = 3;         // SSH connect and login
    int shellTimeoutSec = 10;      // longest silence of a module command
    int restTimeoutMs = 5000;      // connect and read of the system answer and the PATCH requests
    int restRebootTimeoutMs = 3000;
    int connectPauseMs = 200;      // pause after closing the previous connections
    int shellPollMs = 50;          // how often the shell's output is looked at
};
TModuleTimings& ModuleTimings();

struct TGridCols {
    std::uint8_t checkbox = 0;
    std::uint8_t ip = 1;
    std::uint8_t version = 3;
    std::uint8_t contrname = 2;
};

struct TDriverInfo {
    QString ip;
    QString version;
    QString contrname;
};
using TDriverInfoList = std::vector<TDriverInfo>;

class TModuleForm : public QWidget {
    Q_OBJECT
public:
    explicit TModuleForm(QWidget* parent = nullptr);
    ~TModuleForm() override;

    // Controls.
    TAdvIPEdit* ModuleIpEdit;
    QLineEdit* ModuleLoginEdit;
    TAdvEdit* ModulePasswordEdit;
    QPushButton* ConnectButton;
    QLineEdit* SensorStateEdit;
    QGroupBox* NetSettingsGroupBox;
    TAdvIPEdit* NewIpEdit;
    TAdvIPEdit* NewMaskEdit;
    TAdvIPEdit* NewGatewayEdit;
    QPushButton* SetNetSettingsButton;
    QGroupBox* WebLoginGroupBox;
    QLineEdit* NewLoginEdit;
    TAdvEdit* NewPasswordEdit;
    QPushButton* SetWebLoginButton;
    QRadioButton* OneReaderRadioButton;
    QRadioButton* TwoReadersRadioButton;
    QPushButton* SetReaderCountButton;
    QGroupBox* ServiceGroupBox;
    QPushButton* RebootButton;
    TURLLabel* VideoInstructionLink;
    QPushButton* PowerResetButton;
    QPushButton* UpdateFirmwareButton;
    TMemo* LogMemo;
    QPushButton* ServerModulesButton;
    TAdvIPEdit* ServerIpEdit;
    QLineEdit* ServerLoginEdit;
    TAdvEdit* ServerPasswordEdit;
    QPushButton* CheckAllButton;
    QPushButton* UncheckAllButton;
    TAdvStringGrid* ModuleGrid;
    TGlyphStatus* StateGlyphStatus;
    TStatusPane* SerialCaptionPane;
    TStatusPane* SerialPane;
    TStatusPane* VersionCaptionPane;
    TStatusPane* VersionPane;
    TStatusPane* ChipCaptionPane;
    TStatusPane* ChipPane;

    // Folder of the overlay file; "FW" beside the program unless a test says otherwise.
    QString FwFolder;

    const TAnsw_System& AnswSystem() const { return *Answ_System; }
    const biomodule::TModuleSettings& Settings() const { return settings_; }

    void ShowModuleState(bool Connected);
    void DisconnectAll();
    void InitGrid();
    void AddModuleRow(const TDriverInfo& Info);
    void FillModuleRow(int Row, const TDriverInfo& Info, bool AddCheck);
    // Reads the biometric modules the access-control server knows (readers
    // with a finger-unit address and biometrics enabled), in the order found.
    // False, with no modules, for an empty server or login, an unusable server
    // address or any failure of the fetch; a reason goes to the log pane
    // (never the password).
    bool GetModulesFromServer(const QString& Server, const QString& Login, const QString& Password,
                              TDriverInfoList& Modules);

    // Handlers.
    void ConnectButtonClick();
    void SetWebLoginButtonClick();  // web login and password
    void RebootButtonClick();       // reboot through the REST API
    void SetNetSettingsButtonClick();
    void PowerResetButtonClick();   // reboot through the shell
    void SetReaderCountButtonClick();
    void ServerModulesButtonClick();
    void CheckAllButtonClick();     // check every grid row
    void UncheckAllButtonClick();   // uncheck every grid row
    void ModuleGridDblClick();
    void LogMemoDblClick();
    void VideoInstructionLinkClick();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void FormCreate();
    void BuildControls();
    void Log(const QString& line);
    // Runs a handler body; an exception that escapes it gets the error box.
    void Guarded(const std::function<void()>& body);

    // Connection component events.
    void ModuleSshServerKeyValidate(const kvssh::HostKey& NewServerKey, bool& Accept);
    void ModuleShellAsyncReceive();
    void ModuleShellAsyncError(const std::string& message);
    bool ModuleRestAuthEvent(std::string& user, std::string& password);

    enum class TRestOutcome { Done, Failed };
    // One REST exchange with the status handling of the module tool; the
    // answer lands in restResponse_.
    TRestOutcome SendRest(const std::string& method, const std::string& url, const std::string& body,
                          int timeoutMs);
    // Module address as a strict IPv4 address, else an error box and nothing.
    bool ModuleAddress(std::string& address);

    std::unique_ptr<TAnsw_System> Answ_System;
    TGridCols GridCols;
    biomodule::TModuleSettings settings_;

    kvssh::HostKeyStore HostKeyStorage;
    kvssh::SshClient ModuleSsh;
    kvssh::SshShell ModuleShell;
    kvssh::SftpClient ModuleSftp;
    kv::rest::RestClient ModuleRest;
    kv::rest::RestResponse restResponse_;
    int restTimeoutMs_ = 2000;
    QTimer shellTimer_;
};
