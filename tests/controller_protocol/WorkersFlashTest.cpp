// Firmware workers: per-worker lists, many converters with several
// controllers each, one image per controller, the LAN device of a group last,
// status lines to the right rows through a window-thread hand-over, stop and
// join.
#include "KvControllerBootCntrThreads.h"
#include "SimFirmwareNotes.h"
#include "SimLan.h"
#include "core/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace workers_flash_test {

using kvtest::SimLan;
using namespace std::chrono_literals;

namespace {

// A stand-in for the window thread: runs handed-over calls one at a time on
// its own thread, the caller waiting until its call has run; after Shutdown
// every call returns at once without running.
class WindowThread {
public:
    // thread_ is declared last, so the loop thread starts only after mu_, cv_, the queue and the
    // three flags have been constructed.
    WindowThread() : thread_([this] { Loop(); }) {}
    // Shutdown runs first, so no caller stays blocked in Synchronize on a queued call that will
    // never run. Only then is quit_ raised and the loop thread joined; a call that is already
    // running is allowed to finish.
    ~WindowThread() {
        Shutdown();
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    // fn is kept by address, not copied. That works only because the caller stays blocked here
    // until the call has run or been dropped. The same design lets the handed-over call read the
    // worker's locals while the worker waits.
    void Synchronize(const std::function<void()>& fn) {
        std::unique_lock<std::mutex> lk(mu_);
        // After Shutdown every hand-over returns at once without running. The worker then carries
        // on as if its call had run.
        if (shutdown_) return;
        auto call = std::make_shared<Call>();
        call->fn = &fn;
        queue_.push_back(call);
        cv_.notify_all();
        // A call that is already running when Shutdown comes is still waited for, because the loop
        // is using its fn pointer. A call still in the queue was removed by Shutdown and returns
        // at once with done still false.
        cv_.wait(lk, [&] { return call->done || (shutdown_ && !call->running); });
    }
    TSyncProc AsCallback() {
        return [this](const std::function<void()>& fn) { Synchronize(fn); };
    }
    // Shutdown neither stops the loop thread nor can be undone. A running call finishes, queued
    // calls are dropped, and each later Synchronize returns immediately.
    void Shutdown() {
        std::lock_guard<std::mutex> lk(mu_);
        shutdown_ = true;
        queue_.clear();
        cv_.notify_all();
    }
    // A busy window: nothing is run until Resume.
    void Hold() {
        std::lock_guard<std::mutex> lk(mu_);
        held_ = true;
    }
    void Resume() {
        std::lock_guard<std::mutex> lk(mu_);
        held_ = false;
        cv_.notify_all();
    }
    // Counts calls that are queued but not yet taken. A running call has already left the queue,
    // so it is not counted.
    size_t Waiting() {
        std::lock_guard<std::mutex> lk(mu_);
        return queue_.size();
    }
    std::thread::id Id() const { return thread_.get_id(); }

private:
    // One Call is made per hand-over and shared by the waiting caller and the loop. running and
    // done are read and written only under mu_.
    struct Call {
        const std::function<void()>* fn = nullptr;
        bool running = false;
        bool done = false;
    };
    void Loop() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            // The loop wakes on quit_ even while held, so the destructor can end it during a Hold.
            cv_.wait(lk, [&] { return quit_ || (!held_ && !queue_.empty()); });
            if (quit_) return;
            auto call = queue_.front();
            queue_.pop_front();
            call->running = true;
            // The lock is released while fn runs. Other workers can then queue calls, and
            // Shutdown, Hold and Waiting do not block behind a long call.
            lk.unlock();
            (*call->fn)();
            lk.lock();
            call->running = false;
            call->done = true;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Call>> queue_;
    bool shutdown_ = false, held_ = false, quit_ = false;
    std::thread thread_;
};

// What the window's log callback saw, per grid row ("ip&bus").
struct Grid {
    // mu guards every field below. The callback takes it for each line, and the tests take it
    // before reading results.
    std::mutex mu;
    // Keyed "ip&bus". Each vector holds that row's statuses in arrival order.
    std::map<std::string, std::vector<std::string>> rows;
    // Lines that do not start with '&', such as the message for a rejected entry.
    std::vector<std::string> plain;
    // Only the three final texts below are recorded here. Reader statuses carry a prefix, so they
    // never match.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> finals; // row, time of final status
    // One entry per row, taken at its first status, in the order rows first appeared.
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> firsts; // row, first status
    bool offThread = false;
    // Must be set before any worker starts, as StartAll does. A default id matches no thread, so
    // every line would set offThread.
    std::thread::id window;
    // Runs on the caller's thread with mu held, so it must not lock mu itself. When called through
    // a hand-over, the worker is still blocked in Synchronize while it runs.
    std::function<void(const std::string&)> onLine;

