#pragma once
// A peer process for a test: a simulated device, an HTTPS stub, a private sshd.
// Started with fork/exec, optionally inside a network namespace of the test's
// own (through `ip netns exec`), killed and reaped when the object goes away.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kvtest {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> argv;          // argv[0] is looked up on PATH
        std::map<std::string, std::string> env; // added to the test's environment
        std::string netns;                      // run inside this namespace when set
        std::string readyLine;                  // wait for a stdout line starting with this
        std::chrono::milliseconds readyTimeout{10000};
    };

    explicit ChildProcess(Options opts);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the process; when readyLine is set, returns once the child printed
    // it (the whole line is kept in readyText()). Throws std::runtime_error when
    // the child could not start, died or stayed silent past readyTimeout.
    void start();
    // SIGTERM, then SIGKILL after a grace period; returns the exit status.
    int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    bool running();
    int pid() const { return pid_; }
    const std::string& readyText() const { return readyText_; }
    // Everything the child wrote to stdout after the ready line, read so far
    // (non-blocking drain).
    std::string drainOutput();

private:
    Options opts_;
    int pid_ = -1;
    int outFd_ = -1;
    std::string readyText_;
    std::string pending_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// True when the test runs inside the tool namespace made by tests/netns/with_lan.sh
// (KV_NETNS_TOOL set and this process really is in that namespace). Tests that
// send broadcasts must skip otherwise: nothing may reach the machine's own interfaces.
bool InsideTestLan();

// Environment value or a default.
std::string EnvOr(const char* name, const std::string& def = "");

// Folder of the running test binary (build/<preset>/bin).
std::string BinaryDir();

} // namespace kvtest

// Skips the current test unless it runs inside a test LAN.
#define KV_REQUIRE_TEST_LAN()                                                          \
    do {                                                                               \
        if (!::kvtest::InsideTestLan())                                                \
            GTEST_SKIP() << "not inside a test LAN made by tests/netns/with_lan.sh";    \
    } while (0)
