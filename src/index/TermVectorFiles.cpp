#include "index/TermVectorFiles.h"

#include <CLucene.h>

#include "base/VeltaroError.h"
#include "index/CommitSegmentFiles.h"
#include "index/IndexFileCursor.h"

#include <algorithm>
#include <cstdint>

namespace veltaro {

namespace {

// The newest term vector layout CLucene 2.3 reads: field numbers whole in `.tvd`, a byte of
// flags per field in `.tvf`. Older files number fields by their differences and keep neither
// positions nor offsets.
constexpr int32_t kVectorFormat = 2;
constexpr int32_t kFormatSize = 4;
constexpr uint8_t kPositions = 0x1;
constexpr uint8_t kOffsets = 0x2;
// Bounds against a damaged file: the analysis makes no term near this long, and a vector's
// terms are reserved for up to this many at once.
constexpr int32_t kLongestTerm = 1 << 16;
constexpr int32_t kMostTermsReserved = 1 << 16;

}  // namespace

struct TermVectorFiles::Segment {
    int32_t field = -1;  // the field's number here; -1 when it keeps no vectors of it
    int32_t documentsFormat = 0;
    int32_t fieldsFormat = 0;
    IndexFileSlice tvx;  // where each document's entry in .tvd begins
    IndexFileSlice tvd;  // each document's fields with vectors, and where their vectors begin in .tvf
    IndexFileSlice tvf;  // the vectors
};

void TermVectorFiles::Vector::clear() {
    texts.clear();
    termStarts.clear();
    occurrences.clear();
    inTextOrder = false;
    tokens = 0;
}

namespace {

// Puts `occurrences` in text order by their token positions (`positions`, one each) in one
// pass over the positions, where a sort by start would compare. False, leaving them as they
// are, when two share a position or the starts do not rise with the positions: only a sort by
// start gives the order then.
bool orderByPosition(std::vector<TermVectorFiles::Occurrence>& occurrences,
                     const std::vector<int32_t>& positions) {
    if (occurrences.empty()) {
        return true;
    }
    const int32_t highest = *std::max_element(positions.begin(), positions.end());
    if (highest < 0 || static_cast<std::size_t>(highest) > occurrences.size() * 64 + 1024) {
        return false;  // too sparse to be worth a slot per position
    }
    constexpr std::uint32_t kFree = UINT32_MAX;
    std::vector<std::uint32_t> slots(static_cast<std::size_t>(highest) + 1, kFree);
    for (std::size_t i = 0; i < occurrences.size(); ++i) {
        const int32_t position = positions[i];
        if (position < 0 || slots[static_cast<std::size_t>(position)] != kFree) {
            return false;
        }
        slots[static_cast<std::size_t>(position)] = static_cast<std::uint32_t>(i);
    }
    std::vector<TermVectorFiles::Occurrence> ordered;
    ordered.reserve(occurrences.size());
    for (const std::uint32_t slot : slots) {
        if (slot == kFree) {
            continue;
        }
        if (!ordered.empty() && occurrences[slot].start <= ordered.back().start) {
            return false;
        }
        ordered.push_back(occurrences[slot]);
    }
    occurrences = std::move(ordered);
    return true;
}

}  // namespace

TermVectorFiles::TermVectorFiles() = default;
TermVectorFiles::~TermVectorFiles() = default;

std::unique_ptr<TermVectorFiles> TermVectorFiles::open(const std::string& folder, std::int64_t version,
                                                       int32_t documents, const std::string& field) {
    return CommitSegmentFiles::orNull([&]() -> std::unique_ptr<TermVectorFiles> {
        std::unique_ptr<CommitSegmentFiles> commit = CommitSegmentFiles::open(folder, version, documents);
        if (!commit) {
            return nullptr;
        }
        std::unique_ptr<TermVectorFiles> files(new TermVectorFiles());
        const std::wstring wanted(field.begin(), field.end());
        for (const CommitSegmentFiles::Segment& described : commit->segments()) {
            Segment segment;
            // The field's number: its place among the segment's fields.
            for (std::size_t number = 0; number < described.fields.size(); ++number) {
                if (described.fields[number].name == wanted) {
                    if ((described.fields[number].flags & CommitSegmentFiles::kHasVector) != 0) {
                        segment.field = static_cast<int32_t>(number);
                    }
                    break;
                }
            }
            if (segment.field >= 0) {
                segment.tvx = described.storeFile("tvx");
                if (segment.tvx.file) {
                    segment.tvd = described.storeFile("tvd");
                    segment.tvf = described.storeFile("tvf");
                    if (!segment.tvd.file || !segment.tvf.file) {
                        return nullptr;
                    }
                    if (IndexFileCursor(segment.tvx, 0).int32() > kVectorFormat) {
                        return nullptr;
                    }
                    segment.documentsFormat = IndexFileCursor(segment.tvd, 0).int32();
                    segment.fieldsFormat = IndexFileCursor(segment.tvf, 0).int32();
                    if (segment.documentsFormat > kVectorFormat || segment.fieldsFormat > kVectorFormat) {
                        return nullptr;
                    }
                } else {
                    segment.field = -1;  // the segment keeps no vectors at all
                }
            }
            files->segments_.push_back(std::move(segment));
        }
        files->commit_ = std::move(commit);
        return files;
    });
}

bool TermVectorFiles::read(int32_t number, int32_t limit, Vector& vector) const {
    vector.clear();
    const CommitSegmentFiles::Segment* described = commit_->segmentOf(number);
    if (described == nullptr) {
        return false;
    }
    const Segment& segment = segments_[static_cast<std::size_t>(described - commit_->segments().data())];
    if (segment.field < 0) {
        return false;
    }
    const int64_t local = number - described->base;
    IndexFileCursor documents(
        segment.tvd,
        IndexFileCursor(segment.tvx, (local + described->storeOffset) * 8 + kFormatSize).int64());
    const int32_t fieldCount = documents.vint();
    int32_t field = 0;
    int32_t found = -1;
    for (int32_t i = 0; i < fieldCount; ++i) {
        if (segment.documentsFormat == kVectorFormat) {
            field = documents.vint();
        } else {
            field += documents.vint();
        }
        if (field == segment.field) {
            found = i;
        }
    }
    if (found < 0) {
        return false;
    }
    int64_t position = 0;
    for (int32_t i = 0; i <= found; ++i) {
        position += documents.vlong();
    }

    IndexFileCursor fields(segment.tvf, position);
    const int32_t terms = fields.vint();
    if (terms <= 0) {
        return false;
    }
    if (segment.fieldsFormat != kVectorFormat) {
        return false;  // neither positions nor offsets
    }
    const uint8_t bits = fields.byte();
    const bool positions = (bits & kPositions) != 0;
    if ((bits & kOffsets) == 0) {
        return false;
    }
    // A damaged count must not make a huge reservation: the reads fail at the file's end first.
    vector.termStarts.reserve(static_cast<std::size_t>(std::min(terms, kMostTermsReserved)));
    std::vector<wchar_t> term;
    std::vector<int32_t> termPositions;  // of the term at hand
    std::vector<int32_t> kept;           // the position of each kept occurrence
    for (int32_t i = 0; i < terms; ++i) {
        // Each term shares a beginning with the one before.
        const int32_t shared = fields.vint();
        const int32_t added = fields.vint();
        if (shared < 0 || added < 0 || added > kLongestTerm ||
            static_cast<std::size_t>(shared) > term.size()) {
            throw VeltaroError("A term vector of the index is damaged.");
        }
        term.resize(static_cast<std::size_t>(shared) + static_cast<std::size_t>(added));
        fields.chars(term.data() + shared, added);
        vector.termStarts.push_back(static_cast<std::uint32_t>(vector.texts.size()));
        vector.texts.insert(vector.texts.end(), term.begin(), term.end());
        vector.texts.push_back(L'\0');

        const int32_t frequency = fields.vint();
        if (frequency <= 0) {
            return false;  // a term without offsets: nothing to cut text by
        }
        vector.tokens += frequency;
        termPositions.clear();
        if (positions) {
            int32_t position = 0;
            for (int32_t j = 0; j < frequency; ++j) {
                position += fields.vint();
                termPositions.push_back(position);
            }
        }
        int32_t previous = 0;
        for (int32_t j = 0; j < frequency; ++j) {
            const int32_t start = previous + fields.vint();
            const int32_t end = start + fields.vint();
            previous = end;
            if (start < limit) {
                vector.occurrences.push_back({start, end, static_cast<std::uint32_t>(i)});
                if (positions) {
                    kept.push_back(termPositions[static_cast<std::size_t>(j)]);
                }
            }
        }
    }
    vector.inTextOrder = positions && orderByPosition(vector.occurrences, kept);
    return true;
}

}  // namespace veltaro
