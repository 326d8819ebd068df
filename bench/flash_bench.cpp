// Firmware flash benchmark (run by hand, not a test).
//
// Flashes a 196608-byte image into N simulated controllers, one behind each
// of N simulated converters on loopback (127.0.0.2 ...), with the workers the
// window would start (thread setting 30) and a stand-in window thread that
// takes every log hand-over. For each N it prints the wall time, the frames
// sent per second, and the ratio of the wall time to a bare UDP
// request/acknowledge loop that makes the same round trips to the same
// simulated converters with the same number of threads. It also prints the
// CPU time the window thread spent on the hand-overs, the longest wait of a
// hand-over, and how long a stop takes to end every running upload.
//
//   flash_bench [N ...]        default: 1 30 100
//
// Everything stays on 127.0.0.0/8.
#include "KvControllerBootCntrThreads.h"
#include "SimCore.h"
#include "SimFirmware.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kThreadSetting = 30;
constexpr uint8_t kBus = 1;
constexpr size_t kImage = 196608;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The window thread: runs hand-overs one at a time, the caller waiting.
class WindowThread {
public:
    WindowThread() : thread_([this] { Loop(); }) {}
    ~WindowThread() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Synchronize(const std::function<void()>& fn) {
        auto call = std::make_shared<Call>();
        call->fn = &fn;
        call->posted = Clock::now();
        std::unique_lock<std::mutex> lk(mu_);
        queue_.push_back(call);
        cv_.notify_all();
        cv_.wait(lk, [&] { return call->done; });
    }
    // CPU time of the window thread and hand-over statistics since the last reset.
    struct Stats {
        double cpuMs = 0;
        long calls = 0;
        double maxWaitMs = 0;
    };
    Stats Take() {
        std::unique_lock<std::mutex> lk(mu_);
        takeRequested_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return !takeRequested_; });
        Stats s = stats_;
        stats_ = Stats{};
        return s;
    }

private:
    struct Call {
        const std::function<void()>* fn = nullptr;
        Clock::time_point posted;
        bool done = false;
    };
    void Loop() {
        double cpu0 = ThreadCpuMs();
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return quit_ || takeRequested_ || !queue_.empty(); });
            if (quit_) return;
            if (takeRequested_) {
                const double now = ThreadCpuMs();
                stats_.cpuMs = now - cpu0;
                cpu0 = now;
                takeRequested_ = false;
                cv_.notify_all();
                continue;
            }
            auto call = queue_.front();
            queue_.pop_front();
            lk.unlock();
            const double waited = std::chrono::duration<double, std::milli>(Clock::now() - call->posted).count();
            (*call->fn)();
            lk.lock();
            ++stats_.calls;
            stats_.maxWaitMs = std::max(stats_.maxWaitMs, waited);
            call->done = true;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::shared_ptr<Call>> queue_;
    bool quit_ = false, takeRequested_ = false;
    Stats stats_;
    std::thread thread_;
};

// What the window's log callback does with a line: status lines go to their
// grid row, the rest to the log.
struct Grid {
    std::map<std::string, std::string> rows;
    std::vector<std::string> log;
    Clock::time_point lastStatus;
    void OnBootLog(const std::string& s) {
        if (!s.empty() && s[0] == '&') {
            const size_t a = s.find('&', 1), b = s.find('&', a + 1);
            rows[s.substr(1, b - 1)] = s.substr(b + 1);
            lastStatus = Clock::now();
        } else {
            log.push_back(s);
        }
    }
};

std::string ConverterIp(int i) { return "127.0.0." + std::to_string(2 + i); }

struct Converters {
    std::vector<std::unique_ptr<kvsim::Simulator>> sims;
    explicit Converters(int n) {
        for (int i = 0; i < n; ++i) {
            nlohmann::json sc = {{"bind", ConverterIp(i)},
                                 {"controllers", {{{"serial", "00-03-FF-00-00-01"}, {"bus", kBus}}}}};
            auto s = std::make_unique<kvsim::Simulator>(sc);
            std::string err;
            if (!s->Start(err)) {
                std::fprintf(stderr, "simulator %s: %s\n", ConverterIp(i).c_str(), err.c_str());
                std::exit(1);
            }
            sims.push_back(std::move(s));
        }
    }
    ~Converters() {
        for (auto& s : sims) {
            s->Stop();
            kvsim::SimFirmwareForget(*s);
        }
    }
};

struct FlashResult {
    double wall = 0;
    long frames = 0;
    int ok = 0;
    WindowThread::Stats window;
};

