#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/VeltaroError.h"
#include "index/SegmentMergeInput.h"

namespace veltaro {

// Merges the term dictionaries and postings of segments into those of one segment, byte for
// byte as CLucene 2.3's SegmentMerger writes them, several times faster: one pass over each
// input's `.tis`, `.frq` and `.prx` through large buffers, a small heap over the inputs' next
// terms, positions copied as they are stored.
class SegmentPostingsMerge {
  public:
    // Thrown when an input holds what this merge does not write as the library would (payloads,
    // a dictionary of another format): the caller merges with the library instead. Nothing it
    // wrote is of use then.
    class Unsupported : public VeltaroError {
      public:
        explicit Unsupported(const std::string& message) : VeltaroError(message) {}
    };

    // Writes `folder`/`segment`.tis, .tii, .frq and .prx: the terms and postings of `inputs`
    // (in the order given, their documents renumbered by newNumbers, deleted ones dropped,
    // fields renumbered by newFields) as one dictionary. `fieldNames` are the merged segment's
    // field names by number (terms are ordered by field name, then text, as the library orders
    // them); `documents` the merged segment's document count. A term all of whose documents
    // are deleted is left out. Throws Unsupported as above, VeltaroError when an input is
    // damaged, CLuceneError when one is cut short or a file cannot be written.
    static void merge(const std::vector<SegmentMergeInput>& inputs,
                      const std::vector<std::wstring>& fieldNames, std::int32_t documents,
                      const std::string& folder, const std::string& segment);
};

}  // namespace veltaro
