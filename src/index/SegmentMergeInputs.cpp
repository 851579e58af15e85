#include "index/SegmentMergeInputs.h"

#include <CLucene.h>

#include "base/VeltaroError.h"
#include "index/IndexFileCursor.h"

#include <algorithm>

namespace veltaro {

namespace {

// A segment's deleted documents from its `.del` (CLucene's BitVector: a count of bits, of those
// set, then the bytes, or -1 and the same as gaps between the bytes that are not 0).
std::vector<bool> readDeletions(const std::string& folder, const CommitFiles::Segment& segment) {
    std::vector<bool> deleted(static_cast<std::size_t>(segment.documents), false);
    const std::string name = CommitFiles::deletionsFile(folder, segment);
    if (name.empty()) {
        return deleted;
    }
    const IndexFileSlice file = SegmentFolder(folder).find(name);
    if (!file.file) {
        throw VeltaroError("The deletions file [" + folder + "/" + name + "] is missing.");
    }
    IndexFileCursor cursor(file, 0);
    std::int32_t size = cursor.int32();
    const bool gaps = size == -1;
    if (gaps) {
        size = cursor.int32();
    }
    cursor.int32();  // the count of set bits
    if (size != segment.documents) {
        throw VeltaroError("The deletions file [" + folder + "/" + name + "] does not fit its segment.");
    }
    const std::int32_t bytes = (size >> 3) + 1;
    auto setByte = [&](std::int32_t at, std::uint8_t bits) {
        for (std::int32_t bit = 0; bit < 8; ++bit) {
            const std::int32_t document = at * 8 + bit;
            if ((bits & (1 << bit)) != 0 && document < size) {
                deleted[static_cast<std::size_t>(document)] = true;
            }
        }
    };
    if (gaps) {
        std::int32_t at = 0;
        const std::int64_t end = file.length;
        while (cursor.position() < end) {
            at += cursor.vint();
            if (at < 0 || at >= bytes) {
                throw VeltaroError("The deletions file [" + folder + "/" + name + "] is damaged.");
            }
            setByte(at, cursor.byte());
        }
    } else {
        for (std::int32_t at = 0; at < bytes; ++at) {
            setByte(at, cursor.byte());
        }
    }
    return deleted;
}

}  // namespace

SegmentMergeInputs SegmentMergeInputs::of(const std::string& folder, long long generation) {
    SegmentMergeInputs inputs;
    inputs.add(folder, generation);
    inputs.number();
    return inputs;
}

void SegmentMergeInputs::add(const std::string& folder, long long generation) {
    const CommitFiles::Commit commit = CommitFiles::read(folder, generation);
    const auto plainFiles = std::make_shared<const SegmentFolder>(folder);
    for (const CommitFiles::Segment& segment : commit.segments) {
        SegmentMergeInput input;
        std::shared_ptr<const SegmentFolder> own;
        CommitSegmentFiles::Segment files = CommitSegmentFiles::describe(folder, segment, plainFiles, own);
        input.files = std::move(own);
        input.name = segment.name;
        input.documents = segment.documents;
        Source source;
        source.folder = folder;
        source.segment = segment;
        source.fields = std::move(files.fields);
        source.store = std::move(files.store);
        source.storeName = std::move(files.storeName);
        source.storeOffset = files.storeOffset;
        deleted_.push_back(readDeletions(folder, segment));
        inputs_.push_back(std::move(input));
        sources_.push_back(std::move(source));
    }
}

void SegmentMergeInputs::deleteDocument(std::int32_t number) {
    for (std::vector<bool>& deleted : deleted_) {
        if (number < static_cast<std::int32_t>(deleted.size())) {
            if (number >= 0) {
                deleted[static_cast<std::size_t>(number)] = true;
            }
            return;
        }
        number -= static_cast<std::int32_t>(deleted.size());
    }
}

std::int32_t SegmentMergeInputs::allDocuments() const {
    std::int32_t all = 0;
    for (const SegmentMergeInput& input : inputs_) {
        all += input.documents;
    }
    return all;
}

void SegmentMergeInputs::number() {
    // The merged fields as SegmentMerger::mergeFields builds its FieldInfos: each segment's
    // fields in their order, a new name numbered next, a known one's flags widened. CLucene
    // 2.3's FieldInfo swaps positions and offsets of a vector each time it is made from flags
    // (reading `.fnm`, and adding a new field), which cancels out for a new field and not for
    // a known one: the widening below compares as the library does.
    fields_.clear();
    documents_ = 0;
    for (std::size_t at = 0; at < inputs_.size(); ++at) {
        SegmentMergeInput& input = inputs_[at];
        input.newFields.clear();
        for (const Field& field : sources_[at].fields) {
            const std::uint8_t bits = field.flags;
            const bool indexed = (bits & CommitSegmentFiles::kIndexed) != 0;
            const bool hasNorms = indexed && (bits & CommitSegmentFiles::kOmitNorms) == 0;
            // The segment's FieldInfo: its positions flag holds the offsets bit, and back.
            const bool positions = (bits & CommitSegmentFiles::kVectorOffsets) != 0;
            const bool offsets = (bits & CommitSegmentFiles::kVectorPositions) != 0;
            auto known = std::find_if(fields_.begin(), fields_.end(),
                                      [&](const Field& merged) { return merged.name == field.name; });
            if (known == fields_.end()) {
                // Made with positions and offsets swapped once more: the segment's own bits.
                std::uint8_t merged = bits & (CommitSegmentFiles::kIndexed | CommitSegmentFiles::kHasVector |
                                              CommitSegmentFiles::kPayloads);
                merged |=
                    (bits & (CommitSegmentFiles::kVectorPositions | CommitSegmentFiles::kVectorOffsets));
                merged |= hasNorms ? 0 : CommitSegmentFiles::kOmitNorms;
                input.newFields.push_back(static_cast<std::int32_t>(fields_.size()));
                fields_.push_back(Field{field.name, merged});
                continue;
            }
            std::uint8_t& merged = known->flags;
            merged |= bits & (CommitSegmentFiles::kIndexed | CommitSegmentFiles::kHasVector |
                              CommitSegmentFiles::kPayloads);
            if (((merged & CommitSegmentFiles::kVectorPositions) != 0) != positions) {
                merged |= CommitSegmentFiles::kVectorPositions;
            }
            if (((merged & CommitSegmentFiles::kVectorOffsets) != 0) != offsets) {
                merged |= CommitSegmentFiles::kVectorOffsets;
            }
            if (((merged & CommitSegmentFiles::kOmitNorms) != 0) != !hasNorms) {
                merged &= static_cast<std::uint8_t>(~CommitSegmentFiles::kOmitNorms);
            }
            input.newFields.push_back(static_cast<std::int32_t>(known - fields_.begin()));
        }
        input.newNumbers.assign(static_cast<std::size_t>(input.documents), -1);
        for (std::int32_t document = 0; document < input.documents; ++document) {
            if (!deleted_[at][static_cast<std::size_t>(document)]) {
                input.newNumbers[static_cast<std::size_t>(document)] = documents_++;
            }
        }
    }
}

std::vector<std::wstring> SegmentMergeInputs::fieldNames() const {
    std::vector<std::wstring> names;
    for (const Field& field : fields_) {
        names.push_back(field.name);
    }
    return names;
}

}  // namespace veltaro
