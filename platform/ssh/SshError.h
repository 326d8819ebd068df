#pragma once
#include <stdexcept>
#include <string>

namespace kvssh {

// Every failure of the SSH layer: unreachable host, refused host key, failed
// login, channel or SFTP error, time-out.
class SshError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The server offers no host-key algorithm that this client has (a module
// with DSA host keys alone). offered: the server's list.
class SshNoCommonHostKeyError : public SshError {
public:
    SshNoCommonHostKeyError(const std::string& what, std::string offered)
        : SshError(what), offered_(std::move(offered)) {}
    const std::string& Offered() const { return offered_; }

private:
    std::string offered_;
};

// The host key of a first contact could not be added to the store.
class SshHostKeyStoreError : public SshError {
public:
    using SshError::SshError;
};

// A command whose exec request the module had already accepted when the
// channel broke or went silent. For "reboot" this means the reboot started.
class SshCommandError : public SshError {
public:
    SshCommandError(const std::string& what, bool started) : SshError(what), started_(started) {}
    bool Started() const { return started_; }

private:
    bool started_;
};

} // namespace kvssh
