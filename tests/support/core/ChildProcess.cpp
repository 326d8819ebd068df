/*
 * Runs a peer process for a test and tears it down. start forks and execs it in its own process
 * group with stdout on a pipe, optionally waits for a ready line, and keeps whatever was read past
 * that line for drainOutput. stop and the destructor signal the whole group and reap the child. A
 * pid_ of -1 means no child needs stopping, and running and stop both set it once the child is
 * reaped. Small helpers follow: a free loopback port, a network-namespace check, environment
 * lookup and the binary's folder.
 */
#include "core/ChildProcess.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kvtest {

ChildProcess::ChildProcess(Options opts) : opts_(std::move(opts)) {}

ChildProcess::~ChildProcess() {
    // A running child gets 500 ms after SIGTERM before SIGKILL. The pipe is closed only after the
    // child is gone.
    if (pid_ > 0) stop(std::chrono::milliseconds(500));
    if (outFd_ >= 0) ::close(outFd_);
}

void ChildProcess::start() {
    if (opts_.argv.empty()) throw std::runtime_error("ChildProcess: empty argv");
    std::vector<std::string> args;
    // With a namespace set, the command becomes `ip netns exec <ns> argv...`, so the real program
    // is the fifth argument.
    if (!opts_.netns.empty()) {
        args = {"ip", "netns", "exec", opts_.netns};
    }
    args.insert(args.end(), opts_.argv.begin(), opts_.argv.end());

    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the exec'd program. The dup2 in the child makes a copy
    // without that flag, so only the child's fd 1 stays open to the pipe.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("ChildProcess: pipe failed");

    // Build argv/envp before fork: the child only execs.
    std::vector<char*> cargv;
    for (auto& a : args) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> envStore;
    // Inherited variables whose names opts_.env sets are dropped and the new values appended, so
    // opts_.env overrides them rather than duplicating them. An entry without '=' is kept as is.
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos && opts_.env.count(kv.substr(0, eq))) continue;
        envStore.push_back(kv);
    }
    for (auto& [k, v] : opts_.env) envStore.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : envStore) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("ChildProcess: fork failed");
    // Both sides call setpgid, so the group exists before the parent can signal it whichever
    // process runs first. The parent closes its write end so that EOF is seen once the child
    // exits. If exec fails, the child exits with 127, and with a readyLine set the closed pipe
    // makes the wait below throw "exited before it was ready".
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::setpgid(0, 0);
        ::execvpe(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(fds[1]);
    pid_ = pid;
    outFd_ = fds[0];

    if (opts_.readyLine.empty()) return;
    auto deadline = std::chrono::steady_clock::now() + opts_.readyTimeout;
    std::string buf;
    for (;;) {
        // Complete lines are taken off the front of buf, and a partial line stays until more bytes
        // arrive. The first line starting with readyLine wins, and the bytes after it go to
        // pending_ for drainOutput.
        auto pos = buf.find('\n');
        while (pos != std::string::npos) {
            std::string line = buf.substr(0, pos);
            buf.erase(0, pos + 1);
            if (line.rfind(opts_.readyLine, 0) == 0) {
                readyText_ = line;
                pending_ = buf;
                return;
            }
            pos = buf.find('\n');
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The deadline is checked before every poll, including after a poll timeout (r == 0),
        // which is what turns silence into the timeout error. The child is stopped before the
        // throw so no process is left behind.
        if (left.count() <= 0) {
            stop(std::chrono::milliseconds(200));
            throw std::runtime_error("ChildProcess: " + opts_.argv[0] + " not ready in time");
        }
        pollfd p{outFd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        char tmp[4096];
        ssize_t n = ::read(outFd_, tmp, sizeof tmp);
        // read returning 0 means every writer has closed the pipe, normally because the child
        // exited.
        if (n <= 0) {
            stop(std::chrono::milliseconds(200));
            throw std::runtime_error("ChildProcess: " + opts_.argv[0] + " exited before it was ready");
        }
        buf.append(tmp, static_cast<size_t>(n));
    }
}

std::string ChildProcess::drainOutput() {
    // Output already read past the ready line comes first. The loop then reads only what is
    // available right now, stopping at no data, EOF or an error.
    std::string out = std::move(pending_);
    pending_.clear();
    if (outFd_ < 0) return out;
    for (;;) {
        pollfd p{outFd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) break;
        char tmp[4096];
        ssize_t n = ::read(outFd_, tmp, sizeof tmp);
        if (n <= 0) break;
        out.append(tmp, static_cast<size_t>(n));
    }
    return out;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    int st = 0;
    // An exited child is reaped here and pid_ cleared, so a later stop returns 0 at once. Its exit
    // status is not kept.
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) { pid_ = -1; return false; }
    return true;
}

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return 0;
    int st = 0;
    // The whole process group: `ip netns exec` forks nothing, but stubs may.
    ::kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + grace;
    // Polls every 10 ms until the grace period runs out, then sends SIGKILL and waits blocking.
    // The result is the raw waitpid status, to be read with WIFEXITED and related macros, or 0
    // when there was no child.
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) { pid_ = -1; return st; }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
}

// Port 0 lets the kernel pick an unused port, which getsockname reads back. The socket is closed
// before returning, so another process may take the port before the caller binds it.
int FreeLoopbackPort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool InsideTestLan() {
    const char* ns = std::getenv("KV_NETNS_TOOL");
    if (!ns || !*ns) return false;
    // Two namespace handles name the same namespace exactly when they share inode and device. So
    // this compares /proc/self/ns/net with the named file under /run/netns.
    struct stat mine{}, theirs{};
    if (::stat("/proc/self/ns/net", &mine) != 0) return false;
    std::string path = std::string("/run/netns/") + ns;
    if (::stat(path.c_str(), &theirs) != 0) return false;
    return mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev;
}

std::string EnvOr(const char* name, const std::string& def) {
    const char* v = std::getenv(name);
    // A variable set to the empty string counts as unset.
    return (v && *v) ? std::string(v) : def;
}

std::string BinaryDir() {
    char buf[4096];
    // readlink does not NUL-terminate, so the returned length builds the string. A failure or a
    // path without '/' gives ".".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, static_cast<size_t>(n));
    auto slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

} // namespace kvtest
