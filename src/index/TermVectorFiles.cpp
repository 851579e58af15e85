#include "index/TermVectorFiles.h"

#include <CLucene.h>

#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/IndexFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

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
// A field's flags in `.fnm`.
constexpr uint8_t kFieldHasVector = 0x2;

// A file, or one file inside a compound file.
struct Slice {
    std::shared_ptr<const IndexFile> file;
    int64_t offset = 0;
    int64_t length = 0;
};

// Reads the numbers and texts of a slice from a place in it, a buffer at a time.
class Cursor {
  public:
    Cursor(const Slice& slice, int64_t position) : slice_(slice), next_(position) {}

    uint8_t byte() {
        if (at_ == filled_) {
            fill();
        }
        return buffer_[at_++];
    }
    int32_t int32() { return static_cast<int32_t>(bigEndian<uint32_t>()); }
    int64_t int64() { return static_cast<int64_t>(bigEndian<uint64_t>()); }
    int32_t vint() { return static_cast<int32_t>(variable<uint32_t>()); }
    int64_t vlong() { return static_cast<int64_t>(variable<uint64_t>()); }
    // `count` characters as CLucene writes them: one to three bytes each.
    void chars(wchar_t* into, int32_t count) {
        for (int32_t i = 0; i < count; ++i) {
            wchar_t c = byte();
            if ((c & 0x80) == 0) {
                c &= 0x7f;
            } else if ((c & 0xe0) != 0xe0) {
                c = ((c & 0x1f) << 6) | (byte() & 0x3f);
            } else {
                c = ((c & 0x0f) << 12) | ((byte() & 0x3f) << 6);
                c |= byte() & 0x3f;
            }
            into[i] = c;
        }
    }
    std::wstring string() {
        const int32_t length = vint();
        if (length < 0 || length > 1 << 20) {
            throw VeltaroError("An index file holds a damaged text.");
        }
        std::wstring text(static_cast<std::size_t>(length), L'\0');
        chars(text.data(), length);
        return text;
    }

  private:
    template <typename Unsigned>
    Unsigned bigEndian() {
        Unsigned value = 0;
        for (std::size_t i = 0; i < sizeof(Unsigned); ++i) {
            value = static_cast<Unsigned>((value << 8) | byte());
        }
        return value;
    }
    // Seven bits a byte, the lowest first; a set high bit means more follow.
    template <typename Unsigned>
    Unsigned variable() {
        constexpr int kBits = static_cast<int>(sizeof(Unsigned) * 8);
        uint8_t b = byte();
        Unsigned value = b & 0x7f;
        for (int shift = 7; (b & 0x80) != 0; shift += 7) {
            b = byte();
            value |= static_cast<Unsigned>(static_cast<Unsigned>(b & 0x7f) << (shift % kBits));
        }
        return value;
    }

    void fill() {
        const int64_t left = slice_.length - next_;
        if (left <= 0) {
            _CLTHROWA(CL_ERR_IO, "read past EOF");
        }
        const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, sizeof buffer_));
        const std::size_t got = slice_.file->readAt(buffer_, want, slice_.offset + next_);
        if (got == 0) {
            _CLTHROWA(CL_ERR_IO, "read past EOF");
        }
        next_ += static_cast<int64_t>(got);
        at_ = 0;
        filled_ = got;
    }

    const Slice& slice_;
    int64_t next_;
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
    uint8_t buffer_[4096];
};

// The files of one segment's folder view: plain files, or those inside a compound file.
class SegmentFolder {
  public:
    // The plain files of `folder`.
    explicit SegmentFolder(std::string folder) : folder_(std::move(folder)) {}
    // The files inside the compound file `name` of `folder`.
    SegmentFolder(const std::string& folder, const std::string& name) {
        Slice whole = plain(folder + "/" + name);
        Cursor cursor(whole, 0);
        const int32_t count = cursor.vint();
        if (count < 0) {
            throw VeltaroError("The compound file [" + name + "] is damaged.");
        }
        std::string previous;
        for (int32_t i = 0; i < count; ++i) {
            const int64_t offset = cursor.int64();
            const std::wstring entry = cursor.string();
            std::string ascii(entry.begin(), entry.end());
            if (!previous.empty()) {
                entries_[previous].length = offset - entries_[previous].offset;
            }
            entries_[ascii] = Slice{whole.file, offset, whole.length - offset};
            previous = ascii;
        }
        compound_ = true;
    }

    // The file `name`; its slice has no file when it is not there.
    Slice find(const std::string& name) const {
        if (compound_) {
            const auto entry = entries_.find(name);
            return entry == entries_.end() ? Slice{} : entry->second;
        }
        std::error_code ignored;
        const std::string path = folder_ + "/" + name;
        return fs::exists(path, ignored) ? plain(path) : Slice{};
    }

