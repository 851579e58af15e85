#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace veltaro::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "veltaro-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // The files directly in it whose extension is `extension` (".fdt"), in name order.
    std::vector<std::filesystem::path> filesWithExtension(const std::string& extension) const;

  private:
    std::filesystem::path path_;
};

// Writes `content` to `path`, creating missing parent directories.
void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);
// Writes the file `filler` until its file system is full, then gives `left` bytes of it back
// (the file system's own rounding aside). Throws when the file cannot be written.
void fillFileSystem(const std::filesystem::path& filler, std::uintmax_t left = 0);

}  // namespace veltaro::test
