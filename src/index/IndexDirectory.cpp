/*
 * Supplies the library's directory interface with this project's own outputs and inputs, building
 * each path from the directory's name, a slash and the file name.
 */
#include "index/IndexDirectory.h"

#include "index/DisabledLockFactory.h"
#include "index/FileIndexInput.h"
#include "index/IndexFileOutput.h"

namespace veltaro {

IndexDirectory::IndexDirectory(const std::string& path) {
    init(path.c_str(), DisabledLockFactory::instance());
}

// The output is returned as a bare pointer that the caller must release; a failed creation throws
// from the constructor instead.
lucene::store::IndexOutput* IndexDirectory::createOutput(const char* name) {
    return _CLNEW IndexFileOutput(std::string(getDirName()) + "/" + name);
}

bool IndexDirectory::openInput(const char* name, lucene::store::IndexInput*& input, CLuceneError& error,
                               int32_t bufferSize) {
    // The library's own default for a file of the directory.
    if (bufferSize == -1) {
        bufferSize = lucene::store::BufferedIndexOutput::BUFFER_SIZE;
    }
    return FileIndexInput::open(std::string(getDirName()) + "/" + name, input, error, bufferSize);
}

}  // namespace veltaro
