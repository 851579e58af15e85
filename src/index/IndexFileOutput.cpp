#include "index/IndexFileOutput.h"

#include "base/IndexUnwritableError.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

namespace veltaro {

namespace {

IndexFileOutput::MachineFault& faultOfThread() {
    thread_local IndexFileOutput::MachineFault fault;
    return fault;
}

}  // namespace

const IndexFileOutput::MachineFault& IndexFileOutput::machineFault() {
    return faultOfThread();
}

IndexFileOutput::IndexFileOutput(const std::string& path) : path_(path), buffer_(kBufferSize) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        fail("create", errno);
    }
}

IndexFileOutput::~IndexFileOutput() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void IndexFileOutput::fail(const std::string& what, int error) const {
    const std::string message =
        "Could not " + what + " the index file [" + path_ + "]: " + std::strerror(error);
    if (IndexUnwritableError::isMachineFault(error)) {
        MachineFault& fault = faultOfThread();
        ++fault.count;
        fault.message = message;
        fault.folder = std::filesystem::path(path_).parent_path().string();
        fault.errorNumber = error;
    }
    if (std::uncaught_exceptions() > 0) {
        return;
    }
    throw CLuceneError(CL_ERR_IO, message.c_str(), false);
}

void IndexFileOutput::writeAt(const uint8_t* bytes, std::size_t size, int64_t position) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd_, bytes, size, position);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            fail("write", written < 0 ? errno : ENOSPC);
            return;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        position += written;
    }
    end_ = std::max(end_, position);
}

void IndexFileOutput::writeByte(const uint8_t b) {
    if (buffered_ == buffer_.size()) {
        flush();
    }
    buffer_[buffered_++] = b;
}

void IndexFileOutput::writeBytes(const uint8_t* b, const int32_t length) {
    std::size_t left = length > 0 ? static_cast<std::size_t>(length) : 0;
    while (left > 0) {
        if (buffered_ == buffer_.size()) {
            flush();
        }
        const std::size_t piece = std::min(left, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, b, piece);
        buffered_ += piece;
        b += piece;
        left -= piece;
    }
}

void IndexFileOutput::flush() {
    if (fd_ < 0) {
        fail("write to a closed", EBADF);
        buffered_ = 0;
        return;
    }
    // A write that throws keeps the buffer, so that a later flush writes it at the same place
    // again; one that fails without throwing (see the header) drops it.
    if (buffered_ > 0) {
        writeAt(buffer_.data(), buffered_, bufferStart_);
        bufferStart_ += static_cast<int64_t>(buffered_);
        buffered_ = 0;
    }
}

void IndexFileOutput::close() {
    if (fd_ < 0) {
        return;
    }
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
        fail("close", errno);
    }
}

int64_t IndexFileOutput::getFilePointer() const {
    return bufferStart_ + static_cast<int64_t>(buffered_);
}

void IndexFileOutput::seek(const int64_t pos) {
    flush();
    bufferStart_ = pos;
}

int64_t IndexFileOutput::length() const {
    return std::max(end_, getFilePointer());
}

}  // namespace veltaro
