// Firmware worker threads and the cutting of a flash into per-worker lists.
#include "KvControllerBootCntrThreads.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>

namespace {
// Stop flags of the worker whose thread this is (none on other threads).
thread_local const std::atomic<bool>* tStopFlash = nullptr;
thread_local const std::atomic<bool>* tStopWorker = nullptr;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string IpPart(const std::string& entry) {
    std::string s = entry.substr(0, entry.find('='));
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    return s;
}

// Grouping key of an address text: the parsed address, or the text itself.
struct IpKey {
    bool parsed = false;
    uint32_t addr = 0;
    std::string text;
    bool operator==(const IpKey& o) const {
        return parsed == o.parsed && (parsed ? addr == o.addr : text == o.text);
    }
};

IpKey KeyOf(const std::string& ipText) {
    IpKey k;
    uint32_t net = 0;
    std::string t = ipText;
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    if (DottedIpToNet(t, net)) {
        k.parsed = true;
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&net);
        k.addr = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    } else {
        k.text = Lower(t);
    }
    return k;
}
} // namespace

// One step above normal for the calling thread where the system allows it:
// its nice value one lower (Linux keeps it per thread). Where it is not
// allowed nothing changes and nothing is said.
void RaiseThreadPriority() {
    const id_t tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) return;
    ::setpriority(PRIO_PROCESS, tid, nice - 1);
}

bool BootStopRequested() {
    return StopAll.load(std::memory_order_relaxed) ||
           (tStopFlash && tStopFlash->load(std::memory_order_relaxed)) ||
           (tStopWorker && tStopWorker->load(std::memory_order_relaxed));
}

bool BootWorkerTerminated() { return tStopWorker && tStopWorker->load(std::memory_order_relaxed); }

bool ParseContrListEntry(const std::string& entry, TContrListItem& item) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) return false;
    std::string ip = entry.substr(0, eq);
    bool lan = false;
    if (!ip.empty() && ip[0] == '+') {
        lan = true;
        ip.erase(0, 1);
    }
    uint8_t adr = 0;
    if (ip.empty() || !BusAdrFromText(entry.substr(eq + 1), adr)) return false;
    item.Ip = ip;
    item.BusAdr = adr;
    item.IsLan = lan;
    return true;
}

bool BootEntryLess(const std::string& a, const std::string& b) {
    // Rank of a character: punctuation and symbols (by code), then digits,
    // then letters (case folded); other bytes (UTF-8) after all of them.
    auto rank = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c >= '0' && c <= '9') return 0x100 + c;
        if (c >= 'a' && c <= 'z') return 0x200 + c;
        if (c < 0x80) return c;
        return 0x300 + c;
    };
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int x = rank(static_cast<unsigned char>(a[i])), y = rank(static_cast<unsigned char>(b[i]));
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool SameDeviceIp(const std::string& a, const std::string& b) {
    return KeyOf(a) == KeyOf(b);
}

std::vector<std::vector<std::string>> SplitBootLists(const std::vector<std::string>& All,
                                                     const std::vector<std::string>& Lan, int ThreadSetting) {
    struct Item {
        IpKey key;
        std::string lowered;
        std::string text;
    };
    std::vector<Item> items;
    items.reserve(All.size());
    for (const std::string& e : All) items.push_back({KeyOf(IpPart(e)), Lower(e), e});
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return BootEntryLess(a.lowered, b.lowered); });
    std::vector<std::string> lanLower;
    for (const std::string& e : Lan) lanLower.push_back(Lower(e));

    // Texts of one address that sort apart ("10.0.0.05", "10.0.0.5") still
    // form one group, at the place of the first of them.
    std::vector<std::vector<Item>> groups;
    for (Item& it : items) {
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const std::vector<Item>& x) { return x.front().key == it.key; });
        if (g == groups.end()) {
            groups.emplace_back();
            g = std::prev(groups.end());
        }
        g->push_back(std::move(it));
    }
    std::vector<std::vector<std::string>> lists;
    const int G = static_cast<int>(groups.size());
    if (G == 0) return lists;
    const int workers = std::max(1, std::min(ThreadSetting, G));
    const int perWorker = (G + workers - 1) / workers;
    for (int g = 0; g < G; g += perWorker) {
        std::vector<std::string> list;
        for (int j = g; j < std::min(G, g + perWorker); ++j)
            for (const Item& it : groups[static_cast<size_t>(j)]) {
                const bool lan = std::find(lanLower.begin(), lanLower.end(), it.lowered) != lanLower.end();
                list.push_back(lan ? "+" + it.text : it.text);
            }
        lists.push_back(std::move(list));
    }
    return lists;
}

