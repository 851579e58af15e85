#include "index/StoredFieldFiles.h"

#include "index/CommitSegmentFiles.h"
#include "index/IndexBytes.h"
#include "index/IndexFileSlice.h"

#include <cstdlib>
#include <new>
#include <vector>

namespace veltaro {

namespace {

using lucene::document::Field;

// A stored field's flags in `.fdt`.
constexpr std::uint8_t kTokenized = 0x1;
constexpr std::uint8_t kBinary = 0x2;
constexpr std::uint8_t kCompressed = 0x4;
constexpr std::int64_t kPointerSize = 8;
// A document's bytes are read at once; a damaged pointer must not make a huge buffer.
constexpr std::int64_t kLargestDocument = std::int64_t{64} << 20;

struct Free {
    void operator()(TCHAR* text) const { std::free(text); }
};

// Bytes this reader does not expect: the document is left to the library.
struct Unexpected {};

// One document's bytes in memory.
class DocumentBytes {
  public:
    DocumentBytes(const std::uint8_t* at, const std::uint8_t* end) : at_(at), end_(end) {}

    std::uint8_t byte() {
        if (at_ == end_) {
            throw Unexpected{};
        }
        return *at_++;
    }
    std::int32_t vint() { return static_cast<std::int32_t>(IndexBytes::variable<std::uint32_t>(*this)); }
    std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

  private:
    const std::uint8_t* at_;
    const std::uint8_t* end_;
};

// Reads `count` bytes at `offset` of `slice` into `into`; false when the file ends first.
bool readFully(const IndexFileSlice& slice, std::int64_t offset, std::uint8_t* into, std::size_t count) {
    return slice.file->readFully(into, count, slice.offset + offset);
}

}  // namespace

struct StoredFieldFiles::Store {
    IndexFileSlice fdx;  // per document, where its fields begin in .fdt
    IndexFileSlice fdt;  // the fields
};

StoredFieldFiles::StoredFieldFiles() = default;
StoredFieldFiles::~StoredFieldFiles() = default;

std::unique_ptr<StoredFieldFiles> StoredFieldFiles::open(const std::string& folder, std::int64_t version,
                                                         std::int32_t documents) {
    return CommitSegmentFiles::orNull([&]() -> std::unique_ptr<StoredFieldFiles> {
        std::unique_ptr<CommitSegmentFiles> commit = CommitSegmentFiles::open(folder, version, documents);
        if (!commit) {
            return nullptr;
        }
        std::unique_ptr<StoredFieldFiles> files(new StoredFieldFiles());
        for (const CommitSegmentFiles::Segment& segment : commit->segments()) {
            Store store;
            store.fdx = segment.storeFile("fdx");
            store.fdt = segment.storeFile("fdt");
            if (segment.documents > 0 && (!store.fdx.file || !store.fdt.file)) {
                return nullptr;
            }
            files->stores_.push_back(std::move(store));
        }
        files->commit_ = std::move(commit);
        return files;
    });
}

bool StoredFieldFiles::read(std::int32_t number, lucene::document::Document& document) const {
    const CommitSegmentFiles::Segment* segment = commit_->segmentOf(number);
    if (segment == nullptr) {
        return false;
    }
    const Store& store = stores_[static_cast<std::size_t>(segment - commit_->segments().data())];
    // The document's entry in .fdx and the next one, whose pointer ends the document's bytes;
    // the last document's end at the end of .fdt.
    const std::int64_t entry = static_cast<std::int64_t>(number - segment->base) + segment->storeOffset;
    if ((entry + 1) * kPointerSize > store.fdx.length) {
        return false;
    }
    const bool last = (entry + 2) * kPointerSize > store.fdx.length;
    std::uint8_t pointers[2 * kPointerSize];
    if (!readFully(store.fdx, entry * kPointerSize, pointers, last ? kPointerSize : 2 * kPointerSize)) {
        return false;
    }
    DocumentBytes pointerBytes(pointers, pointers + sizeof pointers);
    const auto pointer = [&pointerBytes] {
        return static_cast<std::int64_t>(IndexBytes::bigEndian<std::uint64_t>(pointerBytes));
    };
    const std::int64_t start = pointer();
    const std::int64_t end = last ? store.fdt.length : pointer();
    if (start < 0 || end < start || end > store.fdt.length || end - start > kLargestDocument) {
        return false;
    }
    const std::size_t length = static_cast<std::size_t>(end - start);
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(length);
    if (!readFully(store.fdt, start, buffer.get(), length)) {
        return false;
    }

    std::vector<std::unique_ptr<Field>> fields;
    try {
        DocumentBytes bytes(buffer.get(), buffer.get() + length);
        const std::int32_t count = bytes.vint();
        if (count < 0) {
            return false;
        }
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int32_t fieldNumber = bytes.vint();
            if (fieldNumber < 0 || static_cast<std::size_t>(fieldNumber) >= segment->fields.size()) {
                return false;
            }
            const CommitSegmentFiles::Field& described =
                segment->fields[static_cast<std::size_t>(fieldNumber)];
            const std::uint8_t bits = bytes.byte();
            if ((bits & (kBinary | kCompressed)) != 0 || bits > (kTokenized | kBinary | kCompressed)) {
                return false;  // binary, compressed, or flags this layout does not have
            }
            const std::int32_t characters = bytes.vint();
            // Every character takes one byte at least.
            if (characters < 0 || static_cast<std::size_t>(characters) > bytes.left()) {
                return false;
            }
            // The library frees a field's text with free().
            std::unique_ptr<TCHAR, Free> value(
                static_cast<TCHAR*>(std::malloc((static_cast<std::size_t>(characters) + 1) * sizeof(TCHAR))));
            if (!value) {
                throw std::bad_alloc();
            }
            IndexBytes::chars(bytes, value.get(), characters);
            value.get()[characters] = 0;
            // The library gathers a read field's flags in one byte, which keeps the store and
            // index flags and drops the term vector ones.
            const bool indexed = (described.flags & CommitSegmentFiles::kIndexed) != 0;
            const Field::Index index = !indexed                   ? Field::INDEX_NO
                                       : (bits & kTokenized) != 0 ? Field::INDEX_TOKENIZED
                                                                  : Field::INDEX_UNTOKENIZED;
            const int config = static_cast<int>(Field::STORE_YES) | static_cast<int>(index);
            auto field = std::make_unique<Field>(described.name.c_str(), value.get(), config, false);
            static_cast<void>(value.release());  // the field's now
            field->setOmitNorms((described.flags & CommitSegmentFiles::kOmitNorms) != 0);
            fields.push_back(std::move(field));
        }
    } catch (const Unexpected&) {
        return false;
    }
    for (std::unique_ptr<Field>& field : fields) {
        document.add(*field);
        field.release();  // the document's now
    }
    return true;
}

}  // namespace veltaro
