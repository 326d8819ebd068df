#pragma once
// The shell channel of a connection and the module commands run beside it.
//
// Every command runs in an exec channel of its own. In waiting mode
// ExecuteCommand returns the command's standard output once its channel
// closes. In not-waiting mode it returns at once; what the command writes
// (standard output and error) arrives later through OnAsyncReceive, raised by
// Poll() on the caller's thread, together with what the shell channel writes.
// Commands started without waiting run one after another: a command waits for
// the one started before it to end, so their order on the module is kept.
#include "SshClient.h"

#include <chrono>
#include <functional>
#include <list>
#include <string>

struct ssh_channel_struct;

namespace kvssh {

class SshShell {
public:
    explicit SshShell(SshClient& client);
    ~SshShell();
    SshShell(const SshShell&) = delete;
    SshShell& operator=(const SshShell&) = delete;

    int TimeoutSec = 10;   // longest silence of a command before it counts as failed
    bool NonBlocking = false;
    std::function<void()> OnAsyncReceive;                   // text waits in ReadString()
    std::function<void(const std::string&)> OnAsyncError; // text for the technician

    // Opens the session channel with a shell request, connecting the client
    // first when it is not connected. Throws SshError.
    void Connect();
    // Closes the shell and every command channel still open.
    void Disconnect();
    bool Connected() const;

    std::string ExecuteCommand(const std::string& command);
    // Inside OnAsyncReceive: the text that has arrived (then cleared).
    std::string ReadString();
    // Sends text to the channel whose output is being received, else to the shell.
    void WriteString(const std::string& text);
    // Reads what arrived on the shell and the background commands and raises
    // the events. Call it from the window's timer.
    void Poll();

private:
    struct Background {
        ssh_channel_struct* channel;
    };
    void WaitForBackground();
    bool PumpChannel(ssh_channel_struct* ch, bool* closed);
    void CloseChannel(ssh_channel_struct* ch);
    ssh_channel_struct* OpenExec(const std::string& command);

    SshClient& client_;
    ssh_channel_struct* shell_ = nullptr;
    std::list<Background> background_;
    ssh_channel_struct* current_ = nullptr;
    std::string received_;
};

} // namespace kvssh
