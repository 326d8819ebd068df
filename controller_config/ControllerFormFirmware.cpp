// Firmware images, the flash commands and the launch of the workers.
#include "ControllerForm.h"

#include "FormText.h"
#include "MessDlgs.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <set>

namespace {

// A controller image file carries a 4-byte header before the image itself.
constexpr qint64 kCntrFileHeader = 4;

// An image counts as loaded only when its buffer exists and holds at least one byte, so an empty
// file leaves the flash commands refusing with the not-loaded box.
bool Loaded(const std::shared_ptr<const TKvBytes>& image) { return image && !image->empty(); }

// An "ip=bus" entry is valid only when it parses and its address converts to a 32-bit number. The
// bus address is cut to 8 bits.
bool ParsedTarget(const std::string& entry, uint32_t& addr, uint8_t& bus) {
    TContrListItem item;
    if (!ParseContrListEntry(entry, item) || !DottedIpToNet(item.Ip, addr)) return false;
    bus = static_cast<uint8_t>(item.BusAdr);
    return true;
}
}  // namespace

// ---------------------------------------------------------------------------
// Images

void TControllerForm::LoadImage(std::shared_ptr<const TKvBytes>& image, QString& curDir, QLineEdit* nameEdit,
                       QLineEdit* dateEdit, bool controllerImage) {
    // Controller and reader images each keep their own last folder, and the dialog opens in it.
    if (!curDir.isEmpty()) FirmwareOpenDialog.InitialDir = curDir;
    // Cancelling the dialog leaves the image, the folder and both edits unchanged.
    if (!FirmwareOpenDialog.Execute(this)) return;
    const QString fileName = FirmwareOpenDialog.FileName;
    // Read into a fresh buffer: a file that cannot be read, or an image too
    // large for a controller, leaves the image loaded before as it was.
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        MessDlgs::ShowErrorBox(QStringLiteral("Не удалось открыть файл %1: %2").arg(fileName, f.errorString()));
        return;
    }
    const qint64 size = f.size();
    // Only controller images are size-checked, and the 4-byte header is not counted. If
    // KvArrHexSize were 1000, a 1004-byte file would pass and a 1005-byte file would be refused.
    // Reader images have no limit here.
    if (controllerImage && size - kCntrFileHeader > KvArrHexSize) {
        MessDlgs::ShowErrorBox(QStringLiteral("Файл прошивки слишком большой: %1 байт, допустимо не более %2 байт")
                                   .arg(size)
                                   .arg(KvArrHexSize + kCntrFileHeader));
        return;
    }
    const QByteArray bytes = f.readAll();
    // A read that fails, or returns fewer bytes than the file size, is refused, so a partial image
    // is never kept.
    if (f.error() != QFileDevice::NoError || bytes.size() != size) {
        MessDlgs::ShowErrorBox(QStringLiteral("Не удалось прочитать файл %1: %2").arg(fileName, f.errorString()));
        return;
    }
    // The whole file, header included, goes into a new shared buffer. Only flashes started from
    // now on see the new image.
    image = std::make_shared<const TKvBytes>(bytes.begin(), bytes.end());
    const QFileInfo fi(fileName);
    // The folder and both edits change only after a successful read.
    curDir = fi.absolutePath();
    nameEdit->setText(fi.fileName());
    const QDateTime dt = fi.lastModified();
    const QLocale loc;
    dateEdit->setText(loc.toString(dt.date(), QLocale::ShortFormat) + QStringLiteral(" ") +
                      loc.toString(dt.time(), QLocale::LongFormat));
}

void TControllerForm::LoadCntrFirmwareButtonClick() { LoadImage(Ms_Cntr, CurDir_cntr, CntrFirmwareFileEdit, CntrFirmwareDateEdit, true); }

void TControllerForm::LoadRdrFirmwareButtonClick() { LoadImage(Ms_Rdr, CurDir_rdr, RdrFirmwareFileEdit, RdrFirmwareDateEdit, false); }

// ---------------------------------------------------------------------------
// Flash commands

