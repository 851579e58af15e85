/*
 * Writes an index file through a 16 KB buffer and pwrite, keeping its own file position, and turns
 * system errors into CLuceneErrors in fail. The object remembers that it has failed, and the
 * thread remembers the first failure's message until takeFailure collects it. Because fail may
 * return instead of throwing, callers of flush and writeAt check the outcome before they go on.
 */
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
thread_local std::string firstFailure;

// Not reset by takeFailure: the count only grows, so two readings on the same thread show whether
// a machine fault came between them.
IndexFileOutput::MachineFault& faultOfThread() {
    thread_local IndexFileOutput::MachineFault fault;
    return fault;
}
}  // namespace

const IndexFileOutput::MachineFault& IndexFileOutput::machineFault() {
    return faultOfThread();
}

std::string IndexFileOutput::takeFailure() {
    std::string failure;
    failure.swap(firstFailure);
    return failure;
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

void IndexFileOutput::fail(const std::string& what, int error) {
    const std::string message =
        "Could not " + what + " the index file [" + path_ + "]: " + std::strerror(error);
    // Read before firstFailure is set below; otherwise this file's own first failure would pass
    // for an earlier one and be silenced in close.
    const bool failedBefore = !firstFailure.empty();
    if (IndexUnwritableError::isMachineFault(error)) {
        MachineFault& fault = faultOfThread();
        ++fault.count;
        fault.message = message;
        fault.folder = std::filesystem::path(path_).parent_path().string();
        fault.errorNumber = error;
    }
    if (!failed_) {
        failed_ = true;
        failedError_ = error;
        if (!failedBefore) {
            firstFailure = message;
        }
    }
    if (std::uncaught_exceptions() > 0) {
        return;  // the error on its way is the one reported (see the header)
    }
    if (closing_ && failedBefore) {
        return;  // the clean-up after another file's failure (see the header)
    }
    throw CLuceneError(CL_ERR_IO, message.c_str(), false);
}

bool IndexFileOutput::writeAt(const uint8_t* bytes, std::size_t size, int64_t position) {
    while (size > 0) {
        const ssize_t written = ::pwrite(fd_, bytes, size, position);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("write", errno);
            return false;
        }
        // No progress without an error is treated as a full disk; repeating the call could loop
        // forever.
        if (written == 0) {
            fail("write", ENOSPC);
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        position += written;
    }
    // Rewriting an earlier stretch must not shorten the length: with end_ at 1000, writing 8 bytes
    // at 0 leaves it at 1000.
    end_ = std::max(end_, position);
    return true;
}

void IndexFileOutput::writeByte(const uint8_t b) {
    if (failed_) {
        fail("write", failedError_);
        return;
    }
    if (buffered_ == buffer_.size()) {
        flush();
        if (failed_) {
            return;
        }
    }
    buffer_[buffered_++] = b;
}

void IndexFileOutput::writeBytes(const uint8_t* b, const int32_t length) {
    if (failed_) {
        fail("write", failedError_);
        return;
    }
    std::size_t left = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (left >= buffer_.size()) {
        // A large block goes to the file as it is, after what is buffered.
        flush();
        // flush may return normally with the failure only remembered, so the state is checked
        // before writing past it.
        if (failed_ || fd_ < 0) {
            return;
        }
        if (writeAt(b, left, bufferStart_)) {
            bufferStart_ += static_cast<int64_t>(left);
        }
        return;
    }
    while (left > 0) {
        if (buffered_ == buffer_.size()) {
            flush();
            if (failed_) {
                return;
            }
        }
        const std::size_t piece = std::min(left, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, b, piece);
        buffered_ += piece;
        b += piece;
        left -= piece;
    }
}

void IndexFileOutput::flush() {
    if (failed_) {
        buffered_ = 0;  // reported already: the file is lost, and the buffer with it
        return;
    }
    if (fd_ < 0) {
        fail("write to a closed", EBADF);
        return;
    }
    if (buffered_ > 0) {
        if (writeAt(buffer_.data(), buffered_, bufferStart_)) {
            bufferStart_ += static_cast<int64_t>(buffered_);
        }
        buffered_ = 0;
    }
}

void IndexFileOutput::close() {
    if (fd_ < 0) {
        return;
    }
    closing_ = true;
    flush();
    closing_ = false;
    // fd_ is cleared before the system call so that neither a second close nor the destructor
    // closes the same number again, which by then may belong to another file. When flush throws
    // above, fd_ is still set and a later close or the destructor releases it.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && !failed_) {
        fail("close", errno);
    }
}

int64_t IndexFileOutput::getFilePointer() const {
    return bufferStart_ + static_cast<int64_t>(buffered_);
}

void IndexFileOutput::seek(const int64_t pos) {
    // The buffer stands for one unbroken stretch from bufferStart_, so it must be emptied before
    // that start moves.
    flush();
    bufferStart_ = pos;
}

int64_t IndexFileOutput::length() const {
    return std::max(end_, getFilePointer());
}

}  // namespace veltaro