    TLogProc Callback() {
        return [this](const std::string& s) {
            std::lock_guard<std::mutex> lk(mu);
            if (std::this_thread::get_id() != window) offThread = true;
            if (s.rfind("&", 0) == 0) {
                const size_t a = s.find('&', 1), b = s.find('&', a + 1);
                const std::string row = s.substr(1, a - 1) + "&" + s.substr(a + 1, b - a - 1);
                const std::string status = s.substr(b + 1);
                auto& r = rows[row];
                if (r.empty()) firsts.emplace_back(row, std::chrono::steady_clock::now());
                r.push_back(status);
                if (status == "Завершено" || status == "Завершено c ошибкой" || status == "Операция прервана")
                    finals.emplace_back(row, std::chrono::steady_clock::now());
            } else {
                plain.push_back(s);
            }
            // onLine is called after the line has been recorded, still under mu.
            if (onLine) onLine(s);
        };
    }
};

// The fixed seed makes the same seed give the same bytes. The file is imageSize + 4 bytes, and the
// tests expect controllers to receive only the bytes after the first four.
TKvBytes FwFile(size_t imageSize, unsigned seed = 3) {
    std::mt19937 rng(seed);
    TKvBytes f(imageSize + 4);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    return f;
}

// Builds one converter's sim configuration with one controller per bus. Each serial ends in the
// bus number as two hex digits, so bus 10 gives "...-0A".
nlohmann::json Converter(std::vector<int> buses) {
    nlohmann::json cs = nlohmann::json::array();
    for (int b : buses) {
        char serial[32];
        std::snprintf(serial, sizeof serial, "00-03-FF-00-01-%02X", b);
        cs.push_back({{"serial", serial}, {"bus", b}});
    }
    return {{"controllers", cs}};
}

class Workers : public ::testing::Test {
protected:
    // Timings are shortened so that waits and pauses end quickly. saved_ keeps the real ones for
    // TearDown and for tests that restore them.
    void SetUp() override {
        KV_REQUIRE_TEST_LAN();
        saved_ = BootTiming();
        BootTiming().FwFrameTimeOutMs = 500;
        BootTiming().FwBlockEndTimeOutMs = 500;
        BootTiming().WorkerLanDevPauseMs = 50;
        BootTiming().WorkerStopPauseMs = 50;
        BootTiming().RdrChannelPauseMs = 0;
        BootTiming().RdrIdClosePauseMs = 0;
        // StopAll is process-wide, so it is lowered here to keep a stop from an earlier test out
        // of this one.
        StopAll = false;
    }
    void TearDown() override {
        BootTiming() = saved_;
        StopAll = false;
    }
    // Each list gets its own worker. All workers share the image, grid, window and token. Each is
    // started as soon as it is made, so earlier workers may already be logging while later ones
    // are created.
    std::vector<std::unique_ptr<TBootCntr>> StartAll(const std::vector<std::vector<std::string>>& lists,
                                                     const TKvBytes& image, WindowThread& win, Grid& grid,
                                                     const TStopToken& token) {
        // Set before the first Start, so even the first line is checked against the window thread.
        grid.window = win.Id();
        std::vector<std::unique_ptr<TBootCntr>> ws;
        for (const auto& l : lists) {
            auto w = std::make_unique<TBootCntr>(l);
            // The image is passed by pointer; ImageCopiedAtStart expects each worker to copy it
            // when it starts.
            w->MemStream(&image);
            w->logPrc(grid.Callback());
            w->Synchronizer(win.AsCallback());
            w->StopToken(token);
            w->Start();
            ws.push_back(std::move(w));
        }
        return ws;
    }
    // Waits on each worker in turn, so it returns only after every worker has ended.
    static void JoinAll(std::vector<std::unique_ptr<TBootCntr>>& ws) {
        for (auto& w : ws) w->WaitFor();
    }
    TBootTiming saved_;
};

constexpr int kLans = 4;
const std::vector<int> kBuses = {1, 2, 3}; // bus 1 is the LAN device of its converter

// --- cutting a flash into per-worker lists (no network) -----------------------

TEST(BootLists, WorkedExample) {
    const auto lists = SplitBootLists({"10.0.0.7=1", "10.0.0.5=3", "10.0.0.6=2", "10.0.0.5=1"},
                                      {"10.0.0.5=1", "10.0.0.7=1"}, 2);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], (std::vector<std::string>{"+10.0.0.5=1", "10.0.0.5=3", "10.0.0.6=2"}));
    EXPECT_EQ(lists[1], (std::vector<std::string>{"+10.0.0.7=1"}));
}

