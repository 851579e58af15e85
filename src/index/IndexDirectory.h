#pragma once

#include <CLucene.h>

#include <string>

namespace veltaro {

// The index's file-system directory: CLucene's FSDirectory with locks off (DisabledLockFactory)
// whose files are written through IndexFileOutput, so that a write the disk cannot take
// fails the operation instead of ending the process, and read through FileIndexInput. Made once per path and
// held for the life of the process (see IndexBuilder); never closed or deleted.
class IndexDirectory : public lucene::store::FSDirectory {
  public:
    // Throws CLuceneError when `path` is not a directory.
    explicit IndexDirectory(const std::string& path);

    lucene::store::IndexOutput* createOutput(const char* name) override;
    using lucene::store::FSDirectory::openInput;
    bool openInput(const char* name, lucene::store::IndexInput*& input, CLuceneError& error,
                   int32_t bufferSize = -1) override;
};

}  // namespace veltaro
