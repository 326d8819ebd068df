#pragma once
// The shell channel of a connection and the module commands run beside it.
//
// In waiting mode ExecuteCommand runs the command in an exec channel of its
// own and returns its standard output once that channel closes. In
// not-waiting mode it writes the command line to the shell channel and
// returns at once: the module's shell runs what it reads one line after
// another, so commands sent without waiting keep their order there and never
// hold up the caller, however long they take. What they write arrives later
// through OnAsyncReceive, raised by Poll() on the caller's thread. Without an
// open shell a not-waiting command gets an exec channel of its own, read by
// Poll() in the same way.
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
