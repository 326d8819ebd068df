#include "SshClient.h"

#include <libssh/libssh.h>

#include <sys/socket.h>

#include <chrono>
#include <optional>

namespace kvssh {

SshClient::SshClient() = default;

SshClient::~SshClient() { Disconnect(); }

bool SshClient::Connected() const { return session_ && ssh_is_connected(session_); }

void SshClient::Disconnect() {
    if (!session_) return;
    if (ssh_is_connected(session_)) ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
}

void SshClient::Fail(const std::string& why) {
    Disconnect();
    throw SshError(why);
}

namespace {

// libssh's key exchange error when no host-key algorithm is common:
// "kex error : no match for method server host key algo: server [ssh-dss], client [...]".
// Gives the server's list, or nothing for any other error.
std::optional<std::string> NoCommonHostKeyAlgorithm(const std::string& error) {
    const std::string mark = "server host key algo: server [";
    const auto at = error.find(mark);
    if (at == std::string::npos) return std::nullopt;
    const auto end = error.find(']', at + mark.size());
    if (end == std::string::npos) return std::nullopt;
    return error.substr(at + mark.size(), end - at - mark.size());
}

} // namespace

void SshClient::Connect() {
    Disconnect();
    if (HostName.empty()) throw SshError("no host name");
    session_ = ssh_new();
    if (!session_) throw SshError("out of memory");

    long timeout = TimeoutSec > 0 ? TimeoutSec : 3;
    unsigned int port = unsigned(Port);
    bool noConfig = false;
    int noDelay = 1;
    // Neither the user's nor the system's ssh configuration or known_hosts
    // files take part: the tool keeps its own store.
    const std::string knownHosts = KeyStorage ? KeyStorage->Path() : std::string("/dev/null");
    if (ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_HOST, HostName.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_USER, User.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, knownHosts.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, HostKeyAlgorithms.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_NODELAY, &noDelay) != SSH_OK)
        Fail(std::string("bad SSH option: ") + ssh_get_error(session_));

    if (ssh_connect(session_) != SSH_OK) {
        const std::string why = std::string("connect: ") + ssh_get_error(session_);
        if (auto offered = NoCommonHostKeyAlgorithm(why)) {
            Disconnect();
            throw SshNoCommonHostKeyError(why, *offered);
        }
        Fail(why);
    }
    int keepAlive = TCPKeepAlive ? 1 : 0;
    if (socket_t fd = ssh_get_fd(session_); fd != SSH_INVALID_SOCKET)
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);

    // Host key first: no password leaves the tool before the key is accepted.
    CheckHostKey();
    Login();
}

void SshClient::CheckHostKey() {
    const enum ssh_known_hosts_e state =
        KeyStorage ? ssh_session_is_known_server(session_) : SSH_KNOWN_HOSTS_UNKNOWN;
    if (state == SSH_KNOWN_HOSTS_OK) return;

    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK || !key) Fail("no host key");
    HostKey presented;
    presented.type = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "";
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) {
        ssh_key_free(key);
        Fail("cannot read host key");
    }
    presented.base64 = b64;
    ssh_string_free_char(b64);
    ssh_key_free(key);

    // libssh stops reading the file at a line for this host that does not
    // read (a hand edit); the store skips such lines, as the tool always did,
    // and the key found there counts.
    const std::optional<HostKey> stored = KeyStorage ? KeyStorage->Find(KeyName()) : std::nullopt;
    if (stored && *stored == presented) return;

    bool accept = false;
    if (OnServerKeyValidate) OnServerKeyValidate(presented, accept);
    if (!accept) Fail("host key refused");
    // First contact: libssh adds the key to the store. A changed key that the
    // caller accepted all the same is used for this connection only.
    if (KeyStorage && !stored) {
        std::string error;
        if (!KeyStorage->Store(session_, &error)) {
            Disconnect();
            throw SshHostKeyStoreError(error);
        }
    }
}

void SshClient::Login() {
    int rc = ssh_userauth_none(session_, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) Fail(std::string("login: ") + ssh_get_error(session_));
    if (Password.empty()) Fail("no password");
    int methods = ssh_userauth_list(session_, nullptr);
    if (methods & SSH_AUTH_METHOD_PASSWORD) {
        rc = ssh_userauth_password(session_, nullptr, Password.c_str());
        if (rc == SSH_AUTH_SUCCESS) return;
        if (rc == SSH_AUTH_ERROR) Fail(std::string("login: ") + ssh_get_error(session_));
    }
    if (methods & SSH_AUTH_METHOD_INTERACTIVE) {
        // One round of prompts, each answered with the password, as a
        // PAM-driven password login asks.
        for (int round = 0; round < 4; ++round) {
            rc = ssh_userauth_kbdint(session_, nullptr, nullptr);
            if (rc != SSH_AUTH_INFO) break;
            int n = ssh_userauth_kbdint_getnprompts(session_);
            for (int i = 0; i < n; ++i) {
                char echo = 0;
                ssh_userauth_kbdint_getprompt(session_, unsigned(i), &echo);
                if (echo || ssh_userauth_kbdint_setanswer(session_, unsigned(i), Password.c_str()) < 0) {
                    rc = SSH_AUTH_DENIED;
                    break;
                }
            }
            if (rc == SSH_AUTH_DENIED) break;
        }
        if (rc == SSH_AUTH_SUCCESS) return;
    }
    Fail("login refused");
}

} // namespace kvssh

namespace kvssh {

SshClient::ExecResult SshClient::Exec(const std::string& command, int silenceSec) {
    using Clock = std::chrono::steady_clock;
    constexpr int kPollSliceMs = 50;
    if (!Connected()) throw SshCommandError("not connected", false);
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) throw SshCommandError("cannot make a channel", false);
    if (ssh_channel_open_session(ch) != SSH_OK) {
        std::string why = std::string("channel: ") + ssh_get_error(session_);
        ssh_channel_free(ch);
        throw SshCommandError(why, false);
    }
    if (ssh_channel_request_exec(ch, command.c_str()) != SSH_OK) {
        std::string why = std::string("exec: ") + ssh_get_error(session_);
        ssh_channel_free(ch);
        throw SshCommandError(why, false);
    }
    auto close = [this](ssh_channel c) {
        if (Connected() && ssh_channel_is_open(c)) {
            ssh_channel_send_eof(c);
            ssh_channel_close(c);
        }
        ssh_channel_free(c);
    };
    ExecResult result;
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
                result.output.append(buf, size_t(n));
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
            while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0)) > 0) result.output.append(buf, size_t(n));
            break;
        }
        if (!Connected()) {
            ssh_channel_free(ch);
            throw SshCommandError("connection lost", true);
        }
        if (any)
            last = Clock::now();
        else if (Clock::now() - last > std::chrono::seconds(silenceSec)) {
            close(ch);
            throw SshCommandError("command timed out", true);
        }
    }
    result.exitStatus = ssh_channel_get_exit_status(ch);
    close(ch);
    return result;
}

} // namespace kvssh