namespace {
const QString kNotLoaded = QStringLiteral("Прошивка не загружена");
const QString kNoChannel = QStringLiteral("Не выбран ни один канал считывателей");
}  // namespace

// A worker without a reader channel writes controller firmware: a reader
// image must never go out that way.
bool TControllerForm::ReaderChannelChosen() {
    // Any one of the three channels is enough.
    if (RdrChannel0CheckBox->isChecked() || RdrChannel1CheckBox->isChecked() || RdrChannel2CheckBox->isChecked()) return true;
    MessDlgs::ShowErrorBox(kNoChannel);
    return false;
}

void TControllerForm::FlashCheckedButtonClick() {
    if (!Loaded(Ms_Cntr)) {
        MessDlgs::ShowErrorBox(kNotLoaded);
        return;
    }
    std::vector<std::string> All, Lan;
    CollectChecked(TBootMode::Controller, All, Lan);
    // The spin box value caps the number of workers that SplitBootLists makes.
    StartBootThreads(All, Lan, TBootMode::Controller, MaxThreadsSpinEdit->value(), Ms_Cntr);
}

void TControllerForm::FlashCheckedReadersButtonClick() {
    if (!Loaded(Ms_Rdr)) {
        MessDlgs::ShowErrorBox(kNotLoaded);
        return;
    }
    if (!ReaderChannelChosen()) return;
    // This notice is shown on every reader flash, before the rows are collected.
    MessDlgs::ShowInfoBox(QStringLiteral(
        "Данный функционал работает только для контроллеров подключенных по LAN с прошивкой 5.3 и старше"));
    std::vector<std::string> All, Lan;
    // In reader mode CollectChecked takes only LAN rows, so All and Lan come out equal.
    CollectChecked(TBootMode::Reader, All, Lan);
    StartBootThreads(All, Lan, TBootMode::Reader, MaxThreadsSpinEdit->value(), Ms_Rdr);
}

void TControllerForm::FlashCurrentMenuItemClick() {
    if (!Loaded(Ms_Cntr)) {
        MessDlgs::ShowErrorBox(kNotLoaded);
        return;
    }
    // Row 0 is the caption row, so a value below 1 means no data row is current.
    const int row = ControllerGrid->Row();
    if (row < 1) return;
    std::string ip;
    uint8_t bus = 0;
    if (!RowTarget(row, ip, bus)) return;
    const std::string entry = ip + "=" + std::to_string(bus);
    std::vector<std::string> All{entry}, Lan;
    // A "+" in the IsConv cell marks a LAN controller, and such an entry goes into both lists.
    if (ControllerGrid->Cells(GridCols.IsConv, row) == QStringLiteral("+")) Lan.push_back(entry);
    StartBootThreads(All, Lan, TBootMode::Controller, MaxThreadsSpinEdit->value(), Ms_Cntr);
}

void TControllerForm::FlashCurrentReadersMenuItemClick() {
    if (!Loaded(Ms_Rdr)) {
        MessDlgs::ShowErrorBox(kNotLoaded);
        return;
    }
    const int row = ControllerGrid->Row();
    if (row < 1) return;
    // The LAN test comes before the channel test, so a non-LAN row is refused without the channel
    // box.
    if (ControllerGrid->Cells(GridCols.IsConv, row) != QStringLiteral("+")) {
        MessDlgs::ShowErrorBox(QStringLiteral("Данный функционал работает только для контроллеров подключенных по LAN"));
        return;
    }
    if (!ReaderChannelChosen()) return;
    std::string ip;
    uint8_t bus = 0;
    if (!RowTarget(row, ip, bus)) return;
    const std::string entry = ip + "=" + std::to_string(bus);
    StartBootThreads({entry}, {entry}, TBootMode::Reader, MaxThreadsSpinEdit->value(), Ms_Rdr);
}

