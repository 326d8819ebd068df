#pragma once
// The tool's own store of SSH host keys: one key per key name (the module
// address), kept in a file of its own. It never reads or writes the user's
// ~/.ssh files.
//
// The file is in OpenSSH's known_hosts format, read and written by libssh:
//   <key name> <key type> <base64 public key blob>
// Lines starting with '#' and lines libssh cannot read are ignored. A
// technician who replaced a module removes its key with
//   ssh-keygen -R <module address> -f <file>
// and the next connect stores the new one.
#include <optional>
#include <string>
#include <vector>

struct ssh_session_struct;

namespace kvssh {

struct HostKey {
    std::string type;   // e.g. "ssh-rsa"
    std::string base64; // public key blob, base64 as in OpenSSH files
    bool operator==(const HostKey& o) const { return type == o.type && base64 == o.base64; }
    // "SHA256:..." of the blob, as OpenSSH prints fingerprints.
    std::string Fingerprint() const;
};

class HostKeyStore {
public:
    explicit HostKeyStore(std::string path);
    const std::string& Path() const { return path_; }

    // The usable key stored under name, if any (read from the file each time).
    std::optional<HostKey> Find(const std::string& name) const;
    // Adds the key of a connected session under its host name (libssh's
    // known_hosts update). The file is made with mode 0600 in a folder of mode
    // 0700 when missing. False with the reason in *error on failure.
    bool Store(ssh_session_struct* session, std::string* error);

private:
    std::vector<std::string> ReadLines() const;

    std::string path_;
};

} // namespace kvssh
