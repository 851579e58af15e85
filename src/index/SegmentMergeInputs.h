#pragma once

#include "index/CommitFiles.h"
#include "index/CommitSegmentFiles.h"
#include "index/SegmentMergeInput.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltaro {

// The segments of one or more commits merged into one segment, in their order: for each, its
// files, its deleted documents (its `.del`, and any the caller adds) and what its documents and
// fields become; and the merged segment's fields, numbered and flagged as CLucene 2.3's
// SegmentMerger numbers and flags them (its FieldInfos built from each segment's in turn).
class SegmentMergeInputs {
  public:
    // A field as `.fnm` holds it: its name and its flags (CommitSegmentFiles::kIndexed...).
    using Field = CommitSegmentFiles::Field;
    // What the file writers need of a segment beyond its SegmentMergeInput.
    struct Source {
        std::string folder;            // where its commit is
        CommitFiles::Segment segment;  // as the commit describes it
        std::vector<Field> fields;     // its own, by number
        // Where its stored fields and term vectors are: the files named `storeName` in `store`,
        // its documents from entry `storeOffset` on.
        std::shared_ptr<const SegmentFolder> store;
        std::string storeName;
        std::int32_t storeOffset = 0;
    };

    // The segments of the commit `generation` of `folder`, numbered (see number()). Throws
    // VeltaroError when its files cannot be read.
    static SegmentMergeInputs of(const std::string& folder, long long generation);

    // Adds the segments of the commit `generation` of `folder` after those already there.
    void add(const std::string& folder, long long generation);
    // Deletes document `number` (counted over every segment added, deleted ones included).
    void deleteDocument(std::int32_t number);
    // Numbers the documents left and the merged fields; again after any add or deletion.
    void number();

    const std::vector<SegmentMergeInput>& inputs() const { return inputs_; }
    const std::vector<Source>& sources() const { return sources_; }
    // The merged segment's fields, by number.
    const std::vector<Field>& fields() const { return fields_; }
    std::vector<std::wstring> fieldNames() const;
    // The documents of the merged segment.
    std::int32_t documents() const { return documents_; }
    // The documents of every segment, deleted ones included.
    std::int32_t allDocuments() const;

  private:
    std::vector<SegmentMergeInput> inputs_;
    std::vector<Source> sources_;
    std::vector<std::vector<bool>> deleted_;  // for each segment
    std::vector<Field> fields_;
    std::int32_t documents_ = 0;
};

}  // namespace veltaro
