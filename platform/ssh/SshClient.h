#pragma once
// SSH-2 client connection over libssh: password login (keyboard-interactive as
// a fall-back), host-key check against the tool's own HostKeyStore before any
// password is sent, no user or system ssh configuration read.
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
    // (none stored, or a different one). accept arrives false.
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
    std::string HostKeyName; // key name in the store; HostName when empty
    // Host-key algorithms offered, in order of preference ("rsa-sha2-512,...").
    std::string HostKeyAlgorithms = "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ssh-dss";
    HostKeyStore* KeyStorage = nullptr;
    ServerKeyValidateFn OnServerKeyValidate;

    std::string KeyName() const { return HostKeyName.empty() ? HostName : HostKeyName; }

    // Throws SshError on every failure; the connection is closed then.
    void Connect();
    void Disconnect();
    bool Connected() const;

    // For the channels of this connection.
    ssh_session_struct* Session() const { return session_; }

private:
    void Fail(const std::string& why);

    ssh_session_struct* session_ = nullptr;
};

} // namespace kvssh