// Entries are appended in grid order and the vectors are not cleared first. Rows failing RowTarget
// are skipped with RowTarget's log line.
void TControllerForm::CollectChecked(TBootMode mode, std::vector<std::string>& All, std::vector<std::string>& Lan) {
    for (int r = 1; r < ControllerGrid->RowCount(); ++r) {
        if (!ControllerGrid->GetCheckBoxState(GridCols.checkbox, r)) continue;
        const bool lan = ControllerGrid->Cells(GridCols.IsConv, r) == QStringLiteral("+");
        if (mode == TBootMode::Reader && !lan) continue;
        std::string ip;
        uint8_t bus = 0;
        if (!RowTarget(r, ip, bus)) continue;
        const std::string entry = ip + "=" + std::to_string(bus);
        All.push_back(entry);
        if (lan) Lan.push_back(entry);
    }
}

// ---------------------------------------------------------------------------
// Workers

bool TControllerForm::BeingFlashed(const std::string& ip, uint8_t bus) const {
    uint32_t addr = 0;
    // An address that does not convert never matches a worker.
    if (!DottedIpToNet(ip, addr)) return false;
    for (const TFlashWorker& w : workers_) {
        // Ended workers that are not reaped yet are ignored, so their controllers may be flashed
        // again at once.
        if (w.worker->Finished()) continue;
        for (const auto& t : w.targets)
            if (t.first == addr && t.second == bus) return true;
    }
    return false;
}

