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
