/*
 * Opens a file read-only, keeps its descriptor and size, and serves reads at explicit offsets;
 * readFully repeats readAt until the count is met or the file ends.
 */
#include "index/IndexFile.h"

#include <CLucene.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace veltaro {

std::shared_ptr<const IndexFile> IndexFile::open(const std::string& path, int& error) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = errno;
        return nullptr;
    }
    struct stat status {};
    // The size is asked of the open descriptor, not the path, so both belong to one file even if
    // the path is replaced meanwhile.
    if (::fstat(descriptor, &status) != 0) {
        // Saved before the close below, which may overwrite errno.
        error = errno;
        ::close(descriptor);
        return nullptr;
    }
    return std::shared_ptr<const IndexFile>(new IndexFile(descriptor, static_cast<int64_t>(status.st_size)));
}

IndexFile::~IndexFile() {
    ::close(descriptor_);
}

std::size_t IndexFile::readAt(void* into, std::size_t count, int64_t offset) const {
    for (;;) {
        const ssize_t read = ::pread(descriptor_, into, count, static_cast<off_t>(offset));
        if (read >= 0) {
            return static_cast<std::size_t>(read);
        }
        if (errno != EINTR) {
            _CLTHROWA(CL_ERR_IO, "read error");
        }
    }
}

bool IndexFile::readFully(void* into, std::size_t count, int64_t offset) const {
    auto* bytes = static_cast<unsigned char*>(into);
    while (count > 0) {
        const std::size_t read = readAt(bytes, count, offset);
        // The file ended early: what was read so far stays in `into`, but is incomplete.
        if (read == 0) {
            return false;
        }
        bytes += read;
        offset += static_cast<int64_t>(read);
        count -= read;
    }
    return true;
}

}  // namespace veltaro