void TControllerForm::StartBootThreads(const std::vector<std::string>& AllIn, const std::vector<std::string>& LanIn,
                              TBootMode mode, int threads, const std::shared_ptr<const TKvBytes>& image) {
    // Only an empty input gets this box; if every entry is dropped below, the command returns
    // silently.
    if (AllIn.empty()) {
        MessDlgs::ShowErrorBox(QStringLiteral("Не выбран ни один контроллер"));
        return;
    }
    // Reaping first drops ended workers before the busy check looks at them.
    ReapWorkers();
    // Every controller once per flash, and never while a worker of an earlier
    // flash still writes to it.
    std::vector<std::string> All, Lan;
    std::set<std::pair<uint32_t, uint8_t>> taken;
    for (const std::string& e : AllIn) {
        uint32_t addr = 0;
        uint8_t bus = 0;
        if (!ParsedTarget(e, addr, bus) || !taken.insert({addr, bus}).second) continue;
        TContrListItem item;
        ParseContrListEntry(e, item);
        if (BeingFlashed(item.Ip, bus)) {
            LogMemo->Add(QStringLiteral("Контроллер %1 адрес %2 уже прошивается").arg(U(item.Ip)).arg(bus));
            continue;
        }
        All.push_back(e);
        // Lan keeps only those deduplicated entries that were LAN entries in the input.
        if (std::find(LanIn.begin(), LanIn.end(), e) != LanIn.end()) Lan.push_back(e);
    }
    if (All.empty()) return;

    // Each list returned by SplitBootLists becomes one worker below.
    const std::vector<std::vector<std::string>> lists = SplitBootLists(All, Lan, threads);
    const bool reader = mode == TBootMode::Reader;
    // In controller mode every channel is false, which makes the workers write controller
    // firmware.
    const bool ch[3] = {reader && RdrChannel0CheckBox->isChecked(), reader && RdrChannel1CheckBox->isChecked(),
                        reader && RdrChannel2CheckBox->isChecked()};

    // The stop button raises this token from the moment the first waiting
    // status is shown, also for workers that have not started yet.
    const TStopToken token = NewStopToken();
    // While the waiting statuses are written, the stop button reaches this flash through
    // launchToken_, because no worker record exists yet.
    launchToken_ = token;
    const unsigned epoch = tabEpoch_;
    for (const auto& list : lists) {
        for (const std::string& e : list) {
            TContrListItem item;
            ParseContrListEntry(e, item);
            const std::string adr = std::to_string(item.BusAdr);
            if (!reader) {
                // A status line "&ip&bus&text" sets the row's status. In reader mode each chosen
                // channel gets its own line with an "_" and the channel number before the text.
                OnBootLog("&" + item.Ip + "&" + adr + "&" + "Ожидает прошивки");
            } else {
                for (int c = 0; c < 3; ++c)
                    if (ch[c]) OnBootLog("&" + item.Ip + "&" + adr + "&_" + std::to_string(c) + "Ожидает прошивки");
            }
        }
    }
    // From here on a stop reaches the workers through the tokens in their records.
    launchToken_.reset();
    // A tab change while the statuses were written means the rows now belong to the other tab, so
    // nothing is started.
    if (epoch != tabEpoch_) return;
    // A stop raised during the statuses replaces each waiting status with an interrupted one,
    // including the per-channel ones in reader mode.
    if (*token) {
        // Stopped before any worker started: nothing is written.
        for (const auto& list : lists)
            for (const std::string& e : list) {
                TContrListItem item;
                ParseContrListEntry(e, item);
                const std::string adr = std::to_string(item.BusAdr);
                if (!reader) OnBootLog("&" + item.Ip + "&" + adr + "&Операция прервана");
                for (int c = 0; c < 3; ++c)
                    if (ch[c]) OnBootLog("&" + item.Ip + "&" + adr + "&_" + std::to_string(c) + "Операция прервана");
            }
        return;
    }

    // The options are read once, and every worker of this flash gets the same values.
    const bool needlog = SystemLogCheckBox->isChecked();
    const int conQual = LinkQualitySpinEdit->value();
    for (const auto& list : lists) {
        TFlashWorker rec;
        // All workers of one flash share one token, so a stop ends them together.
        rec.token = token;
        for (const std::string& e : list) {
            uint32_t addr = 0;
            uint8_t bus = 0;
            // The parsed targets are what BeingFlashed compares against later flashes and reader
            // polls.
            if (ParsedTarget(e, addr, bus)) rec.targets.push_back({addr, bus});
        }
        rec.worker = std::make_unique<TBootCntr>(list);
        TBootCntr& w = *rec.worker;
        w.MemStream(image.get());  // Start takes the worker's own copy
        // The callback counts its nesting in inWorkerLog_ and swallows every exception, so a
        // failure in the window's log handling never reaches the worker.
        w.logPrc([this](const std::string& s) {
            ++inWorkerLog_;
            try {
                OnBootLog(s);
            } catch (...) {
            }
            --inWorkerLog_;
        });
        // The worker hands its calls to the window through sync_.
        w.Synchronizer(sync_->AsCallback());
        w.StopToken(token);
        w.needlog(needlog);
        w.ConQual(conQual);
        w.RbChan0(ch[0]);
        w.RbChan1(ch[1]);
        w.RbChan2(ch[2]);
        w.Start();
        // The record is kept only after Start, so StopWorkers and ReapWorkers see only started
        // workers.
        workers_.push_back(std::move(rec));
    }
    // The reap timer is created once and restarted on every flash; ReapWorkers stops it when no
    // worker is left.
    if (!reapTimer_) {
        reapTimer_ = new QTimer(this);
        reapTimer_->setInterval(250);
        connect(reapTimer_, &QTimer::timeout, this, [this] { ReapWorkers(); });
    }
    reapTimer_->start();
}

void TControllerForm::ReapWorkers() {
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (it->worker->Finished()) {
            // Joining a finished worker before erasing it means its thread has ended before the
            // record and the worker are destroyed.
            it->worker->WaitFor();
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    if (workers_.empty() && reapTimer_) reapTimer_->stop();
}

void TControllerForm::StopWorkers() {
    // A flash that is still writing its waiting statuses is stopped too, not only the started
    // workers.
    if (launchToken_) *launchToken_ = true;
    for (TFlashWorker& w : workers_) *w.token = true;
}

// The flags go up first, then Terminate. The hand-over is cut before waiting, since the window
// thread blocks in WaitFor and cannot serve a worker's handed-over call. Only then is each worker
// joined and the list cleared.
void TControllerForm::StopAndJoinWorkers() {
    StopAll = true;
    StopWorkers();
    for (TFlashWorker& w : workers_) w.worker->Terminate();
    if (sync_) sync_->Shutdown();
    for (TFlashWorker& w : workers_) w.worker->WaitFor();
    workers_.clear();
    if (reapTimer_) reapTimer_->stop();
}
