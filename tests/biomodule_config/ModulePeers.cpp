/*
 * Provides the peers that the module tests talk to. One is a real sshd whose sessions all go to a
 * recording dispatcher script. The other is a Python HTTPS stub that answers from a scenario file
 * and records each request. Both peers keep their state in a TempDir: the test side rewrites
 * scenario.json whole, the peer appends records, and Events, Commands and Requests read those
 * records back and decode them. Host keys and certificates are made lazily, once per run, in a
 * shared folder under a mutex. EnterPrivateNetwork must run before any peer starts, so that ports
 * 22 and 443 on 127.0.x.y belong to the tests alone.
 */
#include "ModulePeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KV_STUBS_DIR
#error KV_STUBS_DIR must name tests/stubs
#endif

namespace fs = std::filesystem;

namespace kvtest {

namespace {

// Returns the raw std::system status, and callers treat any nonzero value as failure. The command
// goes through the shell, so paths in it must not need quoting; the mkdtemp and TempDir paths used
// here contain no spaces.
int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Decodes pairs of hex digits, for example "4142" to "AB". A trailing odd digit is dropped, and a
// pair that std::stoi cannot read throws std::invalid_argument. An empty string gives an empty
// result.
std::string Hex2Bytes(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Folder of the keys and certificates made once per run, removed at exit.
struct RunDirHolder {
    // Absolute path that mkdtemp filled in; it is the parent of every hostkeyN and
    // certN.pem/keyN.pem file.
    std::string path;
    RunDirHolder() {
        // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/kvmodule-run-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    // Runs at static destruction after main returns. The error_code overload keeps a failed
    // removal from throwing during exit.
    ~RunDirHolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A function-local static, so the folder is created on first use with thread-safe initialisation.
// It is never created at all when no key or certificate is asked for.
const std::string& RunDir() {
    static RunDirHolder holder;
    return holder.path;
}

// Serialises the check-then-generate steps in TestHostKeyPath and TestCertificate, so two threads
// cannot both see a missing file and run the generator on the same path.
std::mutex g_keyMutex;

} // namespace

bool EnterPrivateNetwork(std::string* why) {
    // Both unshare(CLONE_NEWNET) and the interface ioctl need root. Without it the caller is told
    // why, and the fixtures skip their tests.
    if (::geteuid() != 0) {
        if (why) *why = "needs root for a private network namespace and the test sshd";
        return false;
    }
    // From here the process has a fresh network namespace in which loopback exists but is down, so
    // no 127.x address answers until the next steps raise it.
    if (::unshare(CLONE_NEWNET) != 0) {
        if (why) *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // A datagram socket serves only as a handle for the interface ioctls and is closed on every
    // path below.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that adding UP and RUNNING keeps any flags loopback
    // already has.
    bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (s >= 0) ::close(s);
    if (!ok) {
        if (why) *why = "cannot bring loopback up in the private namespace";
        return false;
    }
    return true;
}

// The socket is never accepted from, so the kernel completes TCP handshakes into the backlog of 4
// and the peer waits for bytes that never come. That is how a TLS handshake is made to hang. On
// any failure the socket is closed and -1 returned.
int ListenSilently(const std::string& address, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (s < 0 || ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(s, 4) != 0) {
        if (s >= 0) ::close(s);
        return -1;
    }
    return s;
}

std::string NextModuleAddress() {
    static std::atomic<int> next{2};
    int n = next++;
    return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

// Only kDsaHostKey selects a DSA key; every other value gets a 2048-bit RSA key in its own file.
// The key is made once, with an empty passphrase, and reused by later calls. It throws if
// ssh-keygen fails.
std::string TestHostKeyPath(int which) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    std::string path = RunDir() + "/hostkey" + std::to_string(which);
    if (!fs::exists(path)) {
        const std::string type = which == kDsaHostKey ? "-t dsa" : "-t rsa -b 2048";
        if (Run("ssh-keygen -q " + type + " -N '' -C test -f " + path + " >/dev/null 2>&1") != 0)
            throw std::runtime_error("ssh-keygen failed");
    }
    return path;
}

// Only the certificate file is checked for existence, because openssl writes the key and
// certificate in one command. The certificate is valid for two days with a fixed CN, so numbers 0
// and 1 differ only in their key material.
std::pair<std::string, std::string> TestCertificate(int which) {
    std::lock_guard<std::mutex> lock(g_keyMutex);
    std::string cert = RunDir() + "/cert" + std::to_string(which) + ".pem";
    std::string key = RunDir() + "/key" + std::to_string(which) + ".pem";
    if (!fs::exists(cert)) {
        if (Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=t64-module -keyout " + key +
                " -out " + cert + " >/dev/null 2>&1") != 0)
            throw std::runtime_error("openssl req failed");
    }
    return {cert, key};
}

// --- sshd ------------------------------------------------------------------

ModuleSshd::ModuleSshd(std::string address, std::string rootPassword, int hostKey)
    : address_(std::move(address)), password_(std::move(rootPassword)), hostKey_(hostKey),
      scenario_({{"commands", nlohmann::json::object()}, {"default", {{"out", ""}, {"exit", 0}}}}) {
    // Builds the tree that Start later mounts: boot and network become /boot and /etc/network, and
    // ovl holds the tmpfs for the /etc overlay. An empty record.txt makes Events return nothing
    // before the first session.
    const std::string& d = dir_.path();
    fs::create_directories(d + "/boot");
    fs::create_directories(d + "/network");
    fs::create_directories(d + "/ovl");
    WriteFile(d + "/network/interfaces", "auto lo\niface lo inet loopback\n# the test copy\n");
    WriteFile(d + "/boot/armbianEnv.txt", "verbosity=1\noverlay_prefix=rockchip\n");
    WriteFile(d + "/record.txt", "");
    // Writes the default scenario, with no per-command answers and an empty output with exit 0, so
    // the dispatcher has a file to read even if the test never calls Answer.
    SetScenario(scenario_);
}

ModuleSshd::~ModuleSshd() { Stop(); }

// Writes to a temporary name and renames it over scenario.json. rename replaces the file in one
// step, so a reader sees either the old scenario or the new one, never a partial write.
void ModuleSshd::SetScenario(const nlohmann::json& scenario) {
    scenario_ = scenario;
    std::string tmp = dir_.path() + "/scenario.json.tmp";
    WriteFile(tmp, scenario_.dump());
    fs::rename(tmp, dir_.path() + "/scenario.json");
}

// Replaces any earlier answer for the same command string and rewrites the whole scenario file.
// drop and sleep are passed through to the dispatcher unchanged.
void ModuleSshd::Answer(const std::string& command, const std::string& out, int exitCode, bool drop,
                        double sleepSec) {
    scenario_["commands"][command] = {{"out", out}, {"exit", exitCode}, {"drop", drop}, {"sleep", sleepSec}};
    SetScenario(scenario_);
}

// Must be called once per object, after readOnlyNetwork is set, because the mount script is built
// from that flag here.
void ModuleSshd::Start() {
    const std::string& d = dir_.path();
    // Root's password as the module knows it: a test shadow with only the
    // accounts sshd looks up.
    std::string hash;
    {
        // openssl passwd -6 yields a SHA-512 crypt hash for the shadow line. The password reaches
        // openssl through a file read on stdin, not as an argument, and the file is removed right
        // after.
        std::string cmd = "openssl passwd -6 -stdin";
        std::string in = d + "/pw.in";
        WriteFile(in, password_ + "\n");
        FILE* p = ::popen((cmd + " < " + in).c_str(), "r");
        char buf[256];
        while (p && std::fgets(buf, sizeof buf, p)) hash += buf;
        if (p) ::pclose(p);
        fs::remove(in);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        if (hash.empty()) throw std::runtime_error("openssl passwd failed");
    }
    std::string passwd;
    {
        std::istringstream host(ReadFile("/etc/passwd"));
        std::string line;
        // Puts a root entry with /bin/sh first and keeps every other account from the host's
        // /etc/passwd, so accounts sshd looks up, such as its own, still resolve.
        passwd = "root:x:0:0:root:/root:/bin/sh\n";
        while (std::getline(host, line))
            if (line.rfind("root:", 0) != 0) passwd += line + "\n";
    }
    WriteFile(d + "/passwd", passwd);
    // Root gets the fresh hash; the sshd account gets a locked "*" entry.
    WriteFile(d + "/shadow", "root:" + hash + ":19000:0:99999:7:::\nsshd:*:19000:0:99999:7:::\n");
    ::chmod((d + "/shadow").c_str(), 0600);
    // ForceCommand sends every session, whether exec, shell or sftp request, to the dispatcher
    // with the test folder as its argument, so no command the client sends runs for real. Only
    // password authentication is allowed, and with kDsaHostKey the server offers ssh-dss alone.
    WriteFile(d + "/sshd_config",
              "ListenAddress " + address_ + ":22\n"
              "HostKey " + TestHostKeyPath(hostKey_) + "\n" +
              std::string(hostKey_ == kDsaHostKey ? "HostKeyAlgorithms ssh-dss\n" : "") +
              "PidFile " + d + "/sshd.pid\n"
              "PermitRootLogin yes\n"
              "PasswordAuthentication yes\n"
              "KbdInteractiveAuthentication no\n"
              "PubkeyAuthentication no\n"
              "AuthorizedKeysFile none\n"
              "UsePAM no\n"
              "StrictModes no\n"
              "UseDNS no\n"
              "PermitEmptyPasswords no\n"
              "MaxSessions 30\n"
              "MaxStartups 30\n"
              "LogLevel INFO\n"
              "Subsystem sftp internal-sftp\n"
              "ForceCommand exec /usr/bin/python3 " KV_STUBS_DIR "/module_ssh_dispatcher.py " + d + "\n");
    // Inside a private mount namespace: /etc gets an overlay whose writes land
    // in a tmpfs, the test passwd/shadow go into it, and the test copies are
    // bound over /boot and /etc/network. The machine's own files stay as they are.
    std::string script =
        "set -e\n"
        "mount -t tmpfs kvmodule " + d + "/ovl\n"
        "mkdir " + d + "/ovl/u " + d + "/ovl/w\n"
        "mount -t overlay kvmodule -o lowerdir=/etc,upperdir=" + d + "/ovl/u,workdir=" + d + "/ovl/w /etc\n"
        "cat " + d + "/passwd > /etc/passwd\n"
        "cat " + d + "/shadow > /etc/shadow\n"
        "mkdir -p /etc/network\n"
        "mount --bind " + d + "/network /etc/network\n" +
        std::string(readOnlyNetwork ? "mount -o remount,bind,ro /etc/network\n" : "") +
        "mount --bind " + d + "/boot /boot\n"
        "mount -t tmpfs kvmodule /run\n"
        "mkdir -m 0755 /run/sshd\n"
        "exec /usr/sbin/sshd -D -e -f " + d + "/sshd_config 2>&1\n";
    // set -e ends the script at the first failing mount, so sshd never starts on a half-built tree
    // and the ready line never appears.
    WriteFile(d + "/start.sh", script);
    ChildProcess::Options o;
    // unshare --mount with private propagation keeps the overlay and bind mounts inside this
    // child, so the host's /etc, /boot and /run see none of them.
    o.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", d + "/start.sh"};
    // The text sshd logs once it has bound its listen address; it goes to stdout because of -e and
    // the 2>&1 in the script.
    o.readyLine = "Server listening on";
    proc_ = std::make_unique<ChildProcess>(o);
    proc_->start();
}

// Appends newly drained output to log_, so each call returns everything logged since Start, not
// just the new part.
std::string ModuleSshd::Log() {
    if (proc_) log_ += proc_->drainOutput();
    return log_;
}

// Drains before stopping and again afterwards, so lines sshd prints while shutting down are also
// kept. It is safe to call twice or without Start; the destructor relies on that.
std::string ModuleSshd::Stop() {
    if (proc_) {
        log_ += proc_->drainOutput();
        proc_->stop(std::chrono::milliseconds(1000));
        log_ += proc_->drainOutput();
    }
    proc_.reset();
    return log_;
}

// Each record line is "<kind> <hex>". A line without a space yields an Event with empty data, and
// lines come back in file order.
std::vector<ModuleSshd::Event> ModuleSshd::Events() const {
    std::vector<Event> out;
    std::istringstream in(ReadFile(dir_.path() + "/record.txt"));
    std::string line;
    while (std::getline(in, line)) {
        auto sp = line.find(' ');
        Event e;
        e.kind = line.substr(0, sp);
        if (sp != std::string::npos) e.data = Hex2Bytes(line.substr(sp + 1));
        out.push_back(e);
    }
    return out;
}

std::vector<std::string> ModuleSshd::Commands() const {
    std::vector<std::string> out;
    for (auto& e : Events())
        if (e.kind == "exec") out.push_back(e.data);
    return out;
}

// Polls the record file every 20 ms and checks once more after the deadline. A timeout of 0
// therefore still makes one check.
bool ModuleSshd::WaitForCommands(size_t count, int timeoutMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Commands().size() >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Commands().size() >= count;
}

std::vector<std::string> ModuleSshd::ShellLines() const {
    std::vector<std::string> out;
    for (auto& e : Events())
        if (e.kind == "line") out.push_back(e.data);
    return out;
}

// Concatenates every "input" event in order, so a test sees the whole byte stream as the client
// sent it.
std::string ModuleSshd::ShellInput() const {
    std::string s;
    for (auto& e : Events())
        if (e.kind == "input") s += e.data;
    return s;
}

// --- REST stub -------------------------------------------------------------

ModuleRestStub::ModuleRestStub(std::string address, int certificate)
    : address_(std::move(address)), certificate_(certificate), scenario_({{"routes", nlohmann::json::object()}}) {
    // An empty record file makes Requests return nothing until the stub logs something.
    WriteFile(dir_ / "record.jsonl", "");
    SetScenario(scenario_);
}

ModuleRestStub::~ModuleRestStub() { Stop(); }

// Same temporary-file-then-rename step as the sshd scenario, so the stub never reads a partial
// JSON file.
void ModuleRestStub::SetScenario(const nlohmann::json& scenario) {
    scenario_ = scenario;
    std::string tmp = dir_ / "scenario.json.tmp";
    WriteFile(tmp, scenario_.dump());
    fs::rename(tmp, dir_ / "scenario.json");
}

void ModuleRestStub::Route(const std::string& methodPath, const nlohmann::json& answers) {
    // A single answer object is wrapped into a one-element array. Arrays are passed through as
    // they are, and the route's earlier answers are replaced.
    scenario_["routes"][methodPath] = answers.is_array() ? answers : nlohmann::json::array({answers});
    SetScenario(scenario_);
}

void ModuleRestStub::Start() {
    // The certificate is fetched before the argv is built. It throws when openssl fails, in which
    // case no process is started.
    auto [cert, key] = TestCertificate(certificate_);
    ChildProcess::Options o;
    o.argv = {"/usr/bin/python3", KV_STUBS_DIR "/module_rest_stub.py", "--addr", address_, "--port", "443",
              "--cert", cert, "--key", key, "--scenario", dir_ / "scenario.json", "--record",
              dir_ / "record.jsonl"};
    // Without tlsVersion no --tls flag is passed and the stub uses its own default.
    if (!tlsVersion.empty()) {
        o.argv.push_back("--tls");
        o.argv.push_back(tlsVersion);
    }
    // The line the stub prints when it is ready to accept.
    o.readyLine = "READY";
    proc_ = std::make_unique<ChildProcess>(o);
    proc_->start();
}

void ModuleRestStub::Stop() {
    if (proc_) proc_->stop(std::chrono::milliseconds(1000));
    proc_.reset();
}

// Compares ASCII-lowercased names and returns the value of the first matching header, or an empty
// string when none matches. HasHeader is what tells an absent header from an empty one.
std::string ModuleRestStub::Request::Header(const std::string& name) const {
    auto lower = [](std::string s) {
        for (auto& c : s) c = char(std::tolower((unsigned char)c));
        return s;
    };
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return std::string();
}

bool ModuleRestStub::Request::HasHeader(const std::string& name) const {
    auto lower = [](std::string s) {
        for (auto& c : s) c = char(std::tolower((unsigned char)c));
        return s;
    };
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return true;
    return false;
}

std::vector<ModuleRestStub::Request> ModuleRestStub::Requests() const {
    std::vector<Request> out;
    std::istringstream in(ReadFile(dir_ / "record.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // Throws on a malformed line; blank lines were skipped above.
        auto j = nlohmann::json::parse(line);
        Request r;
        r.method = j["method"];
        r.path = j["path"];
        r.body = Hex2Bytes(j["body"].get<std::string>());
        // Headers are kept as [name, value] pairs in recorded order, duplicates included, so
        // Header sees the first one sent.
        for (auto& h : j["headers"]) r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
        out.push_back(r);
    }
    return out;
}

} // namespace kvtest
