// fault_bench [--size BYTES] [--pairs N]
// fault_bench --mask [--size BYTES]
//
// A long SOAP fault text against the same text read as a result. The HTTPS
// stub of the server (tests/stubs/soap_stub.py, on 127.0.0.1 with a throw-away
// self-signed certificate) answers GetVariable either with a fault whose
// faultstring is the text (HTTP 500, as the server sends its faults) or with a
// VariableInfo whose Value is the same text. The text is "bad &amp; value %41
// and " repeated (as parsed; the XML writes "&amp;amp;"), by default 16 MiB,
// `--size` bytes otherwise (a K or M suffix counts KiB or MiB). The login and
// the password are the same for both and the password occurs nowhere in the
// text.
//
// Each call runs in a fresh process of this program (fork and exec with
// --child), so that its peak memory (ru_maxrss from wait4) is its own: the
// fault and the result in turns, `--pairs` pairs (default 5). For each kind it
// prints the median time of the GetVariable call itself (steady_clock around
// the call inside the child), the median time of the whole child (fork to
// exit, start-up included) and the median peak RSS; for each pair the ratios
// fault / result of the call time and of the peak, given as median and range.
// A child that only starts up and registers the contract, without a call,
// gives the baseline of the peaks, so that the increments can be compared too.
// The fault child must end with kv::soap::ERemotableException whose text
// starts with the repeated piece, the result child with a Value of exactly the
// size asked; otherwise the bench exits with 1.
//
// With --mask: one kv::soapclient::WithoutPassword(text, password) on the
// parsed text in a fresh process, nothing else: its time and peak, and the
// peak before it (start-up and the text), for the masking's share of a fault.
//
// The parent holds nothing large: a forked child starts with a copy of the
// parent's pages, which would raise its peak.
#include "DAdevovoService.h"
#include "ServerAnswers.h"
#include "ServerTexts.h"
#include "SoapStub.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// One piece of the text as parsed, and as the XML answer writes it.
const std::string kPiece = "bad &amp; value %41 and ";
const std::string kPieceXml = "bad &amp;amp; value %41 and ";
const std::string kLogin = "admin";
const std::string kPassword = "Bench-Pa$$w0rd";
const std::string kVariable = "BenchText";
constexpr std::size_t kDefaultSize = 16u << 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double MiB(long kib) { return kib / 1024.0; }

long PeakKibOfSelf() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// The parsed text of `size` bytes: whole pieces, then the head of one.
std::string ParsedText(std::size_t size) {
    std::string t;
    t.reserve(size);
    for (std::size_t k = 0; k < size / kPiece.size(); ++k) t += kPiece;
    t += kPiece.substr(0, size % kPiece.size());
    return t;
}

// "12345", "512K", "16M": bytes; 0 when it is none of these.
std::size_t ParseSize(const std::string& s) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(s.c_str(), &end, 10);
    if (errno || end == s.c_str()) return 0;
    std::string unit(end);
    if (unit == "K" || unit == "k") n <<= 10;
    else if (unit == "M" || unit == "m") n <<= 20;
    else if (!unit.empty()) return 0;
    return static_cast<std::size_t>(n);
}

// ------------------------------------------------------------ the children

struct ChildArgs {
    std::string kind; // fault, result, baseline, mask
    std::size_t size = kDefaultSize;
    std::string server;
    std::string pins;
};

kv::soapclient::ServerLogin Login(const ChildArgs& a) {
    kv::soapclient::ServerLogin l;
    l.Server = a.server;
    l.Login = kLogin;
    l.Password = kPassword;
    l.PinStorePath = a.pins;
    l.ReceiveTimeout = std::chrono::milliseconds(300000);
    return l;
}

