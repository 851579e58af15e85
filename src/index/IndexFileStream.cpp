#include "index/IndexFileStream.h"

#include <CLucene.h>

#include "base/VeltaroError.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace veltaro {

IndexFileStream::IndexFileStream(IndexFileSlice slice, std::size_t bufferSize, const std::string& name)
    : slice_(std::move(slice)), buffer_(bufferSize) {
    if (!slice_.file) {
        throw VeltaroError("The index file [" + name + "] is not there.");
    }
}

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

void IndexFileStream::copyMany(std::int32_t count, IndexFileWriter& to) {
    while (count > 0) {
        if (at_ == filled_) {
            fill();
        }
        std::size_t at = at_;
        // Eight bytes at a time while they cannot hold the last number's end: a byte with a
        // clear high bit ends a number.
        while (at + 8 <= filled_) {
            std::uint64_t word = 0;
            std::memcpy(&word, buffer_.data() + at, sizeof word);
            // The count of bytes with a clear high bit, summed in the top byte.
            const std::uint64_t clear = (~word >> 7) & 0x0101010101010101ULL;
            const auto ends = static_cast<std::int32_t>((clear * 0x0101010101010101ULL) >> 56);
            if (ends >= count) {
                break;
            }
            count -= ends;
            at += 8;
        }
        while (at < filled_ && count > 0) {
            if (buffer_[at++] < 0x80) {
                --count;
            }
        }
        to.bytes(buffer_.data() + at_, at - at_);
        at_ = at;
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

std::size_t IndexFileStream::window(std::size_t count) {
    if (filled_ - at_ >= count) {
        return filled_ - at_;
    }
    // What is left moves to the front, and the rest of the buffer is filled after it.
    std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
    start_ += static_cast<std::int64_t>(at_);
    filled_ -= at_;
    at_ = 0;
    while (filled_ < buffer_.size()) {
        const std::int64_t next = start_ + static_cast<std::int64_t>(filled_);
        const std::int64_t left = slice_.length - next;
        if (left <= 0) {
            break;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::int64_t>(left, buffer_.size() - filled_));
        const std::size_t got = slice_.file->readAt(buffer_.data() + filled_, want, slice_.offset + next);
        if (got == 0) {
            break;
        }
        filled_ += got;
    }
    return filled_;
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
