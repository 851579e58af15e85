#include "index/FileIndexInput.h"

#include <cerrno>

namespace veltaro {

bool FileIndexInput::open(const std::string& path, lucene::store::IndexInput*& input, CLuceneError& error,
                          int32_t bufferSize) {
    int failure = 0;
    std::shared_ptr<const IndexFile> file = IndexFile::open(path, failure);
    if (!file) {
        if (failure == ENOENT) {
            error.set(CL_ERR_IO, "File does not exist");
        } else if (failure == EACCES) {
            error.set(CL_ERR_IO, "File Access denied");
        } else if (failure == EMFILE) {
            error.set(CL_ERR_IO, "Too many open files");
        } else {
            error.set(CL_ERR_IO, "Could not open file");
        }
        return false;
    }
    input = _CLNEW FileIndexInput(std::move(file), bufferSize);
    return true;
}

FileIndexInput::FileIndexInput(std::shared_ptr<const IndexFile> file, int32_t bufferSize)
    : BufferedIndexInput(bufferSize), file_(std::move(file)) {}

FileIndexInput::FileIndexInput(const FileIndexInput& other)
    : BufferedIndexInput(other), file_(other.file_), position_(other.position_) {}

FileIndexInput::~FileIndexInput() {
    FileIndexInput::close();
}

lucene::store::IndexInput* FileIndexInput::clone() const {
    auto* copy = _CLNEW FileIndexInput(*this);
    // The library's copy of a buffered input keeps only the filled part of the buffer, and
    // later fills it by the whole buffer size: a clone of an input whose buffer was filled short
    // (near the end of the file) would write past its copy after a seek back. A new size makes
    // the library allocate a whole buffer, keeping what was read and the position.
    copy->setBufferSize(bufferSize + 1);
    return copy;
}

void FileIndexInput::close() {
    BufferedIndexInput::close();
    file_.reset();
}

int64_t FileIndexInput::length() const {
    return file_ ? file_->length() : 0;
}

const char* FileIndexInput::getDirectoryType() const {
    return lucene::store::FSDirectory::getClassName();
}

const char* FileIndexInput::getObjectName() const {
    return "FileIndexInput";
}

void FileIndexInput::readInternal(uint8_t* bytes, const int32_t length) {
    if (!file_) {
        _CLTHROWA(CL_ERR_IO, "File IO Read error: the file is closed");
    }
    if (length > 0 && !file_->readFully(bytes, static_cast<std::size_t>(length), position_)) {
        _CLTHROWA(CL_ERR_IO, "read past EOF");
    }
    position_ += length;
}

}  // namespace veltaro
