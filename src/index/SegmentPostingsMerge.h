#pragma once

#include "index/SegmentMergeInput.h"

#include <cstdint>
#include <string>
#include <vector>

namespace veltaro {

// The postings of segments merged into one (`.tis`, `.tii`, `.frq`, `.prx` of `segment` in
// `folder`), for the documents and the field numbers the inputs give.
//
// This form has the library write them: the commits the inputs are the segments of are linked
// into a scratch folder beside `folder`, their deletions applied there by a reader, merged by a
// writer into one segment, and its four postings files copied under `segment`'s names (they
// hold field numbers, not the segment's name, and the library numbers the merged fields as
// SegmentMergeInputs does). So it needs the inputs to be whole commits, each in order.
class SegmentPostingsMerge {
  public:
    // Throws VeltaroError (IndexUnwritableError for a disk that refuses a write); what it wrote
    // is removed first.
    static void merge(const std::vector<SegmentMergeInput>& inputs,
                      const std::vector<std::wstring>& fieldNames, std::int32_t documents,
                      const std::string& folder, const std::string& segment);
};

}  // namespace veltaro
