/*
 * Keeps one shell channel and a list of background exec channels on the client's session, and
 * gathers their output in one buffer that the receive event reads. Connect opens the shell,
 * connecting the client first if it is not connected. ExecuteCommand does one of three things: it
 * waits through SshClient::Exec, writes the line to the open shell, or opens a background exec
 * channel. Poll pumps the shell and then each background channel, emptying received_ before each
 * one so that a delivery carries one channel's text. During the event it sets current_, so
 * WriteString answers that channel.
 */
#include "SshShell.h"

#include <libssh/libssh.h>

namespace kvssh {

SshShell::SshShell(SshClient& client) : client_(client) {}

SshShell::~SshShell() { Disconnect(); }

// All three must hold: a shell channel exists, the session is up, and libssh still sees the
// channel open. Poll leaves shell_ null once the shell has closed.
bool SshShell::Connected() const { return shell_ && client_.Connected() && ssh_channel_is_open(shell_); }

// Accepts null, so Disconnect can pass shell_ unchecked. End of file and close are sent only while
// the session is up; on a dead connection the channel is only freed.
void SshShell::CloseChannel(ssh_channel ch) {
    if (!ch) return;
    if (client_.Connected() && ssh_channel_is_open(ch)) {
        ssh_channel_send_eof(ch);
        ssh_channel_close(ch);
    }
    ssh_channel_free(ch);
}

void SshShell::Disconnect() {
    // Background channels are closed before the shell, then current_ and received_ are reset so
    // that no stale channel or text survives.
    for (auto& b : background_) CloseChannel(b.channel);
    background_.clear();
    CloseChannel(shell_);
    shell_ = nullptr;
    current_ = nullptr;
    received_.clear();
}

void SshShell::Connect() {
    // Any earlier shell and background channels are closed first, so calling Connect again does
    // not leave them open.
    Disconnect();
    if (!client_.Connected()) client_.Connect();
    ssh_channel ch = ssh_channel_new(client_.Session());
    if (!ch) throw SshError("cannot make a channel");
    // If either the open or the shell request fails, the channel is freed before throwing and
    // shell_ stays null.
    if (ssh_channel_open_session(ch) != SSH_OK || ssh_channel_request_shell(ch) != SSH_OK) {
        std::string why = std::string("shell: ") + ssh_get_error(client_.Session());
        ssh_channel_free(ch);
        throw SshError(why);
    }
    shell_ = ch;
}

ssh_channel SshShell::OpenExec(const std::string& command) {
    // Every error here carries Started() false, because the module has not yet accepted the
    // command.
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
    // Stream 0 is standard output and 1 is standard error. Both go into one buffer, so in one pass
    // the error text follows the output text.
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
    // This is checked after reading, so the last data before end of file is still delivered in
    // this pass.
    if (ssh_channel_is_eof(ch) || !ssh_channel_is_open(ch)) *closed = true;
    return got;
}

void SshShell::Poll() {
    // With no session at all there is nothing to read.
    if (!client_.Session()) return;
    // current_ is set only while the handler runs, so WriteString inside it writes to the channel
    // that produced the text. The buffer is cleared afterwards whether or not the handler read it.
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
            // The message tells a closed shell channel apart from a lost connection by whether the
            // client is still connected.
            if (OnAsyncError)
                OnAsyncError(client_.Connected() ? "Канал командной оболочки модуля закрыт"
                                                 : "Соединение SSH с модулем разорвано");
        }
    }
    // erase returns the next element, so the walk goes on while closed channels are removed.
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

std::string SshShell::ExecuteCommand(const std::string& command) {
    // Waiting mode hands the whole command to SshClient::Exec with this object's time-out and
    // skips the one-line check below.
    if (!NonBlocking) return client_.Exec(command, TimeoutSec).output;
    // A line break would make the shell run more than one command from one call.
    if (command.find_first_of("\r\n") != std::string::npos)
        throw SshCommandError("a command line must be one line", false);
    if (shell_ && client_.Connected() && ssh_channel_is_open(shell_)) {
        const std::string line = command + "\n";
        size_t off = 0;
        while (off < line.size()) {
            // ssh_channel_write may take fewer bytes than offered, so the loop sends the rest.
            int n = ssh_channel_write(shell_, line.data() + off, uint32_t(line.size() - off));
            // Started() is true once part of the line has already gone out.
            if (n == SSH_ERROR)
                throw SshCommandError(std::string("write: ") + ssh_get_error(client_.Session()), off > 0);
            off += size_t(n);
        }
        return std::string();
    }
    // With no usable shell, the command gets its own exec channel, which Poll later reads and
    // frees.
    background_.push_back({OpenExec(command)});
    return std::string();
}

std::string SshShell::ReadString() {
    std::string s;
    // Swapping hands out the buffer and leaves received_ empty, so a second call in the same event
    // returns nothing.
    s.swap(received_);
    return s;
}

void SshShell::WriteString(const std::string& text) {
    // Outside OnAsyncReceive current_ is null and the text goes to the shell.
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