FlashResult Flash(Converters& conv, const TKvBytes& file, WindowThread& win, Grid& grid,
                  std::function<void(const TStopToken&)> during = nullptr) {
    const int n = static_cast<int>(conv.sims.size());
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) all.push_back(ConverterIp(i) + "=" + std::to_string(kBus));
    const auto lists = SplitBootLists(all, {}, kThreadSetting);
    const TStopToken token = NewStopToken();
    win.Take();
    const auto t0 = Clock::now();
    std::vector<std::unique_ptr<TBootCntr>> ws;
    for (const auto& l : lists) {
        auto w = std::make_unique<TBootCntr>(l);
        w->MemStream(&file);
        w->logPrc([&grid](const std::string& s) { grid.OnBootLog(s); });
        w->Synchronizer([&win](const std::function<void()>& fn) { win.Synchronize(fn); });
        w->StopToken(token);
        w->Start();
        ws.push_back(std::move(w));
    }
    if (during) during(token);
    for (auto& w : ws) w->WaitFor();
    FlashResult r;
    r.wall = Seconds(Clock::now() - t0);
    r.window = win.Take();
    const TKvBytes image(file.begin() + 4, file.end());
    for (auto& s : conv.sims) {
        kvsim::SimFirmwareTarget* t = kvsim::SimFirmwareTargetOf(*s, kBus);
        if (!t) continue;
        r.frames += static_cast<long>(t->Commands().size());
        const auto done = t->Completed();
        r.ok += (done.size() == 1 && done[0] == image) ? 1 : 0;
    }
    return r;
}

// The bare loop: per worker list, per converter, a fresh socket that sends
// `trips` 16-byte datagrams to a bus address nobody uses (the converter only
// acknowledges) and waits for each acknowledgement.
double BareLoop(int n, long tripsPerController) {
    std::vector<std::string> all;
    for (int i = 0; i < n; ++i) all.push_back(ConverterIp(i) + "=" + std::to_string(kBus));
    const auto lists = SplitBootLists(all, {}, kThreadSetting);
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (const auto& l : lists) {
        ts.emplace_back([&l, tripsPerController] {
            for (const std::string& e : l) {
                const std::string ip = e.substr(0, e.find('='));
                const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(5001);
                ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
                timeval tv{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                uint8_t d[16] = {};
                d[2] = 1;
                d[3] = 0x80;
                const uint32_t id = (7u << 26) | (200u << 18) | 0x13;
                std::memcpy(d + 4, &id, 4);
                uint16_t seq = 0;
                for (long k = 0; k < tripsPerController; ++k) {
                    seq = static_cast<uint16_t>(seq == 65535 ? 1 : seq + 1);
                    d[0] = static_cast<uint8_t>(seq);
                    d[1] = static_cast<uint8_t>(seq >> 8);
                    d[8] = static_cast<uint8_t>(0 - (200 + 0x13));
                    ::sendto(fd, d, 16, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                    uint8_t ack[64];
                    for (;;) {
                        const ssize_t got = ::recv(fd, ack, sizeof ack, 0);
                        if (got < 0) break; // lost: go on
                        if (got == 4 && (ack[0] | (ack[1] << 8)) == seq) break;
                    }
                }
                ::close(fd);
            }
        });
    }
    for (auto& t : ts) t.join();
    return Seconds(Clock::now() - t0);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> ns;
    for (int i = 1; i < argc; ++i) ns.push_back(std::max(1, std::min(250, std::atoi(argv[i]))));
    if (ns.empty()) ns = {1, 30, 100};

    TKvBytes file(kImage + 4);
    std::mt19937 rng(42);
    for (auto& b : file) b = static_cast<uint8_t>(rng());

    std::printf("image %zu bytes, thread setting %d, %u CPUs\n", kImage, kThreadSetting,
                std::thread::hardware_concurrency());
    std::printf("%5s %8s %10s %12s %10s %7s %6s %14s %12s\n", "N", "workers", "wall s", "frames/s", "bare s",
                "ratio", "ok", "window CPU ms", "max wait ms");
    WindowThread win;
    double oneWall = 0;
    for (int n : ns) {
        Converters conv(n);
        Grid grid;
        const FlashResult r = Flash(conv, file, win, grid);
        const long perController = n > 0 ? r.frames / n : 0;
        const double bare = BareLoop(n, perController);
        std::vector<std::string> all;
        for (int i = 0; i < n; ++i) all.push_back(ConverterIp(i) + "=1");
        const size_t w = SplitBootLists(all, {}, kThreadSetting).size();
        if (n == 1) oneWall = r.wall;
        std::printf("%5d %8zu %10.3f %12.0f %10.3f %7.2f %3d/%-3d %13.1f %12.2f\n", n, w, r.wall, r.frames / r.wall,
                    bare, r.wall / bare, r.ok, n, r.window.cpuMs, r.window.maxWaitMs);
        if (n > 1 && oneWall > 0)
            std::printf("      N=%d: %.2f x the wall time of one controller (%ld hand-overs)\n", n, r.wall / oneWall,
                        r.window.calls);
    }

    // Stop: 100 controllers, the stop pressed 300 ms in; how long until every
    // running upload has reported "Операция прервана".
    {
        const int n = 100;
        Converters conv(n);
        Grid grid;
        Clock::time_point pressed;
        const FlashResult r = Flash(conv, file, win, grid, [&](const TStopToken& token) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            pressed = Clock::now();
            token->store(true);
            StopAll = true;
        });
        int stopped = 0;
        for (const auto& [row, st] : grid.rows) stopped += st == "Операция прервана";
        std::printf("stop after 300 ms of a %d-controller flash: %d uploads stopped, last one %.1f ms after the "
                    "press; workers ended %.3f s after the start (their %d ms stop pause included)\n",
                    n, stopped, std::chrono::duration<double, std::milli>(grid.lastStatus - pressed).count(), r.wall,
                    BootTiming().WorkerStopPauseMs);
        StopAll = false;
    }
    return 0;
}
