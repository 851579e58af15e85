#include "index/IndexFileStream.h"

#include <CLucene.h>

#include <algorithm>
#include <utility>

namespace veltaro {

IndexFileStream::IndexFileStream(IndexFileSlice slice, std::size_t bufferSize)
    : slice_(std::move(slice)), buffer_(bufferSize) {}

void IndexFileStream::skipVariables(std::int32_t count) {
    while (count > 0) {
        if (at_ == filled_) {
            fill();
        }
        // Counts the bytes with a clear high bit (each ends a number) in what is buffered.
        while (at_ < filled_ && count > 0) {
            if (buffer_[at_++] < 0x80) {
                --count;
            }
        }
    }
}

void IndexFileStream::copyVariables(std::int32_t count, IndexFileWriter& to) {
    while (count > 0) {
        if (at_ == filled_) {
            fill();
        }
        const std::size_t from = at_;
        while (at_ < filled_ && count > 0) {
            if (buffer_[at_++] < 0x80) {
                --count;
            }
        }
        to.bytes(buffer_.data() + from, at_ - from);
    }
}

void IndexFileStream::seek(std::int64_t position) {
    if (position >= start_ && position <= start_ + static_cast<std::int64_t>(filled_)) {
        at_ = static_cast<std::size_t>(position - start_);
        return;
    }
    start_ = position;
    at_ = 0;
    filled_ = 0;
}

void IndexFileStream::fill() {
    start_ += static_cast<std::int64_t>(filled_);
    at_ = 0;
    filled_ = 0;
    const std::int64_t left = slice_.length - start_;
    if (left <= 0 || start_ < 0) {
        _CLTHROWA(CL_ERR_IO, "read past EOF");
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, buffer_.size()));
    const std::size_t got = slice_.file->readAt(buffer_.data(), want, slice_.offset + start_);
    if (got == 0) {
        _CLTHROWA(CL_ERR_IO, "read past EOF");
    }
    filled_ = got;
}

}  // namespace veltaro