TEST(BootLists, WorkerCounts) {
    struct Case {
        int groups, perGroup, setting;
        std::vector<size_t> groupsPerList;
    };
    // The cases fit groups per list = ceil(groups / setting), with setting 0 acting as 1. For
    // example, 5 groups at setting 4 give 2 per list, filled 2, 2, 1; 100 groups at setting 30
    // give 4 per list, hence 25 lists.
    const Case cases[] = {{5, 1, 30, {1, 1, 1, 1, 1}}, {3, 2, 1, {3}},     {5, 1, 4, {2, 2, 1}},
                          {4, 3, 3, {2, 2}},           {4, 3, 30, {1, 1, 1, 1}}, {100, 1, 30, std::vector<size_t>(25, 4)},
                          {7, 2, 0, {7}},              {1, 5, 100, {1}}};
    for (const Case& c : cases) {
        std::vector<std::string> all;
        for (int g = 0; g < c.groups; ++g)
            for (int k = 0; k < c.perGroup; ++k) all.push_back("10.1." + std::to_string(g) + ".9=" + std::to_string(k + 1));
        const auto lists = SplitBootLists(all, {}, c.setting);
        ASSERT_EQ(lists.size(), c.groupsPerList.size()) << c.groups << " groups, setting " << c.setting;
        size_t total = 0;
        for (size_t i = 0; i < lists.size(); ++i) {
            std::set<std::string> ips;
            // The address is the text before '='. Counting distinct addresses gives the groups in
            // a list, and the next check confirms no group was split.
            for (const auto& e : lists[i]) ips.insert(e.substr(0, e.find('=')));
            EXPECT_EQ(ips.size(), c.groupsPerList[i]);
            EXPECT_EQ(lists[i].size(), c.groupsPerList[i] * size_t(c.perGroup));
            total += lists[i].size();
        }
        EXPECT_EQ(total, all.size());
    }
    // No entries give no lists, not one empty list.
    EXPECT_TRUE(SplitBootLists({}, {}, 30).empty());
}

// Addresses are compared as addresses: one converter's controllers never
// split across workers, whatever the text looks like; the groups keep the
// text order of their first entries.
TEST(BootLists, GroupsByParsedAddress) {
    const auto lists = SplitBootLists({"10.0.0.5=1", "10.0.0.50=2", "10.0.0.05=3", "10.0.0.6=4", " 10.0.0.6=5"},
                                      {"10.0.0.5=1"}, 30);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0], (std::vector<std::string>{" 10.0.0.6=5", "10.0.0.6=4"}));
    EXPECT_EQ(lists[1], (std::vector<std::string>{"10.0.0.05=3", "+10.0.0.5=1"}));
    EXPECT_EQ(lists[2], (std::vector<std::string>{"10.0.0.50=2"}));
    EXPECT_TRUE(SameDeviceIp("10.0.0.5", "10.0.0.05"));
    EXPECT_TRUE(SameDeviceIp("10.0.0.5", " 10.0.0.5"));
    EXPECT_FALSE(SameDeviceIp("10.0.0.5", "10.0.0.50"));
    EXPECT_TRUE(SameDeviceIp("host-a", "HOST-A"));
}

