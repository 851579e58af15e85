#pragma once

#include <cstdint>
#include <string>

struct zip;

namespace veltaro {

// One ZIP file, written or read entry by entry (libzip underneath). The handle is discarded
// by the destructor unless close() succeeded, so an archive being written that fails half
// way leaves nothing at its path: libzip builds the file under a temporary name and only
// renames it into place in close().
class ZipArchive {
  public:
    // Creates (or replaces, on close) the archive at `path`.
    static ZipArchive create(const std::string& path);
    static ZipArchive openForReading(const std::string& path);

    ZipArchive(ZipArchive&& other) noexcept;
    ZipArchive& operator=(ZipArchive&& other) = delete;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();

    // A directory entry: the name ends with the separator and the entry has no data.
    void addDirectory(const std::string& name);
    // A file entry, deflated at the default level. The file's bytes are copied in chunks of
    // 1024 bytes when the archive is closed; a file that cannot be opened fails here already.
    void addFile(const std::string& name, const std::string& sourcePath);
    // Writes the archive. An archive without entries is still written (as an empty ZIP file).
    void close();

    std::int64_t entryCount() const;
    std::string entryName(std::int64_t index) const;
    // Copies the entry's data into `targetPath` (replaced if it exists) in chunks of 1024 bytes.
    void extractEntry(std::int64_t index, const std::string& targetPath) const;

  private:
    ZipArchive(zip* archive, std::string path, bool writing);
    [[noreturn]] void fail(const std::string& what) const;

    zip* archive_ = nullptr;
    std::string path_;
    bool writing_ = false;
    std::int64_t added_ = 0;
};

}  // namespace veltaro
