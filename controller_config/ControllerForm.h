#pragma once
// Main window of KorvestaControllerConfig: the two tabs (network settings,
// firmware), the controller grid, the command panel, the log pane and the
// status bar, wired to the window thread's controller engine and to the
// firmware workers.
#include "KvControllerBoot.h"
#include "KvControllerBootCntrThreads.h"
#include "KvWidgets.h"
#include "Synchronizer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSplitter>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

// Column index of each kind of cell on the current tab.
struct TGridCols {
    uint8_t checkbox = 0, IsConv = 0, NameContr = 0, BusAdrContr = 0, IpConv = 0, Sn = 0,
            AcsType = 0, FwVers = 0, RBus1 = 0, RBus2 = 0, RBus3 = 0, GW = 0, Mask = 0, IP1 = 0,
            IP2 = 0, IP3 = 0, IP4 = 0, Hv = 0, Adapter = 0;
};

// The grid cell being edited and its text before editing.
struct TLastVal {
    int Acol = 0;
    int Arow = 0;
    QString Val;
};

// What a flash command writes.
enum class TBootMode { Controller, Reader };

class TControllerForm : public QWidget {
    Q_OBJECT
public:
    explicit TControllerForm(QWidget* parent = nullptr);
    ~TControllerForm() override;

    // Empties the grid and gives it the columns and captions of the current tab.
    void GridName();
    // Rebuilds the grid rows from a dictionary, in its own order.
    void FillGrid(const TControllerDict& Data);
    static QString ControllerModelName(const QString& Code);
    // The engine's log callback: status lines ("&ip&bus&status") go into grid
    // rows, every other text into the log pane.
    void OnBootLog(const std::string& log);
    // The engine's progress callback.
    void OnBootProgress(int cnt, const std::string& Text, int total);