TBootCntr::TBootCntr(const std::vector<std::string>& ContrList) : FContrList(ContrList) {}

TBootCntr::~TBootCntr() {
    Terminate();
    WaitFor();
}

void TBootCntr::Start() {
    if (FThread.joinable() || FFinished) return;
    // The worker's own copy, taken now: what the window loads later changes
    // nothing that this worker sends.
    FHasImage = Fstr != nullptr;
    if (Fstr) FImage = *Fstr;
    Fstr = nullptr;
    FThread = std::thread([this] {
        RaiseThreadPriority();
        try {
            Execute();
        } catch (...) {
            // Execute reports its own errors; nothing may leave the thread.
        }
        FFinished = true;
    });
}

void TBootCntr::Terminate() {
    {
        std::lock_guard<std::mutex> lk(FMu);
        FTerminated = true;
    }
    FCv.notify_all();
}

void TBootCntr::WaitFor() {
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TBootCntr::StopRequested() const {
    return FTerminated.load() || StopAll.load() || (FStopToken && FStopToken->load());
}

void TBootCntr::PauseMs(int ms) {
    if (ms <= 0) return;
    std::unique_lock<std::mutex> lk(FMu);
    FCv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return FTerminated.load(); });
}

void TBootCntr::PostLog(const std::string& text) {
    if (!FLogProc) return;
    FlastLog = text;
    if (FSync)
        FSync([this] { SyncLog(); });
    else
        SyncLog();
}

void TBootCntr::SyncLog() {
    if (FLogProc) FLogProc(FlastLog);
}

void TBootCntr::WriteEntry(TKvControllerBoot& engine, const TContrListItem& item, bool& fileGiven) {
    const TKvBytes* ms = fileGiven ? nullptr : &FImage;
    fileGiven = true;
    try {
        engine.ContrFwUpdate(item.Ip, item.BusAdr, ms, FRbChan0, FRbChan1, FRbChan2);
    } catch (const std::exception& e) {
        PostLog(std::string("! Ошибка прошивки IP: ") + item.Ip + " Адр: " + std::to_string(item.BusAdr) + ": " +
                e.what());
    }
}

void TBootCntr::Execute() {
    // A stop pressed for this flash before this worker started stays in force:
    // StopAll is only lowered for a flash that has not been stopped.
    if (!(FStopToken && FStopToken->load())) StopAll = false;
    if (!FHasImage) return;

    TKvControllerBoot engine;
    engine.ConQual(FConQual);
    engine.NeedLog(Fneedlog);
    if (FLogProc) engine.logPrc([this](const std::string& s) { PostLog(s); });
    tStopFlash = FStopToken.get();
    tStopWorker = &FTerminated;

    const int N = static_cast<int>(FContrList.size());
    if (N == 0) return;
    const TBootTiming t = BootTiming();

    std::optional<TContrListItem> deferred;
    bool fileGiven = false;
    for (int i = 0; i < N; ++i) {
        if (StopRequested()) {
            PauseMs(t.WorkerStopPauseMs);
            break;
        }
        const std::string& entry = FContrList[static_cast<size_t>(i)];
        TContrListItem item;
        if (ParseContrListEntry(entry, item)) {
            if (item.IsLan) deferred = item;
            if (!(item.IsLan && N > 1)) WriteEntry(engine, item, fileGiven);
        } else {
            PostLog("! Неверная запись контроллера: " + entry);
        }

        const bool last = (i == N - 1);
        const bool groupEnds =
            last ? N != 1 : !SameDeviceIp(IpPart(FContrList[static_cast<size_t>(i + 1)]), IpPart(entry));
        if (deferred && groupEnds) {
            // A stopped worker writes no deferred LAN device.
            if (!StopRequested()) PauseMs(t.WorkerLanDevPauseMs);
            if (StopRequested()) {
                if (!last) PauseMs(t.WorkerStopPauseMs);
                break;
            }
            WriteEntry(engine, *deferred, fileGiven);
            deferred.reset();
        }
    }
}
