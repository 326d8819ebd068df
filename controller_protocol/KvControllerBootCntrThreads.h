#pragma once
// Firmware worker threads: each worker writes controller or reader firmware
// to its own list of controllers, one after another, with its own engine and
// socket, and reports only through the log callback, handed over to the
// window thread one line at a time.
//
// Life of a worker, as the window drives it:
//
//     auto w = std::make_unique<TBootCntr>(list);   // created suspended
//     w->MemStream(&image);          // read (copied) when the worker starts
//     w->logPrc(onBootLog);          // the window's log callback
//     w->Synchronizer(sync);         // blocking hand-over to the window thread
//     w->StopToken(flashToken);      // shared by the workers of one flash
//     w->needlog(...); w->ConQual(...); w->RbChan0(...); ...
//     w->Start();                    // copies the image, starts the thread
//     ...
//     w->Terminate(); w->WaitFor();  // before the window goes away
//
// The window keeps its workers; the destructor terminates and joins a
// worker that still runs. The synchronizer must return at once once the
// window shuts it down, so that a worker blocked in a hand-over can end.
#include "KvControllerBoot.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Runs a function on the window thread and returns when it has run there (or
// at once, without running it, after the window shut the hand-over down).
using TSyncProc = std::function<void(const std::function<void()>&)>;

// Stop request of one flash command, shared by all the workers of that flash.
// The stop button raises it together with StopAll; a worker that starts after
// it was raised does not write anything and does not lower StopAll.
using TStopToken = std::shared_ptr<std::atomic<bool>>;
inline TStopToken NewStopToken() { return std::make_shared<std::atomic<bool>>(false); }

// StopAll, or a stop flag of the worker running on the calling thread (its
// flash's stop token, its own termination request). The firmware loops of
// the engine test this before every frame and block.
bool BootStopRequested();
// The worker running on the calling thread has been asked to end for good
// (Terminate: its window is closing). False on other threads.
bool BootWorkerTerminated();

// One entry of a worker's list: "[+]ip=bus address". The "+" marks the
// controller that is itself the LAN device of its address.
struct TContrListItem {
    std::string Ip;   // device address as the grid shows it (status lines use it as is)
    int BusAdr = 0;   // 0..255
    bool IsLan = false;
};
// Splits an entry; false when it has no "=" or the bus address is not 0..255.
bool ParseContrListEntry(const std::string& entry, TContrListItem& item);
// True when two device address texts name the same IPv4 address (compared
// as parsed addresses; texts that are no address are compared as texts).
bool SameDeviceIp(const std::string& a, const std::string& b);

// Cuts the chosen controllers into per-worker lists.
//   All: every entry "ip=bus" to flash; Lan: the entries whose rows are the
//   LAN device of their address. Entries are sorted in ascending text order,
//   case-insensitive (10.0.0.10=1 before 10.0.0.9=1), grouped by parsed
//   address (a group takes the place of its first entry in that order), and
//   the groups are spread evenly over min(ThreadSetting, groups) workers,
//   rounded up, whole groups each; an entry also in Lan gets a "+" in front.
//   A group is never split between workers. Lists that would be empty are
//   not returned.
std::vector<std::vector<std::string>> SplitBootLists(const std::vector<std::string>& All,
                                                     const std::vector<std::string>& Lan, int ThreadSetting);
// Text order of the entry lists, case-insensitive, as a locale-aware
// comparison orders these texts: punctuation before digits before letters.
bool BootEntryLess(const std::string& a, const std::string& b);
// Raises the calling thread's priority one step above normal where the
// system allows it; silently nothing where it does not.
void RaiseThreadPriority();

class TBootCntr {
public:
    // Create (always suspended): copies the entry list.
    explicit TBootCntr(const std::vector<std::string>& ContrList);
    // Terminates and joins a worker that still runs.
    virtual ~TBootCntr();
    TBootCntr(const TBootCntr&) = delete;
    TBootCntr& operator=(const TBootCntr&) = delete;

    // Properties, set before Start.
    bool RbChan0() const { return FRbChan0; }
    void RbChan0(bool v) { FRbChan0 = v; }
    bool RbChan1() const { return FRbChan1; }
    void RbChan1(bool v) { FRbChan1 = v; }
    bool RbChan2() const { return FRbChan2; }
    void RbChan2(bool v) { FRbChan2 = v; }
    bool needlog() const { return Fneedlog; }
    void needlog(bool v) { Fneedlog = v; }
    int ConQual() const { return FConQual; }
    void ConQual(int v) { FConQual = v; }
    // The firmware file (controller or reader firmware). Not owned: Start
    // takes the worker's own copy of it, so the caller may change or free it
    // as soon as Start has returned.
    const TKvBytes* MemStream() const { return Fstr; }
    void MemStream(const TKvBytes* ms) { Fstr = ms; }
    void logPrc(TLogProc p) { FLogProc = std::move(p); }
    // Without a synchronizer the log callback runs on the worker thread.
    void Synchronizer(TSyncProc s) { FSync = std::move(s); }
    void StopToken(TStopToken t) { FStopToken = std::move(t); }

    // Copies the image and starts the thread (once; later calls do nothing).
    void Start();
    // Asks the worker to end: the current upload stops before its next frame
    // (its row shows "Операция прервана") and no further entry is written.
    void Terminate();
    bool Terminated() const { return FTerminated.load(); }
    // Joins the thread (returns at once when it was never started).
    void WaitFor();
    // The thread has run Execute to its end.
    bool Finished() const { return FFinished.load(); }

protected:
    virtual void Execute();
    void PostLog(const std::string& text);
    void SyncLog();

private:
    bool StopRequested() const;
    // Sleeps ms, or less when the worker is terminated.
    void PauseMs(int ms);
    void WriteEntry(TKvControllerBoot& engine, const TContrListItem& item, bool& fileGiven);

    bool FRbChan0 = false, FRbChan1 = false, FRbChan2 = false;
    bool Fneedlog = false;
    const TKvBytes* Fstr = nullptr;   // the caller's file, read in Start only
    TKvBytes FImage;                  // the worker's own copy
    bool FHasImage = false;
    TLogProc FLogProc;
    TSyncProc FSync;
    TStopToken FStopToken;
    std::vector<std::string> FContrList;
    std::string FlastLog;
    int FConQual = 3;

    std::thread FThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::mutex FMu;
    std::condition_variable FCv;
};
