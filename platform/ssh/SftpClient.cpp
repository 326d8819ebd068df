#include "SftpClient.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>

#include <algorithm>

#include <fstream>
#include <sstream>

namespace kvssh {

namespace {

// Longest silence of the move command on the module.
constexpr int kMoveSilenceSec = 10;

// A path as one word of a POSIX shell command line.
std::string ShellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

} // namespace

SftpClient::SftpClient(SshClient& client) : client_(client) {}

SftpClient::~SftpClient() { Disconnect(); }

void SftpClient::Disconnect() {
    if (!sftp_) return;
    sftp_free(sftp_);
    sftp_ = nullptr;
}

std::string SftpClient::Error(const std::string& what) const {
    std::string s = what;
    if (sftp_) s += " (SFTP error " + std::to_string(sftp_get_error(sftp_)) + ")";
    if (client_.Session()) s += ": " + std::string(ssh_get_error(client_.Session()));
    return s;
}

void SftpClient::Initialize() {
    Disconnect();
    if (!client_.Connected()) throw SshError("not connected");
    sftp_session s = sftp_new(client_.Session());
    if (!s) throw SshError(std::string("sftp: ") + ssh_get_error(client_.Session()));
    if (sftp_init(s) != SSH_OK) {
        std::string why = std::string("sftp: ") + ssh_get_error(client_.Session());
        sftp_free(s);
        throw SshError(why);
    }
    sftp_ = s;
}

void SftpClient::Write(const std::string& data, const std::string& remotePath, unsigned mode) {
    if (!sftp_) throw SshError("SFTP not started");
    sftp_file f = sftp_open(sftp_, remotePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode_t(mode));
    if (!f) throw SshError(Error("cannot open " + remotePath));
    size_t off = 0;
    constexpr size_t kChunk = 16 * 1024;
    while (off < data.size()) {
        size_t n = std::min(kChunk, data.size() - off);
        ssize_t w = sftp_write(f, data.data() + off, n);
        if (w < 0 || size_t(w) != n) {
            std::string why = Error("cannot write " + remotePath);
            sftp_close(f);
            throw SshError(why);
        }
        off += n;
    }
    if (sftp_extension_supported(sftp_, "fsync@openssh.com", "1")) sftp_fsync(f);
    if (sftp_close(f) != SSH_NO_ERROR) throw SshError(Error("cannot close " + remotePath));
}

void SftpClient::UploadData(const std::string& data, const std::string& remotePath, unsigned mode) {
    Write(data, remotePath, mode);
}

void SftpClient::UploadFile(const std::string& localPath, const std::string& remotePath, unsigned mode) {
    std::ifstream in(localPath, std::ios::binary);
    if (!in) throw SshError("cannot read " + localPath);
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) throw SshError("cannot read " + localPath);
    Write(ss.str(), remotePath, mode);
}

void SftpClient::ReplaceFile(const std::string& data, const std::string& remotePath, unsigned mode) {
    auto slash = remotePath.find_last_of('/');
    std::string tmp = (slash == std::string::npos ? std::string() : remotePath.substr(0, slash + 1)) + "." +
                      remotePath.substr(slash == std::string::npos ? 0 : slash + 1) + ".kvnew";
    try {
        Write(data, tmp, mode);
        sftp_attributes a = sftp_stat(sftp_, tmp.c_str());
        if (!a) throw SshError(Error("cannot check " + tmp));
        uint64_t size = a->size;
        sftp_attributes_free(a);
        if (size != data.size()) throw SshError("short write of " + tmp);
    } catch (...) {
        if (sftp_ && client_.Connected()) sftp_unlink(sftp_, tmp.c_str());
        throw;
    }
    // The complete new file takes the old one's place in one step, so the
    // file is always either the old one or the new one, never absent or
    // partial: with the server's posix-rename extension where it has one
    // (OpenSSH's sftp-server does; it is rename(2) on the module), else with
    // "mv -f" in an exec channel, which is the same rename(2) in the same
    // folder (also when the server offers the extension but refuses it).
    // SFTP version 3's own rename (libssh's sftp_rename) refuses an existing
    // target and cannot be used for this.
    if (sftp_extension_supported(sftp_, "posix-rename@openssh.com", "1")) {
        std::string why;
        const TRenameOutcome r = PosixRename(tmp, remotePath, &why);
        if (r == TRenameOutcome::Done) return;
        if (r == TRenameOutcome::Broken) {
            if (sftp_ && client_.Connected()) sftp_unlink(sftp_, tmp.c_str());
            throw SshError("cannot move " + tmp + " to " + remotePath + ": " + why);
        }
        // Refused by the server: mv below.
    }
    const SshClient::ExecResult moved = [&] {
        try {
            return client_.Exec("mv -f -- " + ShellQuoted(tmp) + " " + ShellQuoted(remotePath), kMoveSilenceSec);
        } catch (const SshError& e) {
            if (sftp_ && client_.Connected()) sftp_unlink(sftp_, tmp.c_str());
            throw SshError(std::string("cannot move ") + tmp + " to " + remotePath + ": " + e.what());
        }
    }();
    if (moved.exitStatus != 0) {
        sftp_unlink(sftp_, tmp.c_str());
        throw SshError("cannot move " + tmp + " to " + remotePath + " (exit status " +
                       std::to_string(moved.exitStatus) + ")");
    }
}

