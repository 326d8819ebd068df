#include "SshClient.h"

#include <libssh/libssh.h>

#include <sys/socket.h>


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
    if (ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &noConfig) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_HOST, HostName.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_USER, User.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, HostKeyAlgorithms.c_str()) != SSH_OK ||
        ssh_options_set(session_, SSH_OPTIONS_NODELAY, &noDelay) != SSH_OK)
        Fail(std::string("bad SSH option: ") + ssh_get_error(session_));

    if (ssh_connect(session_) != SSH_OK) Fail(std::string("connect: ") + ssh_get_error(session_));
    int keepAlive = TCPKeepAlive ? 1 : 0;
    if (socket_t fd = ssh_get_fd(session_); fd != SSH_INVALID_SOCKET)
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, sizeof keepAlive);

    // Host key first: no password leaves the tool before the key is accepted.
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

    bool accept = false;
    if (KeyStorage) {
        auto stored = KeyStorage->Find(KeyName());
        accept = stored && *stored == presented;
    }
    if (!accept && OnServerKeyValidate) OnServerKeyValidate(presented, accept);
    if (!accept) Fail("host key refused");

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