// Runs in the child: one call, one line on stdout for the parent
// ("call_ms <ms> before_kib <KiB> text <bytes>"); 0 when the check holds.
int RunChild(const ChildArgs& a) {
    if (a.kind == "mask") {
        const std::string text = ParsedText(a.size);
        const long before = PeakKibOfSelf();
        auto t0 = Clock::now();
        std::string clean = kv::soapclient::WithoutPassword(text, kPassword);
        const double ms = Ms(Clock::now() - t0);
        std::printf("call_ms %.3f before_kib %ld text %zu\n", ms, before, clean.size());
        if (clean.empty() || clean.find("***") != std::string::npos) {
            std::fprintf(stderr, "mask: the password is nowhere in the text, yet the masked text is %s\n",
                         clean.empty() ? "empty" : "masked");
            return 1;
        }
        return 0;
    }
    kv::soapclient::RegisterServiceContract();
    if (a.kind == "baseline") {
        std::printf("call_ms 0 before_kib %ld text 0\n", PeakKibOfSelf());
        return 0;
    }
    kv::soapclient::ServerFetch fetch(Login(a));
    const long before = PeakKibOfSelf();
    std::string failure;
    std::size_t got = 0;
    double ms = 0;
    auto t0 = Clock::now();
    try {
        const kv::soapclient::VariableInfo2* v = fetch.GetVariable(std::string_view(kVariable));
        ms = Ms(Clock::now() - t0);
        if (a.kind == "fault") {
            failure = "the call returned, no fault";
        } else {
            const std::string_view value = v ? v->Value().Text() : std::string_view();
            got = value.size();
            if (!v) failure = "no VariableInfo";
            else if (value.size() != a.size)
                failure = "a Value of " + std::to_string(value.size()) + " bytes, not " + std::to_string(a.size);
            else if (value.substr(0, kPiece.size()) != kPiece)
                failure = "a Value that starts otherwise: " + std::string(value.substr(0, 60));
        }
    } catch (const kv::soap::ERemotableException& e) {
        ms = Ms(Clock::now() - t0);
        const std::string_view text = e.what();
        got = text.size();
        if (a.kind != "fault") failure = std::string("a fault: ") + std::string(text.substr(0, 200));
        else if (text.substr(0, kPiece.size()) != kPiece)
            failure = "a fault text that starts otherwise: " + std::string(text.substr(0, 60));
    } catch (const std::exception& e) {
        failure = std::string("an error: ") + e.what();
    }
    std::printf("call_ms %.3f before_kib %ld text %zu\n", ms, before, got);
    if (!failure.empty()) {
        std::fprintf(stderr, "%s child: %s\n", a.kind.c_str(), failure.c_str());
        return 1;
    }
    return 0;
}

// ------------------------------------------------------------ the parent

struct Run {
    bool ok = false;
    double callMs = 0;    // the call, inside the child
    double processMs = 0; // fork to exit
    long peakKib = 0;     // ru_maxrss of the child
    long beforeKib = 0;   // the child's peak just before the call
    std::size_t text = 0; // size of the text the call ended with
};

std::string g_self; // this program, for the children

// Interrupted (Ctrl-C or SIGTERM): the running child is ended, and the parent
// stops after it, so that the stub is stopped and the temporary folder goes.
volatile sig_atomic_t g_stop = 0;
volatile pid_t g_child = 0;

void OnStop(int) {
    g_stop = 1;
    if (g_child > 0) ::kill(g_child, SIGTERM);
}

