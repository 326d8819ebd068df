#pragma once
// SFTP on an open SshClient connection.
#include "SshClient.h"

#include <string>

struct sftp_session_struct;

namespace kvssh {

class SftpClient {
public:
    explicit SftpClient(SshClient& client);
    ~SftpClient();
    SftpClient(const SftpClient&) = delete;
    SftpClient& operator=(const SftpClient&) = delete;

    void Initialize(); // starts the SFTP subsystem; throws SshError
    void Disconnect();
    bool Active() const { return sftp_ != nullptr; }

    // Creates or replaces remote with the bytes of the local file.
    void UploadFile(const std::string& localPath, const std::string& remotePath, unsigned mode = 0644);
    // Creates or replaces remote with data.
    void UploadData(const std::string& data, const std::string& remotePath, unsigned mode = 0644);
    // Writes data under a temporary name in the same folder, checks its size,
    // then moves it over remote in one rename on the module (the server's
    // posix-rename extension, else "mv -f" in an exec channel): remote is
    // never missing or partial. A transfer or move that fails
    // leaves remote as it was (the temporary file is removed when the
    // connection still allows).
    void ReplaceFile(const std::string& data, const std::string& remotePath, unsigned mode = 0644);

private:
    void Write(const std::string& data, const std::string& remotePath, unsigned mode);
    std::string Error(const std::string& what) const;
    enum class TRenameOutcome { Done, Refused, Broken };
    TRenameOutcome PosixRename(const std::string& from, const std::string& to, std::string* why);

    SshClient& client_;
    sftp_session_struct* sftp_ = nullptr;
};

} // namespace kvssh
