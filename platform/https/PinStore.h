#pragma once
// File of pinned peer keys: one line per peer, "host:port sha256-hex".
// Lookups and inserts lock the file (flock on "<path>.lock") so that two
// programs pinning at once do not lose each other's entries; the file itself is
// rewritten through a temporary file and rename(), created with mode 0600.
#include <optional>
#include <string>

namespace kv::https {

class PinStore {
public:
    explicit PinStore(std::string path) : path_(std::move(path)) {}

    enum class Outcome { Matched, Pinned, Mismatch, Error };
    struct Result {
        Outcome outcome = Outcome::Error;
        std::string pinned; // the key on record (Mismatch, Matched)
        std::string error;  // Error: what went wrong
    };

    // Compares `spkiHex` with the key pinned for `peer`; pins it when none is.
    Result CheckOrPin(const std::string& peer, const std::string& spkiHex);
    // Key pinned for `peer`, if any (read-only).
    std::optional<std::string> Lookup(const std::string& peer) const;

private:
    std::string path_;
};

} // namespace kv::https
