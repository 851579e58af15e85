#pragma once

#include <CLucene.h>

#include <cstdint>
#include <memory>
#include <string>

#include "index/IndexFile.h"

namespace veltaro {

// A file of the index read with pread(2), for IndexDirectory. Each read names its own offset,
// so an input and its clones share the file descriptor without sharing a file position: one
// system call a read, where CLucene's own input seeks and reads under a lock held across both.
//
// A file cut short under an open input fails the read with "read past EOF", as CLucene's own
// input does.
class FileIndexInput : public lucene::store::BufferedIndexInput {
  public:
    // Opens `path`; on failure sets `error` as CLucene's own input does and returns false.
    static bool open(const std::string& path, lucene::store::IndexInput*& input, CLuceneError& error,
                     int32_t bufferSize);

    ~FileIndexInput() override;

    lucene::store::IndexInput* clone() const override;
    void close() override;
    int64_t length() const override;
    const char* getDirectoryType() const override;
    const char* getObjectName() const override;

  protected:
    void readInternal(uint8_t* bytes, const int32_t length) override;
    void seekInternal(const int64_t position) override { position_ = position; }

  private:
    FileIndexInput(std::shared_ptr<const IndexFile> file, int32_t bufferSize);
    FileIndexInput(const FileIndexInput& other);

    std::shared_ptr<const IndexFile> file_;
    int64_t position_ = 0;  // where the next readInternal reads
};

}  // namespace veltaro
