#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veltaro {

// A file of the index opened for reading: its descriptor and its length at the opening, read
// at any offset by any number of threads at once (pread), so that the inputs sharing it need
// no common file position. The descriptor keeps the file readable once it is deleted.
class IndexFile {
  public:
    // Opens `path`; null, with the errno of the failure in `error`, when it cannot be opened or
    // its length cannot be read.
    static std::shared_ptr<const IndexFile> open(const std::string& path, int& error);

    ~IndexFile();
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    int64_t length() const { return length_; }
    // Reads up to `count` bytes at `offset` into `into` and returns how many were read: 0 at
    // the end of the file. Fails with CLucene's "read error" (CLuceneError) when the system does.
    std::size_t readAt(void* into, std::size_t count, int64_t offset) const;
    // Reads exactly `count` bytes at `offset`; false when the file ends first. Fails as readAt.
    bool readFully(void* into, std::size_t count, int64_t offset) const;

  private:
    IndexFile(int descriptor, int64_t length) : descriptor_(descriptor), length_(length) {}

    const int descriptor_;
    const int64_t length_;
};

}  // namespace veltaro
