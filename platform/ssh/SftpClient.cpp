#include "SftpClient.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>

namespace kvssh {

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
    // libssh renames with the posix-rename extension when the server offers it
    // (OpenSSH does), which replaces the file atomically. A plain version 3
    // server refuses to rename over an existing file; then the old file goes
    // right before the complete new one takes its name.
    if (sftp_rename(sftp_, tmp.c_str(), remotePath.c_str()) == SSH_OK) return;
    sftp_attributes old = sftp_stat(sftp_, remotePath.c_str());
    if (old) {
        sftp_attributes_free(old);
        if (sftp_unlink(sftp_, remotePath.c_str()) != SSH_OK) {
            std::string why = Error("cannot replace " + remotePath);
            sftp_unlink(sftp_, tmp.c_str());
            throw SshError(why);
        }
    }
    if (sftp_rename(sftp_, tmp.c_str(), remotePath.c_str()) != SSH_OK)
        throw SshError(Error("cannot rename " + tmp + " to " + remotePath));
}

} // namespace kvssh
