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

bool WriteFileAtomically(const std::string& path, const std::string& data, unsigned mode,
                         std::string* error) {
    auto slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (!MakeDirs(dir, error)) return false;
    std::string tmp = path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        if (error) *error = "cannot write " + tmp + ": " + std::strerror(errno);
        return false;
    }
    ::fchmod(fd, mode);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = "cannot write " + tmp + ": " + std::strerror(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            return false;
        }
        off += size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        if (error) *error = "cannot write " + tmp + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        if (error) *error = "cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string HostKey::Fingerprint() const {
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(type.c_str()), &key) != SSH_OK)
        return "SHA256:?";
    unsigned char* hash = nullptr;
    size_t len = 0;
    std::string out = "SHA256:?";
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

bool HostKeyStore::ValidName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f) return false;
    return true;
}

std::vector<std::string> HostKeyStore::ReadLines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::optional<HostKeyStore::Entry> HostKeyStore::Parse(const std::string& line) {
    if (line.empty() || line[0] == '#') return std::nullopt;
    std::istringstream ss(line);
    Entry e;
    std::string extra;
    if (!(ss >> e.name >> e.key.type >> e.key.base64) || (ss >> extra)) return std::nullopt;
    // A line counts only when it holds a key libssh can read.
    ssh_key key = nullptr;
    enum ssh_keytypes_e t = ssh_key_type_from_name(e.key.type.c_str());
    if (t == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(e.key.base64.c_str(), t, &key) != SSH_OK)
        return std::nullopt;
    ssh_key_free(key);
    return e;
}

std::optional<HostKey> HostKeyStore::Find(const std::string& name) const {
    for (const auto& line : ReadLines()) {
        auto e = Parse(line);
        if (e && e->name == name) return e->key;
    }
    return std::nullopt;
}

bool HostKeyStore::Add(const std::string& name, const HostKey& key) {
    error_.clear();
    if (!ValidName(name)) {
        error_ = "bad key name";
        return false;
    }
    if (Find(name)) {
        error_ = "a key is stored under this name already";
        return false;
    }
    std::string text;
    for (const auto& line : ReadLines()) text += line + "\n";
    text += name + " " + key.type + " " + key.base64 + "\n";
    return WriteFileAtomically(path_, text, 0600, &error_);
}

} // namespace kvssh
