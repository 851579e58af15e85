/*
 * Decodes numbers and texts with the cursor itself as the byte source of IndexBytes, while fill
 * reloads the buffer whenever byte() has used it up.
 */
#include "index/IndexFileCursor.h"

#include <CLucene.h>

#include "base/VeltaroError.h"
#include "index/IndexBytes.h"

#include <algorithm>

namespace veltaro {

std::int32_t IndexFileCursor::int32() {
    return static_cast<std::int32_t>(IndexBytes::bigEndian<std::uint32_t>(*this));
}

std::int64_t IndexFileCursor::int64() {
    return static_cast<std::int64_t>(IndexBytes::bigEndian<std::uint64_t>(*this));
}

std::int32_t IndexFileCursor::vint() {
    return static_cast<std::int32_t>(IndexBytes::variable<std::uint32_t>(*this));
}

std::int64_t IndexFileCursor::vlong() {
    return static_cast<std::int64_t>(IndexBytes::variable<std::uint64_t>(*this));
}

void IndexFileCursor::chars(wchar_t* into, std::int32_t count) {
    IndexBytes::chars(*this, into, count);
}

std::wstring IndexFileCursor::string() {
    const std::int32_t length = vint();
    // The count comes from the file, so it is bounded before memory is taken for it: 1,048,576
    // characters pass, one more is refused.
    if (length < 0 || length > 1 << 20) {
        throw VeltaroError("An index file holds a damaged text.");
    }
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    chars(text.data(), length);
    return text;
}

void IndexFileCursor::fill() {
    const std::int64_t left = slice_.length - next_;
    if (left <= 0) {
        _CLTHROWA(CL_ERR_IO, "read past EOF");
    }
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof buffer_));
    // next_ counts from the slice's start: with an offset of 1000 and next_ at 4096, the read
    // begins at byte 5096 of the file.
    const std::size_t got = slice_.file->readAt(buffer_, want, slice_.offset + next_);
    if (got == 0) {
        _CLTHROWA(CL_ERR_IO, "read past EOF");
    }
    next_ += static_cast<std::int64_t>(got);
    at_ = 0;
    filled_ = got;
}

}  // namespace veltaro