  private:
    static Slice plain(const std::string& path) {
        int error = 0;
        std::shared_ptr<const IndexFile> file = IndexFile::open(path, error);
        if (!file) {
            throw VeltaroError("The index file [" + path + "] cannot be opened: " + std::strerror(error));
        }
        return Slice{file, 0, file->length()};
    }

    std::string folder_;
    bool compound_ = false;
    std::map<std::string, Slice> entries_;
};

}  // namespace

struct TermVectorFiles::Segment {
    int32_t base = 0;       // the reader's number of its first document
    int32_t documents = 0;  // how many it holds
    int32_t field = -1;     // the field's number here; -1 when it keeps no vectors of it
    int32_t storeOffset = 0;
    int32_t documentsFormat = 0;
    int32_t fieldsFormat = 0;
    Slice tvx;  // where each document's entry in .tvd begins
    Slice tvd;  // each document's fields with vectors, and where their vectors begin in .tvf
    Slice tvf;  // the vectors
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
    try {
        // The reader's commit is the newest one at its opening, or one just before a newer.
        std::vector<long long> generations;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
            const long long generation = CommitFiles::generationOf(entry.path().filename().string());
            if (generation >= 0) {
                generations.push_back(generation);
            }
        }
        std::sort(generations.rbegin(), generations.rend());
        for (const long long generation : generations) {
            CommitFiles::Commit commit;
            try {
                commit = CommitFiles::read(folder, generation);
            } catch (const VeltaroError&) {
                continue;  // a newer commit being written, or one deleted meanwhile
            }
            if (commit.version != version) {
                continue;
            }
            std::unique_ptr<TermVectorFiles> files(new TermVectorFiles());
            const std::wstring wanted(field.begin(), field.end());
            int32_t base = 0;
            for (const CommitFiles::Segment& described : commit.segments) {
                Segment segment;
                segment.base = base;
                segment.documents = described.documents;
                base += described.documents;
                const bool compound =
                    described.compound == 1 ||
                    (described.compound == 0 && fs::exists(folder + "/" + described.name + ".cfs", error));
                const SegmentFolder own =
                    compound ? SegmentFolder(folder, described.name + ".cfs") : SegmentFolder(folder);
                // The field's number: its place among the segment's fields.
                const Slice names = own.find(described.name + ".fnm");
                if (!names.file) {
                    return nullptr;
                }
                Cursor cursor(names, 0);
                const int32_t count = cursor.vint();
                for (int32_t number = 0; number < count; ++number) {
                    const std::wstring name = cursor.string();
                    const uint8_t bits = cursor.byte();
                    if (name == wanted && segment.field < 0 && (bits & kFieldHasVector) != 0) {
                        segment.field = number;
                    }
                    if (name == wanted) {
                        break;
                    }
                }
                if (segment.field >= 0) {
                    const bool shared = described.storeOffset != -1;
                    const SegmentFolder store = !shared ? own
                                                : described.storeIsCompound
                                                    ? SegmentFolder(folder, described.storeSegment + ".cfx")
                                                    : SegmentFolder(folder);
                    const std::string& storeName = shared ? described.storeSegment : described.name;
                    segment.tvx = store.find(storeName + ".tvx");
                    if (segment.tvx.file) {
                        segment.tvd = store.find(storeName + ".tvd");
                        segment.tvf = store.find(storeName + ".tvf");
                        if (!segment.tvd.file || !segment.tvf.file) {
                            return nullptr;
                        }
                        segment.storeOffset = shared ? described.storeOffset : 0;
                        if (Cursor(segment.tvx, 0).int32() > kVectorFormat) {
                            return nullptr;
                        }
                        segment.documentsFormat = Cursor(segment.tvd, 0).int32();
                        segment.fieldsFormat = Cursor(segment.tvf, 0).int32();
                        if (segment.documentsFormat > kVectorFormat || segment.fieldsFormat > kVectorFormat) {
                            return nullptr;
                        }
                    } else {
                        segment.field = -1;  // the segment keeps no vectors at all
                    }
                }
                files->segments_.push_back(std::move(segment));
            }
            if (base != documents) {
                return nullptr;
            }
            return files;
        }
        return nullptr;
    } catch (const VeltaroError&) {
        return nullptr;
    } catch (CLuceneError&) {
        return nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

bool TermVectorFiles::read(int32_t number, int32_t limit, Vector& vector) const {
    vector.clear();
    // The last segment that begins at or before the document (a segment without documents
    // begins where the next does).
    const auto after = std::upper_bound(segments_.begin(), segments_.end(), number,
                                        [](int32_t n, const Segment& s) { return n < s.base; });
    if (after == segments_.begin() || number < 0) {
        return false;
    }
    const Segment& segment = *(after - 1);
    if (segment.field < 0 || number - segment.base >= segment.documents) {
        return false;
    }
    const int64_t local = number - segment.base;
    Cursor documents(segment.tvd,
                     Cursor(segment.tvx, (local + segment.storeOffset) * 8 + kFormatSize).int64());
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

    Cursor fields(segment.tvf, position);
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
