#pragma once

#include "index/SegmentFolder.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltaro {

// One segment of those merged into one: where its files are and what its documents and fields
// become in the merged segment.
struct SegmentMergeInput {
    // The segment's own files: the entries of its compound file, or the plain files of its
    // folder ("_3.tis", "_3.frq"...).
    std::shared_ptr<const SegmentFolder> files;
    std::string name;            // "_3"
    std::int32_t documents = 0;  // its number of documents, deleted ones included
    // For each of its documents, its number in the merged segment; -1 when it is deleted.
    std::vector<std::int32_t> newNumbers;
    // For each of its field numbers, the merged segment's number of that field.
    std::vector<std::int32_t> newFields;
};

}  // namespace veltaro