    // Firmware workers started by flash commands that have not been reaped yet.
    int RunningWorkers() const { return static_cast<int>(workers_.size()); }

protected:
    void closeEvent(QCloseEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;

private:
    // --- form events --------------------------------------------------
    void FormCreate();
    void FormClose();
    void FormConstrainedResize();
    void ModeTabControlChange();
    void SetupTab();
    void LogMemoDblClick();

    // --- searches and poll ----------------------------------------------
    void BroadcastSearchButtonClick();
    void SearchByIpButtonClick();
    void PollControllersMenuItemClick();
    void PollCheckedButtonClick();
    void ApplyControllersInfo(const TControllerDict& Data, const TControllerDict& Sent);
    void ShowSearch(const std::function<void(TControllerDict&)>& discover);
    // Tab-1 tail of a search: controllers behind the converters found.
    void SearchControllers(TControllerDict& Data);

    // --- network settings -----------------------------------------------
    bool ControllerGridGetEditorType(int ACol, int ARow);
    void ControllerGridGetEditText(int ACol, int ARow, QString& Value);
    void ControllerGridKeyPress(QChar& Key);
    void ControllerGridEditCellDone(int ACol, int ARow);
    void ApplySettingsButtonClick();

    // --- firmware -------------------------------------------------------
    void LoadCntrFirmwareButtonClick();
    void LoadRdrFirmwareButtonClick();
    void FlashCheckedButtonClick();
    void FlashCheckedReadersButtonClick();
    void FlashCurrentMenuItemClick();
    void FlashCurrentReadersMenuItemClick();
    // Entry lists ("ip=bus") of the checked rows.
    void CollectChecked(TBootMode mode, std::vector<std::string>& All,
                        std::vector<std::string>& Lan);
    void StartBootThreads(const std::vector<std::string>& All, const std::vector<std::string>& Lan,
                          TBootMode mode, int threads,
                          const std::shared_ptr<const TKvBytes>& image);
    // Loads a firmware file chosen in the open dialog into *image.
    // A reader flash needs at least one reader channel; false after an error box.
    bool ReaderChannelChosen();
    void LoadImage(std::shared_ptr<const TKvBytes>& image, QString& curDir, QLineEdit* nameEdit,
                   QLineEdit* dateEdit, bool controllerImage);
    // Address and bus address of a grid row; false (with a log line) when a
    // cell cannot address a controller: such a row is skipped.
    bool RowTarget(int row, std::string& ip, uint8_t& bus);
    // Drops the workers that have ended.
    void ReapWorkers();
    // Raises the stop of every worker, running or being started.
    void StopWorkers();
    // Stops every worker, cuts the hand-over to the window and waits until
    // each has ended.
    void StopAndJoinWorkers();
    // A controller that a running worker of an earlier flash is writing to.
    bool BeingFlashed(const std::string& ip, uint8_t bus) const;

    // --- reboot, selection, stop, report --------------------------------
    void Reboot(uint8_t target, const QString& doneText);
    void CheckAllButtonClick();
    void UncheckAllButtonClick();
    void StopAllButtonClick();
    void SaveReportButtonClick();
    void SystemLogCheckBoxClick();

    // --- server import and reader poll -------------------------------------
    void ServerImportButtonClick();
    void PollReadersMenuItemClick();
    // Reader identities of channels 0 and 1 of one LAN row; returns early
    // on a tab change (epoch) and after a stop.
    void QueryRowReaders(int row, unsigned epoch, const bool& stopped);

    // Runs a command handler: refused while another engine operation of the
    // window runs, exceptions shown in an error box.
    void Command(const std::function<void()>& body, bool usesEngine = true);
    // Lets the window handle pending messages while an engine operation runs.
    void ProcessMessages();
    void WidenForStatus(int col, const QString& status);

    void buildControls();

    // --- fields ---------------------------------------------------------
    std::unique_ptr<TKvControllerBoot> Boot;
    TLastVal LastVal;
    QString CurDir_cntr, CurDir_rdr;
    TGridCols GridCols;
    std::shared_ptr<const TKvBytes> Ms_Cntr, Ms_Rdr;
    TControllerDict dict;
    QString lastip;

    bool busy_ = false;          // an engine operation of the window runs
    bool closePending_ = false;  // close asked for while busy
    bool closed_ = false;
    int inWorkerLog_ = 0;        // OnBootLog runs for a worker
    unsigned tabEpoch_ = 0;      // counts SetupTab runs: a tab change drops a running command's result
    std::unique_ptr<TSynchronizer> sync_;
    // One started worker and the controllers (parsed address, bus) it writes.
    struct TFlashWorker {
        std::unique_ptr<TBootCntr> worker;
        TStopToken token;
        std::vector<std::pair<uint32_t, uint8_t>> targets;
    };
    std::vector<TFlashWorker> workers_;
    TStopToken launchToken_;     // stop of the flash being started
    QTimer* reapTimer_ = nullptr;

    // --- controls -------------------------------------------------------
    QToolBar* MainToolBar = nullptr;
    QToolButton *CheckAllButton = nullptr, *UncheckAllButton = nullptr, *StopAllButton = nullptr,
                *SaveReportButton = nullptr;
    TGroupBar* CommandGroupBar = nullptr;
    TGroupBarGroup *SearchGroup = nullptr, *CntrFirmwareGroup = nullptr, *RdrFirmwareGroup = nullptr,
                   *OptionsGroup = nullptr, *NetSettingsGroup = nullptr;
    QPushButton *ServerImportButton = nullptr, *FlashCheckedButton = nullptr,
                *SearchByIpButton = nullptr, *BroadcastSearchButton = nullptr,
                *LoadCntrFirmwareButton = nullptr, *PollCheckedButton = nullptr,
                *LoadRdrFirmwareButton = nullptr, *FlashCheckedReadersButton = nullptr,
                *ApplySettingsButton = nullptr;
    QLineEdit *ServerEdit = nullptr, *ServerLoginEdit = nullptr;
    TAdvEdit* ServerPasswordEdit = nullptr;
    QLineEdit *CntrFirmwareFileEdit = nullptr, *CntrFirmwareDateEdit = nullptr,
              *RdrFirmwareFileEdit = nullptr, *RdrFirmwareDateEdit = nullptr;
    QCheckBox *RdrChannel0CheckBox = nullptr, *RdrChannel1CheckBox = nullptr,
              *RdrChannel2CheckBox = nullptr, *SystemLogCheckBox = nullptr,
              *AltServerFetchCheckBox = nullptr;
    TSpinEdit *MaxThreadsSpinEdit = nullptr, *LinkQualitySpinEdit = nullptr;
    QSplitter* GridLogSplitter = nullptr;
    TTabControl* ModeTabControl = nullptr;
    TAdvStringGrid* ControllerGrid = nullptr;
    TMemo* LogMemo = nullptr;
    TStatusBar* MainStatusBar = nullptr;
    TProgressStatus* ProgressStatus = nullptr;
    TStatusPane* OperationStatusPane = nullptr;
    TClockStatus* ClockStatus = nullptr;
    QMenu* GridMenu = nullptr;
    QAction *FlashCurrentMenuItem = nullptr, *PollControllersMenuItem = nullptr,
            *FlashCurrentReadersMenuItem = nullptr, *PollReadersMenuItem = nullptr,
            *RebootControllersMenuItem = nullptr, *RebootChannel1MenuItem = nullptr,
            *RebootChannel2MenuItem = nullptr, *RebootChannel3MenuItem = nullptr,
            *RebootChannel4MenuItem = nullptr;
    TOpenDialog FirmwareOpenDialog;
};
