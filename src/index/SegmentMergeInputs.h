#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "index/SegmentFolder.h"
#include "index/SegmentMergeInput.h"

namespace veltaro {

// The segments of one commit as the inputs of a merge of all of them into one segment, the
// way the library's merge sees them: documents numbered on past the deleted ones, segment
// after segment; fields numbered in the order each first appears, segment after segment,
// field after field.
class SegmentMergeInputs {
  public:
    // A field of a segment's `.fnm`.
    struct Field {
        std::wstring name;
        std::uint8_t flags = 0;
    };
    static constexpr std::uint8_t kStorePayloads = 0x20;

    // The fields of `segment` by number, from its `.fnm` in `files`. Throws VeltaroError when
    // the file is not there or damaged, CLuceneError when it is cut short.
    static std::vector<Field> fieldsOf(const SegmentFolder& files, const std::string& segment);

    // The segments of the commit `generation` in `folder`, in their order. Throws VeltaroError
    // when a file cannot be read or is damaged, CLuceneError when one is cut short.
    static std::vector<SegmentMergeInput> of(const std::string& folder, long long generation);
    // The merged segment's field names by number.
    static std::vector<std::wstring> fieldNames(const std::vector<SegmentMergeInput>& inputs);
    // The merged segment's document count: the documents of `inputs` not deleted.
    static std::int32_t documents(const std::vector<SegmentMergeInput>& inputs);

  private:
    // Whether each document of the segment is deleted, from its deletions file at `path`.
    static std::vector<bool> deletions(const std::string& path, std::int32_t documents);
};

}  // namespace veltaro
