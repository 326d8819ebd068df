#include "SshShell.h"

#include <libssh/libssh.h>

#include <thread>

namespace kvssh {

namespace {
using Clock = std::chrono::steady_clock;
constexpr int kPollSliceMs = 50;
} // namespace

SshShell::SshShell(SshClient& client) : client_(client) {}

SshShell::~SshShell() { Disconnect(); }

bool SshShell::Connected() const { return shell_ && client_.Connected() && ssh_channel_is_open(shell_); }

void SshShell::CloseChannel(ssh_channel ch) {
    if (!ch) return;
    if (client_.Connected() && ssh_channel_is_open(ch)) {
        ssh_channel_send_eof(ch);
        ssh_channel_close(ch);
    }
    ssh_channel_free(ch);
}

void SshShell::Disconnect() {
    for (auto& b : background_) CloseChannel(b.channel);
    background_.clear();
    CloseChannel(shell_);
    shell_ = nullptr;
    current_ = nullptr;
    received_.clear();
}

void SshShell::Connect() {
    Disconnect();
    if (!client_.Connected()) client_.Connect();
    ssh_channel ch = ssh_channel_new(client_.Session());
    if (!ch) throw SshError("cannot make a channel");
    if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_shell(ch) != SSH_OK) {
        std::string why = std::string("shell: ") + ssh_get_error(client_.Session());
        ssh_channel_free(ch);
        throw SshError(why);
    }
    shell_ = ch;
}

ssh_channel SshShell::OpenExec(const std::string& command) {
    if (!client_.Connected()) throw SshCommandError("not connected", false);
    ssh_channel ch = ssh_channel_new(client_.Session());
    if (!ch) throw SshCommandError("cannot make a channel", false);
    if (ssh_channel_open_session(ch) != SSH_OK) {
        std::string why = std::string("channel: ") + ssh_get_error(client_.Session());
        ssh_channel_free(ch);
        throw SshCommandError(why, false);
    }
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
        std::string why = std::string("exec: ") + ssh_get_error(client_.Session());
        ssh_channel_free(ch);
        throw SshCommandError(why, false);
    }
    return ch;
}

// Moves what is waiting on ch (both streams) into received_; true when
// something arrived. *closed becomes true at end of file or on error.
bool SshShell::PumpChannel(ssh_channel ch, bool* closed) {
    bool got = false;
    char buf[4096];
    for (int stream = 0; stream < 2; ++stream) {
        for (;;) {
            int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, stream);
            if (n == SSH_ERROR) {
                *closed = true;
                return got;
            }
            if (n <= 0) break;
            received_.append(buf, size_t(n));
            got = true;
        }
    }
    if (ssh_channel_is_eof(ch) || !ssh_channel_is_open(ch)) *closed = true;
    return got;
}

void SshShell::Poll() {
    if (!client_.Session()) return;
    auto deliver = [this](ssh_channel ch) {
        current_ = ch;
        if (OnAsyncReceive) OnAsyncReceive();
        current_ = nullptr;
        received_.clear();
    };
    if (shell_) {
        bool closed = false;
        received_.clear();
        if (PumpChannel(shell_, &closed)) deliver(shell_);
        if (closed) {
            // Reported once; the shell is gone until the next connect.
            CloseChannel(shell_);
            shell_ = nullptr;
            if (OnAsyncError)
                OnAsyncError(client_.Connected() ? "Канал командной оболочки модуля закрыт"
                                                 : "Соединение SSH с модулем разорвано");
        }
    }
    for (auto it = background_.begin(); it != background_.end();) {
        bool closed = false;
        received_.clear();
        if (PumpChannel(it->channel, &closed)) deliver(it->channel);
        if (closed) {
            CloseChannel(it->channel);
            it = background_.erase(it);
        } else {
            ++it;
        }
    }
}

void SshShell::WaitForBackground() {
    // The earlier not-waiting commands end first; their output still goes to
    // the receive event.
    auto last = Clock::now();
    while (!background_.empty()) {
        size_t before = background_.size();
        Poll();
        if (background_.size() != before) last = Clock::now();
        if (background_.empty()) break;
        if (Clock::now() - last > std::chrono::seconds(TimeoutSec))
            throw SshCommandError("earlier command did not end", false);
        ssh_channel_poll_timeout(background_.front().channel, kPollSliceMs, 0);
    }
}

std::string SshShell::ExecuteCommand(const std::string& command) {
    WaitForBackground();
    ssh_channel ch = OpenExec(command);
    if (NonBlocking) {
        background_.push_back({ch});
        return std::string();
    }
    std::string out;
    char buf[4096];
    auto last = Clock::now();
    for (;;) {
        int avail = ssh_channel_poll_timeout(ch, kPollSliceMs, 0);
        if (avail == SSH_ERROR) {
            ssh_channel_free(ch);
            throw SshCommandError("connection lost", true);
        }
        bool any = false;
        if (avail > 0) {
            int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
            if (n == SSH_ERROR) {
                ssh_channel_free(ch);
                throw SshCommandError("connection lost", true);
            }
            if (n > 0) {
                out.append(buf, size_t(n));
                any = true;
            }
        }
        // Standard error is read and dropped so a chatty command never stalls.
        while (true) {
            int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
            if (n <= 0) break;
            any = true;
        }
        if (avail == SSH_EOF || ssh_channel_is_eof(ch)) {
            // Drain what is left of standard output after end of file.
            int n;
            while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0)) > 0) out.append(buf, size_t(n));
            break;
        }
        if (!client_.Connected()) {
            ssh_channel_free(ch);
            throw SshCommandError("connection lost", true);
        }
        if (any)
            last = Clock::now();
        else if (Clock::now() - last > std::chrono::seconds(TimeoutSec)) {
            CloseChannel(ch);
            throw SshCommandError("command timed out", true);
        }
    }
    CloseChannel(ch);
    return out;
}

std::string SshShell::ReadString() {
    std::string s;
    s.swap(received_);
    return s;
}

void SshShell::WriteString(const std::string& text) {
    ssh_channel ch = current_ ? current_ : shell_;
    if (!ch || !client_.Connected()) throw SshError("shell not open");
    size_t off = 0;
    while (off < text.size()) {
        int n = ssh_channel_write(ch, text.data() + off, uint32_t(text.size() - off));
        if (n == SSH_ERROR) throw SshError(std::string("write: ") + ssh_get_error(client_.Session()));
        off += size_t(n);
    }
}

} // namespace kvssh