// The lists follow ascending case-insensitive text order, not numeric order.
TEST(BootLists, TextOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> all;
        int setting;
        std::vector<std::vector<std::string>> lists;
    };
    const Case cases[] = {
        {"10.0.0.10 before 10.0.0.9", {"10.0.0.9=1", "10.0.0.10=1"}, 1, {{"10.0.0.10=1", "10.0.0.9=1"}}},
        {"one worker each, in text order", {"10.0.0.9=1", "10.0.0.10=1", "10.0.0.100=2"}, 30,
         {{"10.0.0.10=1"}, {"10.0.0.100=2"}, {"10.0.0.9=1"}}},
        {"bus addresses of one address as texts", {"10.0.0.5=3", "10.0.0.5=12", "10.0.0.5=2"}, 1,
         {{"10.0.0.5=12", "10.0.0.5=2", "10.0.0.5=3"}}},
        {"a shorter address before a longer one with the same start", {"10.0.0.10=3", "10.0.0.1=5"}, 1,
         {{"10.0.0.1=5", "10.0.0.10=3"}}},
        {"letters without regard to case", {"host-b=1", "HOST-A=2", "10.0.0.1=1"}, 1,
         {{"10.0.0.1=1", "HOST-A=2", "host-b=1"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitBootLists(c.all, {}, c.setting), c.lists) << c.name;
}

TEST(BootLists, EntryParsing) {
    TContrListItem it;
    ASSERT_TRUE(ParseContrListEntry("+10.0.0.5=17", it));
    EXPECT_EQ(it.Ip, "10.0.0.5");
    EXPECT_EQ(it.BusAdr, 17);
    EXPECT_TRUE(it.IsLan);
    // The rejected entries include a missing or empty bus, a bus of 256 or -1, a non-numeric bus,
    // and an empty address with or without '+'.
    for (const char* bad : {"10.0.0.5", "10.0.0.5=", "10.0.0.5=256", "10.0.0.5=-1", "10.0.0.5=x", "=4", "+=4"})
        EXPECT_FALSE(ParseContrListEntry(bad, it)) << bad;
}

// --- many converters, several controllers each ----------------------------------

class WorkersFlash : public Workers, public ::testing::WithParamInterface<int> {};

TEST_P(WorkersFlash, EveryControllerOnceLanDeviceLast) {
    // Runs once each for settings 1, 3 and 30 over four converters with buses 1, 2 and 3.
    const int setting = GetParam();
    std::vector<std::unique_ptr<SimLan>> sims;
    std::vector<std::string> all, lan;
    for (int l = 1; l <= kLans; ++l) {
        sims.push_back(std::make_unique<SimLan>(Converter(kBuses), l));
        for (int b : kBuses) {
            const std::string e = SimLan::DevIp(l) + "=" + std::to_string(b);
            all.push_back(e);
            // Only bus 1 goes into the LAN list, so it is the entry that gets the '+'.
            if (b == 1) lan.push_back(e);
        }
    }
    std::reverse(all.begin(), all.end()); // the grid order does not matter
    const auto lists = SplitBootLists(all, lan, setting);
    // There are four groups. Setting 1 puts all in one list; setting 3 gives ceil(4/3) = 2 per
    // list, so two lists; setting 30 gives one group per list, so four.
    const size_t expectedWorkers = setting == 1 ? 1 : setting == 3 ? 2 : 4;
    ASSERT_EQ(lists.size(), expectedWorkers);

    const TKvBytes file = FwFile(2000);
    // The image each controller should receive: the file without its first four bytes.
    const TKvBytes image(file.begin() + 4, file.end());
    WindowThread win;
    Grid grid;
    auto ws = StartAll(lists, file, win, grid, NewStopToken());
    JoinAll(ws);
    for (auto& w : ws) EXPECT_TRUE(w->Finished());

    std::lock_guard<std::mutex> lk(grid.mu);
    EXPECT_FALSE(grid.offThread) << "a line reached the window off its thread";
    // Twelve rows are expected, one per entry. An extra key would mean a line was addressed to a
    // row with no entry.
    EXPECT_EQ(grid.rows.size(), all.size()) << "status lines for rows that do not exist";
    for (int l = 1; l <= kLans; ++l) {
        const SimLan& sim = *sims[size_t(l - 1)];
        SCOPED_TRACE(sim.devIp());
        for (int b : kBuses) {
            const auto images = kvtest::FwImages(sim, b);
            ASSERT_EQ(images.size(), 1u) << "bus " << b;
            EXPECT_TRUE(images[0] == image);
            const auto& row = grid.rows[sim.devIp() + "&" + std::to_string(b)];
            ASSERT_FALSE(row.empty());
            // Each controller's row starts at "0%" and ends with the plain finished status.
            EXPECT_EQ(row.front(), "0%");
            EXPECT_EQ(row.back(), "Завершено");
        }
        EXPECT_TRUE(kvtest::BootViolations(sim).empty());
        // The LAN device's own controller last; one upload (one source port)
        // at a time per converter.
        const auto frames = kvtest::FwFramesSeen(sim);
        // Frames are read in the order the sim saw them. Once bus 1 appears, no other bus may
        // follow.
        bool lanStarted = false;
        std::set<int> doneBuses;
        int bus = -1, port = -1;
        for (const auto& f : frames) {
            if (f.bus == 1) lanStarted = true;
            else EXPECT_FALSE(lanStarted) << "bus " << int(f.bus) << " after the LAN device";
            // A new bus starts a new upload. A bus seen earlier would mean an upload was
            // interleaved with another, and the first frame fixes that upload's source port.
            if (f.bus != bus) {
                EXPECT_EQ(doneBuses.count(f.bus), 0u) << "two uploads at once to one converter";
                if (bus >= 0) doneBuses.insert(bus);
                bus = f.bus;
                port = f.port;
            }
            EXPECT_EQ(f.port, port) << "a second source port during one upload";
        }
        // With three buses each in one unbroken run, two runs are closed and the last stays open,
        // so 2 + 1 = 3.
        EXPECT_EQ(doneBuses.size() + 1, kBuses.size());
    }
}

INSTANTIATE_TEST_SUITE_P(ThreadSettings, WorkersFlash, ::testing::Values(1, 3, 30));

// The order inside one list, with a pause before the LAN device.
TEST_F(Workers, OrderWithinAList) {
    // The 300 ms pause before the LAN device must show between A&7's final status and A&1's first.
    // The check allows 280 ms for timer slack.
    BootTiming().WorkerLanDevPauseMs = 300;
    SimLan a(Converter({1, 3, 7}), 1);
    SimLan b(Converter({2}), 2);
    const std::string A = SimLan::DevIp(1), B = SimLan::DevIp(2);
    WindowThread win;
    Grid grid;
    const TKvBytes file = FwFile(300);
    // The one list holds A's group, with its LAN entry between the others, and then B.
    auto ws = StartAll({{A + "=3", "+" + A + "=1", A + "=7", B + "=2"}}, file, win, grid, NewStopToken());
    JoinAll(ws);
    std::lock_guard<std::mutex> lk(grid.mu);
    std::vector<std::string> order;
    for (const auto& f : grid.finals) order.push_back(f.first);
    // The expected order is A&3, A&7, then A&1 deferred to the end of its group, then B&2.
    EXPECT_EQ(order, (std::vector<std::string>{A + "&3", A + "&7", A + "&1", B + "&2"}));
    ASSERT_EQ(grid.firsts.size(), 4u);
    // firsts[2] is A&1, since first statuses arrive as A&3, A&7, A&1, B&2. finals[1] is A&7.
    EXPECT_GE(grid.firsts[2].second - grid.finals[1].second, 280ms);
    for (const auto& [row, st] : grid.rows) EXPECT_EQ(st.back(), "Завершено") << row;
}

TEST_F(Workers, SingleLanEntryAtOnceAndBadEntrySkipped) {
    // Any pause before the single entry would take 20 s, far past the 10 s bound.
    BootTiming().WorkerLanDevPauseMs = 20000;  // would show in the time taken
    SimLan a(Converter({1, 4}), 1);
    const std::string A = SimLan::DevIp(1);
    {
        WindowThread win;
        Grid grid;
        const TKvBytes file = FwFile(100);
        const auto t0 = std::chrono::steady_clock::now();
        auto ws = StartAll({{"+" + A + "=1"}}, file, win, grid, NewStopToken());
        JoinAll(ws);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "no pause before a single LAN entry";
        EXPECT_EQ(kvtest::FwImages(a, 1).size(), 1u);
    }
    {
        BootTiming().WorkerLanDevPauseMs = 50;
        WindowThread win;
        Grid grid;
        const TKvBytes file = FwFile(100);
        // "A=x" fails to parse and is reported as a plain line. The worker still goes on to write
        // bus 4.
        auto ws = StartAll({{A + "=x", A + "=4"}}, file, win, grid, NewStopToken());
        JoinAll(ws);
        std::lock_guard<std::mutex> lk(grid.mu);
        EXPECT_NE(std::find(grid.plain.begin(), grid.plain.end(), "! Неверная запись контроллера: " + A + "=x"),
                  grid.plain.end());
        EXPECT_EQ(kvtest::FwImages(a, 4).size(), 1u);
    }
}

// Each worker copies the image when it starts: what the window loads later
// changes nothing that is being sent.
TEST_F(Workers, ImageCopiedAtStart) {
    SimLan a(Converter({2}), 1);
    WindowThread win;
    Grid grid;
    TKvBytes file = FwFile(3000);
    const TKvBytes image(file.begin() + 4, file.end());
    auto ws = StartAll({{SimLan::DevIp(1) + "=2"}}, file, win, grid, NewStopToken());
    // The caller's file is overwritten and shrunk while the worker runs. The sim must still
    // receive the original bytes after the first four.
    std::fill(file.begin(), file.end(), 0xEE);
    file.resize(10);
    file.shrink_to_fit();
    JoinAll(ws);
    const auto images = kvtest::FwImages(a, 2);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0] == image);
}

