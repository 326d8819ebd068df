/*
 * Keeps a text file of pinned peer keys, one "peer key" line each. CheckOrPin creates the missing
 * folders, takes an exclusive flock on a companion ".lock" file, then reads and parses the store.
 * It either compares the offered key with the recorded one, or appends a line and rewrites the
 * whole file through a temporary file and rename() while still holding the lock. The raw text is
 * kept next to the parsed map, so an append preserves comments and skipped lines exactly. Lookup
 * parses the same file without taking the lock.
 */
#include "PinStore.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv::https {
namespace {

// Bound on the bytes read into memory; a bigger file is reported as an error instead of being
// parsed.
constexpr std::size_t kMaxStoreBytes = 1u << 20;

// Reads errno, so it has to run before any other call that could change it.
std::string ErrnoText(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// mkdir -p with mode 0700 for the folders that do not exist yet.
bool MakeParents(const std::string& path, std::string& error) {
    // Example: "/home/u/.local/share/K/p/https-pins" gives dir "/home/u/.local/share/K/p". A path
    // without a slash, or with only a leading one, needs no folder.
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return true;
    std::string dir = path.substr(0, slash);
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        // The loop stops at each slash and at the end, so "/home", "/home/u", ... are created from
        // the root down; existing ones fail with EEXIST and are passed over.
        if (pos != dir.size() && dir[pos] != '/') continue;
        std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = ErrnoText("cannot create folder", part);
            return false;
        }
    }
    return true;
}

// Blocking exclusive lock that lives as long as the object; closing the descriptor releases the
// flock.
class FileLock {
public:
    explicit FileLock(const std::string& path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // When flock fails the descriptor is closed, so ok() reports false.
        if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads the store; a missing file is an empty store.
bool ReadStore(const std::string& path, std::map<std::string, std::string>& pins,
               std::string& raw, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = ErrnoText("cannot read pin store", path);
        return false;
    }
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = ErrnoText("cannot read pin store", path);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        if (raw.size() > kMaxStoreBytes) {
            ::close(fd);
            error = "pin store " + path + " is too large";
            return false;
        }
    }
    ::close(fd);
    std::size_t start = 0;
    while (start < raw.size()) {
        std::size_t end = raw.find('\n', start);
        if (end == std::string::npos) end = raw.size();
        std::string line = raw.substr(start, end - start);
        start = end + 1;
        auto sp = line.find(' ');
        if (line.empty() || line[0] == '#' || sp == std::string::npos) continue;
        std::string peer = line.substr(0, sp);
        std::string key = line.substr(sp + 1);
        while (!key.empty() && (key.back() == '\r' || key.back() == ' ')) key.pop_back();
        pins.emplace(peer, key); // first entry of a peer wins
    }
    return true;
}

// write may take fewer bytes than asked, so it loops; EINTR is retried.
bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool AtomicReplace(const std::string& path, const std::string& content, std::string& error) {
    // The pid suffix keeps the temporary names of different processes apart.
    std::string tmp = path + ".tmp." + std::to_string(::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = ErrnoText("cannot write pin store", tmp);
        return false;
    }
    // fchmod sets 0600 even on a temporary file that already existed, and fsync flushes the
    // content before rename puts it under the store's name.
    bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
    if (!ok) error = ErrnoText("cannot write pin store", tmp);
    // A close failure is recorded only when nothing failed before, so the first error text stands.
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = ErrnoText("cannot write pin store", tmp);
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = ErrnoText("cannot replace pin store", path);
    }
    // On any failure the temporary file is removed and the old store is left as it was.
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

} // namespace

// The lock is held from the read through the rewrite, so two processes pinning different peers at
// once each append on top of the other's entry.
PinStore::Result PinStore::CheckOrPin(const std::string& peer, const std::string& spkiHex) {
    Result r;
    if (path_.empty()) {
        r.error = "no pin store";
        return r;
    }
    if (!MakeParents(path_, r.error)) return r;
    FileLock lock(path_ + ".lock");
    if (!lock.ok()) {
        r.error = ErrnoText("cannot lock pin store", path_);
        return r;
    }
    std::map<std::string, std::string> pins;
    std::string raw;
    if (!ReadStore(path_, pins, raw, r.error)) return r;
    auto it = pins.find(peer);
    if (it != pins.end()) {
        r.pinned = it->second;
        // Keys are compared as exact strings, so the hex must match the stored key's letter case.
        r.outcome = it->second == spkiHex ? Outcome::Matched : Outcome::Mismatch;
        return r;
    }
    // A missing final newline is added first, so the new entry starts its own line.
    if (!raw.empty() && raw.back() != '\n') raw.push_back('\n');
    raw += peer + " " + spkiHex + "\n";
    if (!AtomicReplace(path_, raw, r.error)) return r;
    r.outcome = Outcome::Pinned;
    r.pinned = spkiHex;
    return r;
}

// A missing file and a read error both give nullopt, just as an unknown peer does.
std::optional<std::string> PinStore::Lookup(const std::string& peer) const {
    std::map<std::string, std::string> pins;
    std::string raw, error;
    if (!ReadStore(path_, pins, raw, error)) return std::nullopt;
    auto it = pins.find(peer);
    if (it == pins.end()) return std::nullopt;
    return it->second;
}

} // namespace kv::https
