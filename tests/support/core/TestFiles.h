#pragma once
// Files and folders of a test: a temporary folder removed with everything in
// it, and whole-file reads and writes.
#include <string>

namespace kvtest {

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "kvtest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

private:
    std::string path_;
};

// The whole file; empty when it can't be read.
std::string ReadFile(const std::string& path);
// Replaces the file, creating missing parent folders; throws std::runtime_error on failure.
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

} // namespace kvtest