// The stop button: every worker of the flash stops, those that start after it
// too, and no worker of that flash lowers the stop again.
TEST_F(Workers, StopReachesEveryWorkerOfTheFlash) {
    std::vector<std::unique_ptr<SimLan>> sims;
    std::vector<std::string> all;
    for (int l = 1; l <= kLans; ++l) {
        // Four converters with buses 2 and 3 and no LAN entries. At setting 30 each becomes its
        // own list.
        sims.push_back(std::make_unique<SimLan>(Converter({2, 3}), l));
        for (int b : {2, 3}) all.push_back(SimLan::DevIp(l) + "=" + std::to_string(b));
    }
    const auto lists = SplitBootLists(all, {}, 30);
    ASSERT_EQ(lists.size(), 4u);
    // A large image, so that no upload is likely to finish before three rows reach 10%.
    const TKvBytes file = FwFile(150000);
    WindowThread win;
    Grid grid;
    const TStopToken token = NewStopToken();
    std::atomic<bool> pressed{false};
    std::set<std::string> going;
    // going is touched only here, on the window thread under grid.mu, so it needs no lock of its
    // own. pressed is atomic because the test thread polls it.
    grid.onLine = [&](const std::string& s) { // runs on the window thread
        if (pressed || !s.ends_with("&10%")) return;
        // Removes the trailing "&10%", leaving "&ip&bus", so a row is counted once however often
        // it reports 10%.
        going.insert(s.substr(0, s.size() - 4));
        if (going.size() == 3) {
            pressed = true;
            token->store(true); // the stop button: the flash's token and StopAll
            StopAll = true;
        }
    };
    // Three workers now, the fourth after the stop was pressed.
    std::vector<std::vector<std::string>> first(lists.begin(), lists.begin() + 3);
    auto ws = StartAll(first, file, win, grid, token);
    // Polls for up to 6000 × 10 ms = 60 s.
    for (int i = 0; i < 6000 && !pressed; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(pressed);
    // The fourth worker shares the raised token and is expected to send nothing at all.
    auto late = StartAll({lists[3]}, file, win, grid, token);
    JoinAll(ws);
    JoinAll(late);
    EXPECT_TRUE(StopAll) << "a worker of the stopped flash lowered the stop";
    std::lock_guard<std::mutex> lk(grid.mu);
    int stopped = 0;
    for (const auto& [row, st] : grid.rows) {
        EXPECT_NE(st.back(), "Завершено") << row;
        stopped += st.back() == "Операция прервана";
    }
    // Each of the first three workers was writing bus 2 when the stop came, so three rows end
    // aborted. No bus 3 anywhere gets an image.
    EXPECT_EQ(stopped, 3); // the three uploads that were running
    for (int b : {2, 3}) EXPECT_TRUE(kvtest::FwImages(*sims[3], b).empty());
    EXPECT_TRUE(kvtest::FwFramesSeen(*sims[3]).empty());
    for (const auto& s : sims) EXPECT_TRUE(kvtest::FwImages(*s, 3).empty());
}

// A new flash (its own token) lowers a stop of an earlier one, as every
// operation does when it starts.
TEST_F(Workers, NewFlashLowersStop) {
    SimLan a(Converter({2}), 1);
    // A stop left by an earlier flash; the fresh token of this flash is expected to lower it.
    StopAll = true;
    WindowThread win;
    Grid grid;
    const TKvBytes file = FwFile(100);
    auto ws = StartAll({{SimLan::DevIp(1) + "=2"}}, file, win, grid, NewStopToken());
    JoinAll(ws);
    EXPECT_EQ(kvtest::FwImages(a, 2).size(), 1u);
}

// Closing the window: a worker blocked in a hand-over to a busy window ends
// and joins once the hand-over is shut down; nothing reaches the window after.
TEST_F(Workers, TerminateAndJoinWhileHandOverBlocks) {
    SimLan a(Converter({2, 3}), 1);
    WindowThread win;
    Grid grid;
    // With the window held, the worker's first hand-over stays queued and the worker blocks in
    // Synchronize.
    win.Hold();
    const TKvBytes file = FwFile(20000);
    auto ws = StartAll({{SimLan::DevIp(1) + "=2", SimLan::DevIp(1) + "=3"}}, file, win, grid, NewStopToken());
    for (int i = 0; i < 6000 && win.Waiting() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Exactly one queued call: one worker, blocked on its first line.
    ASSERT_EQ(win.Waiting(), 1u); // the worker waits for the window
    const auto t0 = std::chrono::steady_clock::now();
    // Shutdown drops the queued call and frees the worker, and Terminate then ends it. Resume
    // afterwards shows that nothing ran, so no row was ever logged.
    win.Shutdown();
    ws[0]->Terminate();
    ws[0]->WaitFor();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the worker ends promptly";
    EXPECT_TRUE(ws[0]->Finished());
    win.Resume();
    std::lock_guard<std::mutex> lk(grid.mu);
    EXPECT_TRUE(grid.rows.empty());
    EXPECT_TRUE(kvtest::FwImages(a, 2).empty());
    // A worker that ends promptly sends only a bounded number of frames after being freed.
    EXPECT_TRUE(kvtest::FwFramesSeen(a).size() < 200u);
}

// The destructor of a running worker terminates and joins it.
TEST_F(Workers, DestroyingARunningWorkerJoinsIt) {
    // Every CAN answer a little late: the image cannot be written whole
    // before the worker is destroyed, however long the test waits to get there.
    nlohmann::json slow = Converter({2});
    // Every CAN answer from the sim is delayed by 20 ms.
    slow["can"] = {{"delay_ms", 20}};
    SimLan a(slow, 1);
    WindowThread win;
    Grid grid;
    const TKvBytes file = FwFile(100000);
    auto ws = StartAll({{SimLan::DevIp(1) + "=2"}}, file, win, grid, NewStopToken());
    // Waits until the upload has begun, so the worker is destroyed mid-upload.
    for (int i = 0; i < 6000 && kvtest::FwFramesSeen(a).empty(); ++i) std::this_thread::sleep_for(10ms);
    const auto t0 = std::chrono::steady_clock::now();
    // Destroying each worker must terminate and join it. The row must still get the aborted
    // status, so the final line reaches the window before the join ends.
    ws.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the worker ends promptly";
    std::lock_guard<std::mutex> lk(grid.mu);
    const auto& row = grid.rows[SimLan::DevIp(1) + "&2"];
    ASSERT_FALSE(row.empty());
    EXPECT_EQ(row.back(), "Операция прервана");
}

// A stop honoured at the end of a group: the deferred LAN device of that
// group is not written, nor anything after it.
TEST_F(Workers, NoDeferredLanDeviceAfterAStop) {
    struct Case {
        const char* name;
        bool withNextGroup;
    };
    const Case cases[] = {{"the group is followed by another", true}, {"the group ends the list", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAll = false;
        SimLan a(Converter({1, 3}), 1);
        SimLan b(Converter({2}), 2);
        const std::string A = SimLan::DevIp(1), B = SimLan::DevIp(2);
        // The LAN entry comes first in the list but is deferred, so A=3 is written before it.
        std::vector<std::string> list = {"+" + A + "=1", A + "=3"};
        if (c.withNextGroup) list.push_back(B + "=2");
        WindowThread win;
        Grid grid;
        const TStopToken token = NewStopToken();
        // The worker is blocked in Synchronize while this runs, so the stop is raised before it
        // takes its next step. That makes the check that A&1 is never begun deterministic.
        grid.onLine = [&](const std::string& s) {
            if (s == "&" + A + "&3&Завершено") {
                token->store(true);
                StopAll = true;
            }
        };
        const TKvBytes file = FwFile(300);
        auto ws = StartAll({list}, file, win, grid, token);
        JoinAll(ws);
        EXPECT_EQ(kvtest::FwImages(a, 3).size(), 1u);
        EXPECT_TRUE(kvtest::FwImages(a, 1).empty());
        EXPECT_TRUE(kvtest::FwFramesSeen(b).empty());
        std::lock_guard<std::mutex> lk(grid.mu);
        EXPECT_EQ(grid.rows.count(A + "&1"), 0u) << "the deferred LAN device was begun after the stop";
    }
    StopAll = false;
}

// A stop during a reader flash ends the channel loop at once: no pause, no
// identity query, no further channel; closing the window (termination) cuts
// the reader's waits short as well. Real reader timings.
TEST_F(Workers, ReaderFlashStopsWithinTwoSeconds) {
    // Restores the real reader timings. Only the stop pause stays short.
    BootTiming() = saved_;
    BootTiming().WorkerStopPauseMs = 50;
    struct Case {
        const char* name;
        bool close; // the window goes away: hand-over shut down, worker terminated
        bool silentReaders; // channels 1 and 2 have no reader: every query waits in vain
    };
    const Case cases[] = {
        {"stop button", false, false},
        {"closing the window", true, false},
        {"closing the window, readers that do not answer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StopAll = false;
        nlohmann::json sc = Converter({1});
        // The channel 0 reader always answers. Channels 1 and 2 answer only in the first two
        // cases.
        sc["readers"] = {{{"channel", 0}, {"identity", 0x0A010203}}};
        if (!c.silentReaders) {
            sc["readers"].push_back({{"channel", 1}, {"identity", 0x0A010203}});
            sc["readers"].push_back({{"channel", 2}, {"identity", 0x0A010203}});
        }
        SimLan a(sc, 1);
        const std::string A = SimLan::DevIp(1);
        WindowThread win;
        Grid grid;
        grid.window = win.Id();
        const TStopToken token = NewStopToken();
        std::atomic<bool> going{false};
        std::atomic<std::chrono::steady_clock::time_point> pressedAt{};
        grid.onLine = [&](const std::string& s) { // the window thread
            // The stop is raised on channel 0's 10% line. The expected statuses put "_" and the
            // channel number before the text, so "_010%" is channel 0 at 10%.
            if (going || s != "&" + A + "&1&_010%") return;
            pressedAt = std::chrono::steady_clock::now();
            token->store(true); // the stop button: the flash's token and StopAll
            StopAll = true;
            going = true;
        };
        TKvBytes file(3200);
        for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 13);
        TBootCntr w({"+" + A + "=1"});
        w.MemStream(&file);
        w.logPrc(grid.Callback());
        w.Synchronizer(win.AsCallback());
        w.StopToken(token);
        w.ConQual(5);
        w.RbChan0(true);
        w.RbChan1(true);
        w.RbChan2(true);
        w.Start();
        for (int i = 0; i < 6000 && !going; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(going);
        const auto t0 = pressedAt.load();
        // Frames starting with 0x0F are the ones the failure messages call identity queries. They
        // are counted at the moment of the stop.
        const auto identityBefore = [&] {
            size_t n = 0;
            for (const auto& f : kvtest::RdrFramesSeen(a)) n += !f.frame.empty() && f.frame[0] == 0x0F;
            return n;
        }();
        // In the closing cases, the hand-over is shut down before Terminate, so the worker is not
        // left blocked on the window.
        if (c.close) {
            win.Shutdown();
            w.Terminate();
        }
        w.WaitFor();
        // The time is measured from the stop on the window thread to the end of the join.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        size_t identity = 0;
        for (const auto& f : kvtest::RdrFramesSeen(a)) {
            EXPECT_EQ(f.channel, 0) << "a further channel after the stop";
            identity += !f.frame.empty() && f.frame[0] == 0x0F;
        }
        EXPECT_EQ(identity, identityBefore) << "identity query after the stop";
        // No identity query may have been sent at all, before or after the stop.
        EXPECT_EQ(identity, 0u);
        // Rows are checked only for the stop button. After Shutdown, lines no longer reach the
        // grid.
        if (!c.close) {
            std::lock_guard<std::mutex> lk(grid.mu);
            const auto& row = grid.rows[A + "&1"];
            // Every chosen channel, including ones never reached, is expected to report its own
            // aborted status.
            for (const char* st : {"_0Операция прервана", "_1Операция прервана", "_2Операция прервана"})
                EXPECT_NE(std::find(row.begin(), row.end(), st), row.end()) << st;
        }
    }
    StopAll = false;
}

// Workers run one step above normal priority where the system allows it
// (the tests run as root, where it is allowed).
TEST_F(Workers, PriorityOneStepAboveNormal) {
    SimLan a(Converter({2}), 1);
    // getpriority can legitimately return -1, so errno is cleared first and checked afterwards to
    // detect failure.
    errno = 0;
    // Reads the niceness of this thread by its kernel thread id, not of the whole process.
    const int normal = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
    ASSERT_EQ(errno, 0);
    std::mutex mu;
    std::vector<int> seen;
    const TKvBytes file = FwFile(100);
    TBootCntr w({SimLan::DevIp(1) + "=2"});
    w.MemStream(&file);
    w.logPrc([&](const std::string&) { // no hand-over: runs on the worker's thread
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))));
    });
    w.Start();
    w.WaitFor();
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_FALSE(seen.empty());
    // A lower niceness means a higher priority. Each line must come from a thread at exactly one
    // step above the test thread.
    for (int p : seen) EXPECT_EQ(p, normal - 1);
}