Run RunInChild(const ChildArgs& a) {
    std::vector<std::string> args = {g_self, "--child", a.kind, "--size", std::to_string(a.size)};
    if (!a.server.empty()) args.insert(args.end(), {"--server", a.server, "--pins", a.pins});
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        return {};
    }
    std::fflush(stdout);
    std::fflush(stderr);
    Run r;
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return {};
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    g_child = pid;
    ::close(fds[1]);
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    g_child = 0;
    r.processMs = Ms(Clock::now() - t0);
    r.peakKib = ru.ru_maxrss;
    std::istringstream line(out);
    std::map<std::string, double> v;
    std::string key;
    double value = 0;
    while (line >> key >> value) v[key] = value;
    r.callMs = v["call_ms"];
    r.beforeKib = static_cast<long>(v["before_kib"]);
    r.text = static_cast<std::size_t>(v["text"]);
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && v.count("call_ms") && !g_stop;
    if (g_stop)
        std::fprintf(stderr, "interrupted\n");
    else if (!r.ok)
        std::fprintf(stderr, "the %s child failed (%s %d)\n", a.kind.c_str(),
                     WIFEXITED(status) ? "exit status" : "signal",
                     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    return r;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Spread {
    double median, lo, hi;
};

Spread SpreadOf(const std::vector<double>& v) {
    return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

template <class F>
std::vector<double> Column(const std::vector<Run>& runs, F f) {
    std::vector<double> out;
    for (const Run& r : runs) out.push_back(f(r));
    return out;
}

nlohmann::json AnswerRule(const std::string& before, std::size_t size, const std::string& after, int status) {
    const std::string tail = kvtest::XmlEscaped(kPiece.substr(0, size % kPiece.size()));
    return {{"rules",
             {{{"action", "GetVariable"},
               {"status", status},
               {"body_repeat", {before, kPieceXml, size / kPiece.size(), tail + after}}}}}};
}

// The answer with the text of `size` bytes where `mark` stands in `whole`.
nlohmann::json Answer(const std::string& whole, std::size_t size, int status) {
    const std::string mark = "\x01";
    const std::size_t at = whole.find(mark);
    return AnswerRule(whole.substr(0, at), size, whole.substr(at + mark.size()), status);
}

nlohmann::json FaultAnswer(std::size_t size) { return Answer(kvtest::Fault("\x01"), size, 500); }

nlohmann::json ResultAnswer(std::size_t size) {
    return Answer(kvtest::Result("GetVariable", "<a:Name>" + kVariable + "</a:Name><a:Value>\x01</a:Value>"), size, 200);
}

int MaskAlone(std::size_t size) {
    std::printf("WithoutPassword(text, password) alone, in a fresh process: text of %zu bytes (\"%s\" repeated)\n", size,
                kPiece.c_str());
    ChildArgs a;
    a.kind = "mask";
    a.size = size;
    const Run r = RunInChild(a);
    if (!r.ok) return 1;
    std::printf("  masking call:                          %10.1f ms\n", r.callMs);
    std::printf("  process (fork to exit):                %10.1f ms\n", r.processMs);
    std::printf("  peak RSS before the call (the text in): %9.1f MiB\n", MiB(r.beforeKib));
    std::printf("  peak RSS:                              %10.1f MiB (+%.1f MiB in the call)\n", MiB(r.peakKib),
                MiB(r.peakKib - r.beforeKib));
    std::printf("  (masked text: %zu bytes)\n", r.text);
    return 0;
}

int Compare(std::size_t size, int pairs) {
    kvtest::TempDir dir("fault_bench");
    const kvtest::CertFiles cert = kvtest::MakeSelfSignedCert(dir.path(), "server");
    ChildArgs warm;
    warm.kind = "result";
    warm.size = kPiece.size();
    kvtest::SoapStub stub(cert, ResultAnswer(warm.size));
    warm.server = stub.address();
    warm.pins = dir.file("pins");
    std::printf("GetVariable over HTTPS from the stub on %s: a text of %zu bytes (\"%s\" repeated) as a SOAP fault "
                "and as the Value of the result; %d pairs in turns, each call in a fresh process\n",
                stub.address().c_str(), size, kPiece.c_str(), pairs);
    // A small call first: the certificate is pinned on first contact, so that
    // every measured call finds it pinned.
    if (!RunInChild(warm).ok) return 1;

    ChildArgs fault = warm, result = warm, baseline = warm;
    fault.kind = "fault";
    result.kind = "result";
    baseline.kind = "baseline";
    fault.size = result.size = size;
    std::vector<Run> faults, results, baselines;
    for (int p = 1; p <= pairs; ++p) {
        baselines.push_back(RunInChild(baseline));
        if (!baselines.back().ok) return 1;
        stub.SetScenario(FaultAnswer(size));
        faults.push_back(RunInChild(fault));
        if (!faults.back().ok) return 1;
        stub.SetScenario(ResultAnswer(size));
        results.push_back(RunInChild(result));
        if (!results.back().ok) return 1;
        const Run &f = faults.back(), &r = results.back();
        std::printf("  pair %d/%d: fault %.1f ms, %.1f MiB; result %.1f ms, %.1f MiB; baseline %.1f MiB\n", p, pairs,
                    f.callMs, MiB(f.peakKib), r.callMs, MiB(r.peakKib), MiB(baselines.back().peakKib));
        std::fflush(stdout);
    }

    const double base = Median(Column(baselines, [](const Run& r) { return double(r.peakKib); }));
    auto row = [&](const char* name, const std::vector<Run>& runs) {
        std::printf("  %-8s call %10.1f ms   process %10.1f ms   peak RSS %7.1f MiB (+%.1f MiB over the baseline; "
                    "%.1f MiB before the call)   text %zu bytes\n",
                    name, Median(Column(runs, [](const Run& r) { return r.callMs; })),
                    Median(Column(runs, [](const Run& r) { return r.processMs; })),
                    MiB(static_cast<long>(Median(Column(runs, [](const Run& r) { return double(r.peakKib); })))),
                    MiB(static_cast<long>(Median(Column(runs, [&](const Run& r) { return r.peakKib - base; })))),
                    MiB(static_cast<long>(Median(Column(runs, [](const Run& r) { return double(r.beforeKib); })))),
                    runs.front().text);
    };
    std::printf("medians:\n");
    std::printf("  baseline (start-up and the contract's registration, no call): peak RSS %.1f MiB, process %.1f ms\n",
                MiB(static_cast<long>(base)), Median(Column(baselines, [](const Run& r) { return r.processMs; })));
    row("fault", faults);
    row("result", results);

    std::vector<double> timeRatio, peakRatio, growthRatio;
    for (int p = 0; p < pairs; ++p) {
        const Run &f = faults[static_cast<std::size_t>(p)], &r = results[static_cast<std::size_t>(p)];
        const double b = static_cast<double>(baselines[static_cast<std::size_t>(p)].peakKib);
        timeRatio.push_back(f.callMs / r.callMs);
        peakRatio.push_back(static_cast<double>(f.peakKib) / static_cast<double>(r.peakKib));
        growthRatio.push_back((f.peakKib - b) / std::max(1.0, r.peakKib - b));
    }
    const Spread t = SpreadOf(timeRatio), m = SpreadOf(peakRatio), g = SpreadOf(growthRatio);
    std::printf("fault / result, per pair:\n");
    std::printf("  call time:                     median %6.2f x (%.2f - %.2f x)\n", t.median, t.lo, t.hi);
    std::printf("  peak RSS:                      median %6.2f x (%.2f - %.2f x)\n", m.median, m.lo, m.hi);
    std::printf("  peak RSS over the baseline:    median %6.2f x (%.2f - %.2f x)\n", g.median, g.lo, g.hi);
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: fault_bench [--size BYTES[K|M]] [--pairs N]\n"
                         "       fault_bench --mask [--size BYTES[K|M]]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    ChildArgs child;
    bool isChild = false, mask = false;
    std::size_t size = kDefaultSize;
    int pairs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--mask") {
            mask = true;
        } else if (arg == "--size" && hasValue) {
            size = ParseSize(argv[++i]);
            if (size < kPiece.size()) {
                std::fprintf(stderr, "--size: at least %zu bytes (one piece of the text)\n", kPiece.size());
                return 2;
            }
        } else if (arg == "--pairs" && hasValue) {
            pairs = std::atoi(argv[++i]);
            if (pairs < 1) return Usage();
        } else if (arg == "--child" && hasValue) {
            isChild = true;
            child.kind = argv[++i];
        } else if (arg == "--server" && hasValue) {
            child.server = argv[++i];
        } else if (arg == "--pins" && hasValue) {
            child.pins = argv[++i];
        } else {
            return Usage();
        }
    }
    if (isChild) {
        child.size = size;
        return RunChild(child);
    }
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::perror("readlink /proc/self/exe");
        return 1;
    }
    g_self.assign(self, static_cast<std::size_t>(n));
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    try {
        return mask ? MaskAlone(size) : Compare(size, pairs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fault_bench: %s\n", e.what());
        return 1;
    }
}
