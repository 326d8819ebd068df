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

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Controls, named as the form layout names them.
    TAdvIPEdit* AdvIPEdit4;
    QLineEdit* Edit4;
    TAdvEdit* Edit5;
    QPushButton* RzBitBtn1;
    QLineEdit* Edit1;
    QGroupBox* GroupBox1;
    TAdvIPEdit* AdvIPEdit1;
    TAdvIPEdit* AdvIPEdit2;
    TAdvIPEdit* AdvIPEdit3;
    QPushButton* RzBitBtn5;
    QGroupBox* GroupBox2;
    QLineEdit* Edit6;
    TAdvEdit* Edit7;
    QPushButton* RzBitBtn3;
    QRadioButton* RadioButton1;
    QRadioButton* RadioButton2;
    QPushButton* RzBitBtn7;
    QGroupBox* GroupBox3;
    QPushButton* RzBitBtn4;
    TURLLabel* RzURLLabel1;
    QPushButton* RzBitBtn6;
    QPushButton* RzBitBtn2;
    TMemo* Memo1;
    QPushButton* RzBitBtn8;
    TAdvIPEdit* AdvIPEdit5;
    QLineEdit* Edit2;
    TAdvEdit* Edit3;
    QPushButton* RzBitBtn9;
    QPushButton* RzBitBtn10;
    TAdvStringGrid* AdvStringGrid1;
    TGlyphStatus* RzGlyphStatus1;
    TStatusPane* RzFieldStatus1;
    TStatusPane* RzStatusPane1;
    TStatusPane* RzFieldStatus2;
    TStatusPane* RzStatusPane2;
    TStatusPane* RzStatusPane3;
    TStatusPane* RzStatusPane4;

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
    void RzBitBtn1Click();  // connect
    void RzBitBtn3Click();  // web login and password
    void RzBitBtn4Click();  // reboot through the REST API
    void RzBitBtn5Click();  // network settings
    void RzBitBtn6Click();  // reboot through the shell
    void RzBitBtn7Click();  // reader count
    void RzBitBtn8Click();  // modules known to the server
    void RzBitBtn9Click();  // check every grid row
    void RzBitBtn10Click(); // uncheck every grid row
    void AdvStringGrid1DblClick();
    void Memo1DblClick();
    void RzURLLabel1Click();

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void FormCreate();
    void BuildControls();
    void Log(const QString& line);
    // Runs a handler body; an exception that escapes it gets the error box.
    void Guarded(const std::function<void()>& body);

    // Connection component events.
    void ScSSHClient1ServerKeyValidate(const kvssh::HostKey& NewServerKey, bool& Accept);
    void ScSSHShell1AsyncReceive();
    void ScSSHShell1AsyncError(const std::string& message);
    bool RESTClient1AuthEvent(std::string& user, std::string& password);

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

    kvssh::HostKeyStore ScFileStorage1;
    kvssh::SshClient ScSSHClient1;
    kvssh::SshShell ScSSHShell1;
    kvssh::SftpClient ScSFTPClient1;
    kv::rest::RestClient RESTClient1;
    kv::rest::RestResponse restResponse_;
    int restTimeoutMs_ = 2000;
    QTimer shellTimer_;
};