// Reader firmware through the workers: LAN devices, the chosen channels.
TEST_F(Workers, ReaderFirmwareOnChosenChannels) {
    nlohmann::json sc = Converter({1});
    // Two readers, but only channel 1 is chosen below.
    sc["readers"] = {{{"channel", 0}, {"identity", 0x0A010203}}, {{"channel", 1}, {"identity", 0x0A010203}}};
    SimLan a(sc, 1);
    WindowThread win;
    Grid grid;
    grid.window = win.Id();
    TKvBytes file(100);
    // The reader image is the whole file, with no four bytes skipped as for controllers.
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 7);
    TBootCntr w({"+" + SimLan::DevIp(1) + "=1"});
    w.MemStream(&file);
    w.logPrc(grid.Callback());
    w.Synchronizer(win.AsCallback());
    w.ConQual(5);
    // Only channel 1 is enabled, so channel 0 must receive nothing.
    w.RbChan1(true);
    w.Start();
    w.WaitFor();
    EXPECT_TRUE(kvtest::FwFramesSeen(a).empty()); // no controller firmware
    EXPECT_TRUE(kvtest::RdrImages(a, 0).empty());
    const auto images = kvtest::RdrImages(a, 1);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_TRUE(images[0] == file); // the reader image is sent whole
    std::lock_guard<std::mutex> lk(grid.mu);
    const auto& row = grid.rows[SimLan::DevIp(1) + "&1"];
    ASSERT_GE(row.size(), 3u);
    // Reader rows use the LAN device's row. The channel prefix "_1" is on every status, from the
    // first to the last text after the finished status.
    EXPECT_EQ(row.front(), "_1BOOT");
    EXPECT_NE(std::find(row.begin(), row.end(), "_1Завершено"), row.end());
    EXPECT_EQ(row.back(), "_1T64-EHT | fw:2.3");
}

// The real firmware timings (tests shorten them elsewhere).
TEST(FirmwareTiming, RealValues) {
    // A default-constructed TBootTiming is checked, not BootTiming(), so fixture changes elsewhere
    // do not affect these values.
    const TBootTiming t;
    EXPECT_EQ(t.FwFrameTimeOutMs, 5000);
    EXPECT_EQ(t.FwBlockEndTimeOutMs, 10000);
    EXPECT_EQ(t.RdrPauseUnitMs, 10);
    EXPECT_EQ(t.RdrAnswerMs, 2000);
    EXPECT_EQ(t.RdrIdAnswerMs, 1500);
    EXPECT_EQ(t.RdrIdClosePauseMs, 200);
    EXPECT_EQ(t.RdrRetryPauseMs, 500);
    EXPECT_EQ(t.RdrModePauseMs, 1000);
    EXPECT_EQ(t.RdrResumePauseMs, 50);
    EXPECT_EQ(t.RdrChannelPauseMs, 1000);
    EXPECT_EQ(t.WorkerStopPauseMs, 2000);
    EXPECT_EQ(t.WorkerLanDevPauseMs, 1000);
}

} // namespace

} // namespace workers_flash_test
