#pragma once
// SSH-2 client connection over libssh: password login (keyboard-interactive as
// a fall-back), host-key check against the tool's own HostKeyStore before any
// password is sent, no user or system ssh configuration read.
//
// The store is an OpenSSH known_hosts file of the tool's own that libssh reads
// and writes (SSH_OPTIONS_KNOWNHOSTS; the user's ~/.ssh files and the system's
// are never used). A host whose key libssh finds there connects; for any other
// (unknown host, changed key) OnServerKeyValidate decides, and a first key it
// accepts is added to the file by libssh.
#include "HostKeyStore.h"
#include "SshError.h"

#include <functional>
#include <string>
#include <vector>

struct ssh_session_struct;

namespace kvssh {

class SshClient {
public:
    // Called when the presented host key is not the one stored under KeyName()
    // (none stored, or a different one). accept arrives false. When none was
    // stored and accept comes back true, the key is stored.
    using ServerKeyValidateFn = std::function<void(const HostKey& presented, bool& accept)>;

    SshClient();
    ~SshClient();
    SshClient(const SshClient&) = delete;
    SshClient& operator=(const SshClient&) = delete;

    std::string HostName;
    int Port = 22;
    std::string User;
    std::string Password;
    bool TCPKeepAlive = false;
    int TimeoutSec = 3;
    // Host-key algorithms offered, in order of preference. libssh as Debian
    // builds it has no DSA: ssh-dss is dropped from the offer, and a server
    // with DSA host keys alone fails with SshNoCommonHostKeyError.
    std::string HostKeyAlgorithms = "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss";
    HostKeyStore* KeyStorage = nullptr;
    ServerKeyValidateFn OnServerKeyValidate;

    // Name of the host's key in the store: the host name as given.
    std::string KeyName() const { return HostName; }

    // Throws SshError on every failure; the connection is closed then.
    void Connect();
    void Disconnect();
    bool Connected() const;

    // Runs command in an exec channel of its own and waits until the channel
    // closes. silenceSec: longest time without output before it counts as
    // failed. Throws SshCommandError (Started() when the module had accepted
    // the command).
    struct ExecResult {
        std::string output; // standard output; standard error is dropped
        int exitStatus = -1; // -1 when the module sent none
    };
    ExecResult Exec(const std::string& command, int silenceSec);

    // For the channels of this connection.
    ssh_session_struct* Session() const { return session_; }

private:
    [[noreturn]] void Fail(const std::string& why);
    void CheckHostKey();
    void Login();

    ssh_session_struct* session_ = nullptr;
};

} // namespace kvssh
