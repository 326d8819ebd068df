/*
 * Keeps SSH host keys in a file in known_hosts format, reading and writing it through libssh. Find
 * rereads the whole file on every call and returns the first entry for the name whose key libssh
 * can export as base64. Store creates the missing folders with mode 0700 and the file with mode
 * 0600, then lets libssh append the connected session's key. Fingerprint derives the SHA256 text
 * from a stored type and blob.
 */
#include "HostKeyStore.h"

#include <libssh/libssh.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kvssh {

namespace {

// Recurses on the part before the last '/' so parents are made first; "/a/b" recurses to "/a",
// whose slash at index 0 stops the recursion. An existing path succeeds only if it is a directory,
// and EEXIST from mkdir counts as success.
bool MakeDirs(const std::string& dir, std::string* error) {
    if (dir.empty()) return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash), error)) return false;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = "cannot create folder " + dir + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

} // namespace

std::string HostKey::Fingerprint() const {
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK)
        return "SHA256:?";
    unsigned char* hash = nullptr;
    size_t len = 0;
    std::string out = "SHA256:?";
    // If hashing or formatting fails, out keeps "SHA256:?"; the imported key is freed on both
    // paths.
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == 0) {
        char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
        if (fp) {
            out = fp;
            ssh_string_free_char(fp);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return out;
}

HostKeyStore::HostKeyStore(std::string path) : path_(std::move(path)) {}

std::vector<std::string> HostKeyStore::ReadLines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // Dropping a trailing '\r' lets files with CRLF line ends parse.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::optional<HostKey> HostKeyStore::Find(const std::string& name) const {
    for (const auto& line : ReadLines()) {
        if (line.empty() || line[0] == '#') continue;
        ssh_knownhosts_entry* entry = nullptr;
        // Passing the name makes libssh reject lines for other hosts as well as unreadable ones;
        // the entry is freed even on failure.
        if (ssh_known_hosts_parse_line(name.c_str(), line.c_str(), &entry) != SSH_OK || !entry) {
            ssh_knownhosts_entry_free(entry);
            continue;
        }
        HostKey key;
        char* b64 = nullptr;
        const char* type = entry->publickey ? ssh_key_type_to_char(ssh_key_type(entry->publickey)) : nullptr;
        if (type && ssh_pki_export_pubkey_base64(entry->publickey, &b64) == SSH_OK && b64) {
            key.type = type;
            key.base64 = b64;
        }
        ssh_string_free_char(b64);
        ssh_knownhosts_entry_free(entry);
        // A key that cannot be exported leaves base64 empty, so the search goes on to the next
        // line.
        if (!key.base64.empty()) return key;
    }
    return std::nullopt;
}

bool HostKeyStore::Store(ssh_session_struct* session, std::string* error) {
    auto slash = path_.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(path_.substr(0, slash), error)) return false;
    // Opened only to create the file with mode 0600 before libssh writes to it.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = "cannot write " + path_ + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    if (ssh_session_update_known_hosts(session) != SSH_OK) {
        if (error) *error = ssh_get_error(session);
        return false;
    }
    return true;
}

} // namespace kvssh
