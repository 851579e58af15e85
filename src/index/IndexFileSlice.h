#pragma once

#include <cstdint>
#include <memory>

#include "index/IndexFile.h"

namespace veltaro {

// One file of the index, or one file inside a compound file: the bytes of `file` from
// `offset` on, `length` of them. No file when the file is not there.
struct IndexFileSlice {
    std::shared_ptr<const IndexFile> file;
    std::int64_t offset = 0;
    std::int64_t length = 0;
};

}  // namespace veltaro
