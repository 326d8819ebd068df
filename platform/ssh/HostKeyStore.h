#pragma once
// The tool's own store of SSH host keys: one key per key name (the module
// address), kept in a text file of its own. It never reads or writes the
// user's ~/.ssh files.
//
// File format, one key per line, fields separated by one blank:
//   <key name> <key type> <base64 public key blob>
// Lines starting with '#' and malformed lines are ignored. A technician who
// replaced a module deletes its line to let the next connect store the new key.
#include <optional>
#include <string>
#include <vector>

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
    // Adds a key under name unless one is stored already; the file is replaced
    // atomically (mode 0600, folder 0700). Returns false when a key of that
    // name exists or the file could not be written (error() tells why).
    bool Add(const std::string& name, const HostKey& key);
    const std::string& error() const { return error_; }

    static bool ValidName(const std::string& name);

private:
    struct Entry {
        std::string name;
        HostKey key;
    };
    std::vector<std::string> ReadLines() const;
    static std::optional<Entry> Parse(const std::string& line);

    std::string path_;
    std::string error_;
};

// Writes data to path through a temporary file in the same folder, fsync and
// rename, creating missing folders with mode 0700. Used by the stores of the
// module tool.
bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode,
                         std::string* error);

} // namespace kvssh
