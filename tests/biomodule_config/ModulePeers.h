#pragma once
// Real peers that stand in for a T64 module in the tests:
// - ModuleSshd: OpenSSH's sshd on <address>:22, in a private mount namespace
//   where /boot, /etc/network and the root password are test copies; every
//   command goes to a recording dispatcher that answers from a scenario.
// - ModuleRestStub: the HTTPS stub of the module's REST API on <address>:443
//   with a throw-away self-signed certificate.
// Both listen on a 127.0.0.x address inside the test binary's own network
// namespace (EnterPrivateNetwork), so ports 22 and 443 are the real ones and
// nothing reaches the machine's own services.
#include "core/ChildProcess.h"
#include "core/TestFiles.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kvtest {

// Moves the process into a new network namespace with loopback up. Call first
// thing in main(), before any thread starts. Returns false (with why) when
// that is impossible (not root).
bool EnterPrivateNetwork(std::string* why);

// A fresh loopback address for one test: 127.0.0.2, 127.0.0.3, ...
std::string NextModuleAddress();

// A peer that takes TCP connections on address:port and never says a word.
// Returns the listening socket (the caller closes it), or -1.
int ListenSilently(const std::string& address, int port);

// One of two throw-away RSA host keys (0 or 1), or a DSA key
// (kDsaHostKey), made once per test run.
constexpr int kDsaHostKey = 2;
std::string TestHostKeyPath(int which);
// One of two throw-away self-signed certificates (0 or 1): {cert, key}.
std::pair<std::string, std::string> TestCertificate(int which);

class ModuleSshd {
public:
    struct Event {
        std::string kind; // "exec", "shell", "input"
        std::string data; // command or input bytes
    };

    // hostKey: TestHostKeyPath's key; with kDsaHostKey sshd offers DSA alone.
    ModuleSshd(std::string address, std::string rootPassword, int hostKey = 0);
    ~ModuleSshd();

    // Mount the module's /etc/network read-only (set before Start): uploads fail.
    bool readOnlyNetwork = false;

    void Start();
    // Stops sshd and returns its log.
    std::string Stop();
    // What sshd logged so far.
    std::string Log();
    const std::string& address() const { return address_; }
    const std::string& dir() const { return dir_.path(); }

    void SetScenario(const nlohmann::json& scenario);
    // Answers for one command (merged into the scenario).
    void Answer(const std::string& command, const std::string& out, int exitCode = 0, bool drop = false,
                double sleepSec = 0);

    std::vector<Event> Events() const;
    std::vector<std::string> Commands() const; // exec commands in order recorded
    std::vector<std::string> ShellLines() const; // lines the shell channel ran, in order
    // Waits until count exec commands were recorded (or timeout).
    bool WaitForCommands(size_t count, int timeoutMs = 30000) const;
    std::string ShellInput() const;

    // Test copies the module's sshd sees as /boot and /etc/network.
    std::string BootPath(const std::string& rel) const { return dir_.path() + "/boot/" + rel; }
    std::string NetworkPath(const std::string& rel) const { return dir_.path() + "/network/" + rel; }

private:
    std::string address_;
    std::string password_;
    int hostKey_;
    TempDir dir_;
    nlohmann::json scenario_;
    std::unique_ptr<ChildProcess> proc_;
    std::string log_;
};

class ModuleRestStub {
public:
    struct Request {
        std::string method, path, body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string Header(const std::string& name) const; // first, case-insensitive
        bool HasHeader(const std::string& name) const;
    };

    ModuleRestStub(std::string address, int certificate = 0);
    ~ModuleRestStub();
    // "1.0" or "1.1" (set before Start): the stub speaks only that TLS version.
    std::string tlsVersion;
    void Start();
    void Stop();

    void SetScenario(const nlohmann::json& scenario);
    // One answer for "METHOD PATH" (replaces that route).
    void Route(const std::string& methodPath, const nlohmann::json& answers);
    std::vector<Request> Requests() const;

private:
    std::string address_;
    int certificate_;
    TempDir dir_;
    nlohmann::json scenario_;
    std::unique_ptr<ChildProcess> proc_;
};

} // namespace kvtest