// libssh 0.10 has no call for the extension, so its request goes on the SFTP
// channel here, between two of libssh's own requests (none is outstanding):
//   uint32 length, byte SSH_FXP_EXTENDED, uint32 id,
//   string "posix-rename@openssh.com", string old path, string new path
// and the answer is one SSH_FXP_STATUS packet read whole, so libssh's next
// read starts at a packet boundary as before.
SftpClient::TRenameOutcome SftpClient::PosixRename(const std::string& from, const std::string& to,
                                                   std::string* why) {
    auto putU32 = [](std::string& b, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) b += char((v >> shift) & 0xFF);
    };
    auto putString = [&](std::string& b, const std::string& v) {
        putU32(b, uint32_t(v.size()));
        b += v;
    };
    const uint32_t id = ++sftp_->id_counter;
    std::string body;
    body += char(SSH_FXP_EXTENDED);
    putU32(body, id);
    putString(body, "posix-rename@openssh.com");
    putString(body, from);
    putString(body, to);
    std::string packet;
    putU32(packet, uint32_t(body.size()));
    packet += body;
    if (ssh_channel_write(sftp_->channel, packet.data(), uint32_t(packet.size())) != int(packet.size())) {
        *why = std::string("write: ") + ssh_get_error(client_.Session());
        return TRenameOutcome::Broken;
    }
    auto readExactly = [&](std::string& out, size_t n) {
        out.clear();
        char buf[512];
        while (out.size() < n) {
            int got = ssh_channel_read_timeout(sftp_->channel, buf, uint32_t(std::min(sizeof buf, n - out.size())), 0,
                                               kMoveSilenceSec * 1000);
            if (got <= 0) return false;
            out.append(buf, size_t(got));
        }
        return true;
    };
    auto getU32 = [](const std::string& b, size_t at) {
        return uint32_t((unsigned char)b[at]) << 24 | uint32_t((unsigned char)b[at + 1]) << 16 |
               uint32_t((unsigned char)b[at + 2]) << 8 | uint32_t((unsigned char)b[at + 3]);
    };
    std::string head, reply;
    if (!readExactly(head, 4)) {
        *why = "no answer to the rename";
        return TRenameOutcome::Broken;
    }
    const uint32_t length = getU32(head, 0);
    if (length < 9 || length > 256 * 1024 || !readExactly(reply, length)) {
        *why = "bad answer to the rename";
        return TRenameOutcome::Broken;
    }
    if ((unsigned char)reply[0] != SSH_FXP_STATUS || getU32(reply, 1) != id) {
        *why = "unexpected answer to the rename";
        return TRenameOutcome::Broken;
    }
    const uint32_t status = getU32(reply, 5);
    if (status != SSH_FX_OK) {
        *why = "SFTP status " + std::to_string(status);
        return TRenameOutcome::Refused;
    }
    return TRenameOutcome::Done;
}

} // namespace kvssh
