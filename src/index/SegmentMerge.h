#pragma once

#include "base/VeltaroError.h"

#include <string>
#include <vector>

namespace veltaro {

class SegmentMergeInputs;

// Writes the merge of segments (SegmentMergeInputs) into one compound segment, byte for byte
// the segment CLucene 2.3's optimize writes for the same segments: its `.fnm`; the stored
// fields of every document left, their bytes copied as they are when the segment numbers its
// fields as the merged one does and re-encoded with the merged numbers otherwise, as the
// library does; the term vectors of those documents, each re-encoded as the library's writer
// writes them (every term's whole text, no shared prefix); the norms; the postings
// (SegmentPostingsMerge); and then the `.cfs` holding them, in the library's order, after which
// the plain files are removed. It reads the index's files straight, without the library's
// objects for every field, term and occurrence.
//
// It knows the files CLucene 2.3 writes for the server's documents; what it does not know
// (payloads, norms kept apart from the segment's `.nrm`, stored fields of binary or compressed
// values in a segment whose fields are numbered otherwise, an empty term vector, layouts of
// other versions) it refuses, before it writes (`refusal`) or with Refused while it writes;
// the caller then merges with the library.
class SegmentMerge {
  public:
    // The merge met something it does not know; nothing it wrote is left.
    class Refused : public VeltaroError {
      public:
        using VeltaroError::VeltaroError;
    };

    // Why the own merge does not take these inputs; "" when it does.
    static std::string refusal(const SegmentMergeInputs& inputs);

    // Writes the merged segment `segment` ("_a") into `folder` as `segment`.cfs. On any failure
    // (Refused, a full disk, a damaged input) every file it wrote is removed before it throws.
    static void write(const SegmentMergeInputs& inputs, const std::string& folder,
                      const std::string& segment);

    // The files of the merged segment in the order of its compound file's entries.
    static std::vector<std::string> compoundEntries(const SegmentMergeInputs& inputs,
                                                    const std::string& segment);
};

}  // namespace veltaro
