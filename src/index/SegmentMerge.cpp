/*
 * Merges several index segments into one new segment and packs its files into a single compound
 * file. write first asks refusal whether the inputs can be merged at all, then writes the plain
 * files in three parallel parts, joins them with writeCompound and deletes the plain ones. The
 * parts share only the inputs, which they read: newNumbers tells which documents stay (negative
 * means dropped) and newFields maps a segment's field numbers to the merged ones. Each part walks
 * the inputs in the same order, so that a document has the same number in every file.
 */
#include "index/SegmentMerge.h"

#include <CLucene.h>

#include "index/IndexFileCursor.h"
#include "index/IndexFileStream.h"
#include "index/IndexFileWriter.h"
#include "index/LuceneCall.h"
#include "index/MergedCommit.h"
#include "index/SegmentMergeInputs.h"
#include "index/SegmentPostingsMerge.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

using Fields = std::vector<SegmentMergeInputs::Field>;

// The layout of term vector files CLucene 2.3 writes and reads.
constexpr std::int32_t kVectorFormat = 2;
// The read buffer of each of a segment's files read front to back (`.fdt`, `.tvd`, `.tvf`).
constexpr std::size_t kReadBuffer = 256 * 1024;
// Bits of a vector's flag byte in `.tvf`: each occurrence of a term carries a position, or a start
// and an end offset, or both.
constexpr std::uint8_t kVectorPositions = 0x1;
constexpr std::uint8_t kVectorOffsets = 0x2;
// A stored field's flag of a tokenized text; the others (binary, compressed) are not re-encoded.
constexpr std::uint8_t kTokenized = 0x1;
// The field flags of `.fnm` that CLucene 2.3 writes.
constexpr std::uint8_t kKnownFieldFlags = 0x3f;
// These four bytes come before the first field's norms, hence the 4 in the offset writeNorms reads
// from.
const std::uint8_t kNormsHeader[] = {'N', 'R', 'M', 0xff};

// The one test for whether a field has a block in `.nrm`. Reading, writing and the list of files
// all go by it, so they agree on which blocks exist.
bool hasNorms(std::uint8_t flags) {
    return (flags & CommitSegmentFiles::kIndexed) != 0 && (flags & CommitSegmentFiles::kOmitNorms) == 0;
}

bool anyNorms(const Fields& fields) {
    return std::any_of(fields.begin(), fields.end(), [](const auto& field) { return hasNorms(field.flags); });
}

bool anyVectors(const Fields& fields) {
    return std::any_of(fields.begin(), fields.end(),
                       [](const auto& field) { return (field.flags & CommitSegmentFiles::kHasVector) != 0; });
}

std::string path(const std::string& folder, const std::string& name) {
    return (fs::path(folder) / name).string();
}

[[noreturn]] void damaged(const SegmentMergeInputs::Source& source, const std::string& what) {
    throw VeltaroError("The segment [" + source.folder + "/" + source.segment.name + "] has " + what + ".");
}

// The pointers of a segment's entries in a store's index file (`.fdx`, `.tvx`): one more than
// its documents, the last being where the next entry begins, or `end` after the file's last.
std::vector<std::int64_t> entryPointers(const SegmentMergeInputs::Source& source, const IndexFileSlice& index,
                                        std::int64_t header, std::int64_t end) {
    // `storeOffset` is the segment's first entry in a store that may hold other segments'
    // documents as well. With a header of 4 bytes, an index file of 84 bytes has (84 - 4) / 8 = 10
    // entries.
    const std::int32_t documents = source.segment.documents;
    const std::int64_t entries = (index.length - header) / 8;
    if (source.storeOffset + static_cast<std::int64_t>(documents) > entries) {
        damaged(source, "fewer stored entries than documents");
    }
    std::vector<std::int64_t> pointers;
    pointers.reserve(static_cast<std::size_t>(documents) + 1);
    IndexFileCursor cursor(index, header + 8 * static_cast<std::int64_t>(source.storeOffset));
    // One entry past the segment's own is read if the file has it. Of 10 entries, offset 2 and 4
    // documents read entries 2 to 6, five pointers; offset 6 and 4 documents read 6 to 9, only
    // four, and `end` is added as the fifth.
    const std::int64_t last = std::min<std::int64_t>(entries, source.storeOffset + documents + 1);
    for (std::int64_t entry = source.storeOffset; entry < last; ++entry) {
        pointers.push_back(cursor.int64());
    }
    if (static_cast<std::int32_t>(pointers.size()) == documents) {
        pointers.push_back(end);
    }
    return pointers;
}

// A field's number is not written: it is the field's place in this list, which is what the numbers
// in newFields refer to.
void writeFieldInfos(const Fields& fields, const std::string& file) {
    IndexFileWriter out(file);
    out.vint(static_cast<std::int32_t>(fields.size()));
    for (const auto& field : fields) {
        out.string(field.name);
        out.byte(field.flags);
    }
    out.close();
}

// Copies `length` bytes of `from` at `offset` to `out`.
void copyBytes(const IndexFileSlice& from, std::int64_t offset, std::int64_t length, IndexFileWriter& out,
               std::vector<std::uint8_t>& buffer) {
    while (length > 0) {
        // Goes through the buffer piece by piece: 150000 bytes with a buffer of 65536 take pieces
        // of 65536, 65536 and 18928.
        const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(length, buffer.size()));
        // Checked against the slice and not the file: within a compound file the bytes behind the
        // slice belong to another entry, and reading them would succeed unnoticed.
        if (offset + static_cast<std::int64_t>(piece) > from.length ||
            !from.file->readFully(buffer.data(), piece, from.offset + offset)) {
            _CLTHROWA(CL_ERR_IO, "read past EOF");
        }
        out.bytes(buffer.data(), piece);
        offset += static_cast<std::int64_t>(piece);
        length -= static_cast<std::int64_t>(piece);
    }
}

// A stored document re-encoded as the library's FieldsWriter writes the document its merge
// reads (FieldSelector LOAD_FOR_MERGE): the merged field numbers, each text decoded and
// written again up to its first NUL character.
void rewriteDocument(const SegmentMergeInputs::Source& source, const SegmentMergeInput& input,
                     IndexFileStream& cursor, std::int64_t start, IndexFileWriter& out,
                     std::vector<wchar_t>& text) {
    cursor.seek(start);
    const std::int32_t count = cursor.vint();
    out.vint(count);
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t number = cursor.vint();
        const std::uint8_t bits = cursor.byte();
        // Checked before it is used as an index into newFields.
        if (number < 0 || number >= static_cast<std::int32_t>(input.newFields.size())) {
            damaged(source, "a stored field of no known number");
        }
        // The value of another kind would not be a length and characters, so reading on as text
        // would lose the place in the stream.
        if ((bits & ~kTokenized) != 0) {
            throw SegmentMerge::Refused("A stored value of a kind the merge does not re-encode.");
        }
        out.vint(input.newFields[static_cast<std::size_t>(number)]);
        out.byte(bits);
        const std::int32_t length = cursor.vint();
        // A text has at least one byte for each character, so a length above that of the file
        // cannot be right; the check also bounds the buffer allocated next.
        if (length < 0 || length > cursor.length()) {
            damaged(source, "a damaged stored text");
        }
        text.resize(static_cast<std::size_t>(length));
        cursor.chars(text.data(), length);
        // A stored text of five characters, "ab", NUL, "cd", is written as "ab" with length 2. All
        // five have been read by then, so the stream stands at the next field.
        const auto end = std::find(text.begin(), text.end(), L'\0');
        out.string(text.data(), static_cast<std::size_t>(end - text.begin()));
    }
}

// Writes `.fdt`, the kept documents one after the other, and `.fdx`, the place in `.fdt` where
// each begins. A segment whose field numbers stay the same is copied in runs of raw bytes; another
// one is decoded and encoded anew, since the numbers are part of each document's bytes.
void writeStoredFields(const SegmentMergeInputs& inputs, const std::string& folder,
                       const std::string& segment) {
    IndexFileWriter fdx(path(folder, segment + ".fdx"));
    IndexFileWriter fdt(path(folder, segment + ".fdt"));
    std::vector<std::uint8_t> buffer(1 << 16);
    std::vector<wchar_t> text;
    for (std::size_t at = 0; at < inputs.inputs().size(); ++at) {
        const SegmentMergeInput& input = inputs.inputs()[at];
        const SegmentMergeInputs::Source& source = inputs.sources()[at];
        // A segment without documents is passed over before its store files are looked up, so it
        // may lack them.
        if (input.documents == 0) {
            continue;
        }
        const IndexFileSlice index = source.store->find(source.storeName + ".fdx");
        const IndexFileSlice data = source.store->find(source.storeName + ".fdt");
        if (!index.file || !data.file) {
            damaged(source, "no stored fields");
        }
        const std::vector<std::int64_t> pointers = entryPointers(source, index, 0, data.length);
        // Raw copying needs every field to keep its number: newFields of 0, 1, 2 allows it, 0, 2,
        // 1 does not.
        bool sameNumbers = true;
        for (std::size_t number = 0; number < input.newFields.size(); ++number) {
            sameNumbers = sameNumbers && input.newFields[number] == static_cast<std::int32_t>(number);
        }
        // A segment numbered otherwise is read document after document, front to back.
        std::unique_ptr<IndexFileStream> documents =
            sameNumbers ? nullptr
                        : std::make_unique<IndexFileStream>(data, kReadBuffer, source.storeName + ".fdt");
        for (std::int32_t document = 0; document < input.documents;) {
            // A dropped document gets no entry in `.fdx`, so the entries stay in step with the new
            // document numbers.
            if (input.newNumbers[static_cast<std::size_t>(document)] < 0) {
                ++document;
                continue;
            }
            if (!sameNumbers) {
                // Must come before the document is written, as it records where the document
                // begins.
                fdx.int64(fdt.position());
                rewriteDocument(source, input, *documents, pointers[static_cast<std::size_t>(document)], fdt,
                                text);
                ++document;
                continue;
            }
            // A run of documents left, copied as they are.
            std::int32_t end = document;
            while (end < input.documents && input.newNumbers[static_cast<std::size_t>(end)] >= 0) {
                ++end;
            }
            const std::int64_t first = pointers[static_cast<std::size_t>(document)];
            const std::int64_t base = fdt.position();
            for (std::int32_t i = document; i < end; ++i) {
                // Moves each pointer by the distance between the old and the new start of the run:
                // documents at 100 and 130, with the run ending at 170 and `base` 1000, get 1000
                // and 1030, and 70 bytes are copied.
                fdx.int64(base + pointers[static_cast<std::size_t>(i)] - first);
            }
            // `end` may equal the number of documents; the extra pointer from entryPointers is
            // there for that case.
            const std::int64_t length = pointers[static_cast<std::size_t>(end)] - first;
            if (length < 0) {
                damaged(source, "stored fields out of order");
            }
            copyBytes(data, first, length, fdt, buffer);
            document = end;
        }
    }
    fdt.close();
    fdx.close();
}

// The term vectors of one document re-encoded as the library's TermVectorsWriter writes the
// vectors its reader gives: the merged field numbers, and every term's whole text (that
// writer never advances the text it measures the shared prefix against).
class VectorWriter {
  public:
    VectorWriter(IndexFileWriter& tvd, IndexFileWriter& tvf) : tvd_(tvd), tvf_(tvf) {}

    // The vectors of one document of `input`: its entry at `at` in `tvd`, its fields' in `tvf`.
    // Both streams walk their files front to back, document after document.
    void document(const SegmentMergeInputs::Source& source, const SegmentMergeInput& input,
                  IndexFileStream& tvd, IndexFileStream& tvf, std::int64_t at) {
        // An entry in `.tvd` is the count of fields, then all their numbers, then a pointer into
        // `.tvf` for each. The output keeps that order, so the numbers are written before any
        // field is copied.
        tvd.seek(at);
        const std::int32_t count = tvd.vint();
        if (count < 0 || count > static_cast<std::int32_t>(input.newFields.size())) {
            damaged(source, "a damaged term vector");
        }
        tvd_.vint(count);
        for (std::int32_t i = 0; i < count; ++i) {
            const std::int32_t number = tvd.vint();
            if (number < 0 || number >= static_cast<std::int32_t>(input.newFields.size())) {
                damaged(source, "a term vector of no known field");
            }
            tvd_.vint(input.newFields[static_cast<std::size_t>(number)]);
        }
        std::int64_t pointer = 0;
        pointers_.clear();
        for (std::int32_t i = 0; i < count; ++i) {
            // The stored pointers are deltas, the first one from 0: 40 and 25 stand for the places
            // 40 and 65. The sum is kept here while the stream in `.tvd` stays where it is and the
            // one in `.tvf` jumps to the field.
            pointer += tvd.vlong();
            // The new place is known only now, so it is remembered and written to `.tvd` after the
            // last field.
            pointers_.push_back(tvf_.position());
            if (pointer < 0 || pointer >= tvf.length()) {
                damaged(source, "a damaged term vector");
            }
            tvf.seek(pointer);
            field(source, tvf);
        }
        // Back to deltas, again starting from 0 for each document.
        std::int64_t last = 0;
        for (const std::int64_t written : pointers_) {
            tvd_.vlong(written - last);
            last = written;
        }
    }

  private:
    // A field's terms are written whole (the library's writer shares no prefix between them),
    // their texts cut at a NUL as the library cuts them; the positions and offsets go over as
    // they are stored.
    void field(const SegmentMergeInputs::Source& source, IndexFileStream& tvf) {
        const std::int32_t terms = tvf.vint();
        if (terms == 0) {
            throw SegmentMerge::Refused("An empty term vector.");
        }
        if (terms < 0) {
            damaged(source, "a damaged term vector");
        }
        // Other bits are dropped. What is left is below 0x80, so the variable-length form written
        // below is a single byte like the one read.
        const std::uint8_t bits = tvf.byte() & (kVectorPositions | kVectorOffsets);
        tvf_.vint(terms);
        tvf_.vint(bits);
        // Numbers stored for each occurrence: 1 for a position, 2 for the offsets, 3 for both.
        const std::int32_t perOccurrence =
            ((bits & kVectorPositions) != 0 ? 1 : 0) + ((bits & kVectorOffsets) != 0 ? 2 : 0);
        for (std::int32_t term = 0; term < terms; ++term) {
            // A term is stored as the length it shares with the term before it and the characters
            // added. text_ holds that earlier term, so the shared length may not exceed its size.
            const std::int32_t shared = tvf.vint();
            const std::int32_t added = tvf.vint();
            if (shared < 0 || added < 0 || shared > static_cast<std::int32_t>(text_.size()) ||
                added > tvf.length()) {
                damaged(source, "a damaged term vector");
            }
            // Resizing keeps the shared characters in place: after "lesson", 4 shared and 2 added
            // characters "en" give "lessen", which goes out as 0 shared, 6 added and the whole
            // text.
            text_.resize(static_cast<std::size_t>(shared + added));
            tvf.chars(text_.data() + shared, added);
            // Only the written text ends at the NUL. text_ itself stays whole, because the next
            // term's shared length counts against the text as stored.
            const auto end = std::find(text_.begin(), text_.end(), L'\0');
            tvf_.vint(0);
            tvf_.string(text_.data(), static_cast<std::size_t>(end - text_.begin()));
            const std::int32_t frequency = tvf.vint();
            // A third of the largest value, so that the product with perOccurrence, at most 3,
            // still fits in 32 bits: 715827882 * 3 = 2147483646.
            if (frequency < 0 || frequency > (std::numeric_limits<std::int32_t>::max() / 3)) {
                damaged(source, "a damaged term vector");
            }
            tvf_.vint(frequency);
            // These numbers are copied without being decoded into positions or offsets; neither
            // depends on document or field numbers.
            tvf.copyVariables(frequency * perOccurrence, tvf_);
        }
    }

    // The two output files. The parameters named alike in document and field are the input
    // streams.
    IndexFileWriter& tvd_;
    IndexFileWriter& tvf_;
    // Places in the new `.tvf` of the current document's fields; cleared for each document.
    std::vector<std::int64_t> pointers_;
    std::vector<wchar_t> text_;
};

// Each of the three vector files begins with its layout number in 4 bytes. These are the header of
// 4 that writeVectors passes to entryPointers.
void requireVectorFormat(const SegmentMergeInputs::Source& source, const IndexFileSlice& file) {
    IndexFileCursor cursor(file, 0);
    if (cursor.int32() != kVectorFormat) {
        throw SegmentMerge::Refused("Term vector files of another layout.");
    }
    static_cast<void>(source);
}

// Writes the three vector files together: an entry in `.tvx` points to the document in `.tvd`,
// which in turn points to its fields in `.tvf`. It is called only if some merged field has
// vectors, but single segments may still have none.
void writeVectors(const SegmentMergeInputs& inputs, const std::string& folder, const std::string& segment) {
    IndexFileWriter tvx(path(folder, segment + ".tvx"));
    IndexFileWriter tvd(path(folder, segment + ".tvd"));
    IndexFileWriter tvf(path(folder, segment + ".tvf"));
    tvx.int32(kVectorFormat);
    tvd.int32(kVectorFormat);
    tvf.int32(kVectorFormat);
    VectorWriter writer(tvd, tvf);
    for (std::size_t at = 0; at < inputs.inputs().size(); ++at) {
        const SegmentMergeInput& input = inputs.inputs()[at];
        const SegmentMergeInputs::Source& source = inputs.sources()[at];
        if (input.documents == 0) {
            continue;
        }
        // The library reads vectors of a segment whose fields have them.
        const IndexFileSlice index =
            anyVectors(source.fields) ? source.store->find(source.storeName + ".tvx") : IndexFileSlice{};
        IndexFileSlice documents;
        IndexFileSlice fields;
        std::vector<std::int64_t> pointers;
        std::unique_ptr<IndexFileStream> documentStream;
        std::unique_ptr<IndexFileStream> fieldStream;
        // Without a `.tvx` the streams and pointers stay empty and are not touched below: each
        // document kept from the segment then counts as one without vectors.
        if (index.file) {
            documents = source.store->find(source.storeName + ".tvd");
            fields = source.store->find(source.storeName + ".tvf");
            if (!documents.file || !fields.file) {
                damaged(source, "term vector files missing");
            }
            requireVectorFormat(source, index);
            requireVectorFormat(source, documents);
            requireVectorFormat(source, fields);
            pointers = entryPointers(source, index, 4, documents.length);
            documentStream =
                std::make_unique<IndexFileStream>(documents, kReadBuffer, source.storeName + ".tvd");
            fieldStream = std::make_unique<IndexFileStream>(fields, kReadBuffer, source.storeName + ".tvf");
        }
        for (std::int32_t document = 0; document < input.documents; ++document) {
            if (input.newNumbers[static_cast<std::size_t>(document)] < 0) {
                continue;
            }
            // Every kept document gets an entry, even one without vectors, whose entry in `.tvd`
            // is a field count of 0. The entries are found by document number, so a gap would
            // shift all later documents.
            tvx.int64(tvd.position());
            if (!index.file) {
                tvd.vint(0);
                continue;
            }
            writer.document(source, input, *documentStream, *fieldStream,
                            pointers[static_cast<std::size_t>(document)]);
        }
    }
    tvf.close();
    tvd.close();
    tvx.close();
}

// Writes one block for each merged field with norms, in the order of the merged fields, and in it
// one byte for each kept document. The outer loop therefore runs over fields and the inner one
// over segments.
void writeNorms(const SegmentMergeInputs& inputs, const std::string& folder, const std::string& segment) {
    IndexFileWriter nrm(path(folder, segment + ".nrm"));
    nrm.bytes(kNormsHeader, sizeof kNormsHeader);
    // The norm of a document in a segment where the field is missing or has no norms: the encoded
    // 1.0, which leaves a score unchanged as a factor.
    const std::uint8_t fake = lucene::search::Similarity::encodeNorm(1.0f);
    std::vector<std::uint8_t> norms;
    for (const SegmentMergeInputs::Field& field : inputs.fields()) {
        if (!hasNorms(field.flags)) {
            continue;
        }
        for (std::size_t at = 0; at < inputs.inputs().size(); ++at) {
            const SegmentMergeInput& input = inputs.inputs()[at];
            const SegmentMergeInputs::Source& source = inputs.sources()[at];
            // Also sets the size to the segment's document count, the length of the block read
            // over it below.
            norms.assign(static_cast<std::size_t>(input.documents), fake);
            // Its place among the segment's fields with norms, in their order.
            std::int64_t place = -1;
            std::int64_t counted = 0;
            // Matched by name, since field numbers differ between segments. With title (norms), id
            // (none) and body (norms), body has place 1.
            for (const SegmentMergeInputs::Field& own : source.fields) {
                if (hasNorms(own.flags)) {
                    if (own.name == field.name) {
                        place = counted;
                    }
                    ++counted;
                }
            }
            if (place >= 0 && input.documents > 0) {
                // Norms come from the segment's own files under its own name, while stored fields
                // and vectors come from the store, which may have another name.
                const IndexFileSlice file = input.files->find(input.name + ".nrm");
                // The block has a byte for dropped documents too, so its length is the full
                // document count: place 1 among 100 documents begins at 4 + 100 = 104.
                const std::int64_t offset = 4 + place * input.documents;
                if (!file.file || offset + input.documents > file.length ||
                    !file.file->readFully(norms.data(), norms.size(), file.offset + offset)) {
                    damaged(source, "norms cut short");
                }
            }
            for (std::int32_t document = 0; document < input.documents; ++document) {
                if (input.newNumbers[static_cast<std::size_t>(document)] >= 0) {
                    nrm.byte(norms[static_cast<std::size_t>(document)]);
                }
            }
        }
    }
    nrm.close();
}

// The bytes a variable-length number takes, 7 bits in each: 127 takes one, 128 two. It has to
// agree with what IndexFileWriter writes, as the offsets in the compound file are worked out from
// it in advance.
std::int64_t variableLength(std::uint64_t value) {
    std::int64_t bytes = 1;
    while (value > 0x7f) {
        value >>= 7;
        ++bytes;
    }
    return bytes;
}

// The compound file of CompoundFileWriter: the count of entries, each entry's offset and name,
// then the files one after the other.
void writeCompound(const std::vector<std::string>& entries, const std::string& folder,
                   const std::string& file) {
    std::vector<IndexFileSlice> slices;
    // First adds up the directory's size, where the first file will begin. Each entry takes 8
    // bytes for its offset, then the name's length and its characters: two names of 6 characters
    // give 1 + 2 * (8 + 1 + 6) = 31.
    std::int64_t offset = variableLength(entries.size());
    for (const std::string& entry : entries) {
        offset += 8 + variableLength(entry.size()) + static_cast<std::int64_t>(entry.size());
        // Takes the file's length as it is now, so every file listed must be completely written
        // and closed before this call.
        slices.push_back(SegmentFolder(folder).find(entry));
        if (!slices.back().file) {
            throw VeltaroError("The merged file [" + path(folder, entry) + "] is missing.");
        }
    }
    IndexFileWriter out(path(folder, file));
    out.vint(static_cast<std::int32_t>(entries.size()));
    for (std::size_t at = 0; at < entries.size(); ++at) {
        // With a directory of 31 bytes and a first file of 50, the entries get the offsets 31 and
        // 81. The files must follow below in the same order.
        out.int64(offset);
        const std::wstring name(entries[at].begin(), entries[at].end());
        out.string(name);
        offset += slices[at].length;
    }
    std::vector<std::uint8_t> buffer(1 << 16);
    for (const IndexFileSlice& slice : slices) {
        copyBytes(slice, 0, slice.length, out, buffer);
    }
    out.close();
}

void removeFiles(const std::string& folder, const std::vector<std::string>& names) {
    // Errors are ignored because after a failed merge some of the names may not have been created.
    for (const std::string& name : names) {
        std::error_code ignored;
        fs::remove(path(folder, name), ignored);
    }
}

}  // namespace

// Names the first reason why this merge cannot take the inputs, or gives an empty text if it can.
// It looks only at what is known about the segments and opens no file, so a segment that passes
// may still be refused while its contents are read.
std::string SegmentMerge::refusal(const SegmentMergeInputs& inputs) {
    if (inputs.documents() == 0) {
        return "no document is left";
    }
    for (const SegmentMergeInputs::Field& field : inputs.fields()) {
        if ((field.flags & CommitSegmentFiles::kPayloads) != 0 || (field.flags & ~kKnownFieldFlags) != 0) {
            return "a field with payloads or unknown flags";
        }
    }
    for (const SegmentMergeInputs::Source& source : inputs.sources()) {
        // writeNorms reads a segment's `.nrm` alone, so norms held in a file of their own, with a
        // generation other than -1, would be lost.
        for (const long long generation : source.segment.normGenerations) {
            if (generation != -1) {
                return "norms kept apart in " + source.segment.name;
            }
        }
        // Only matters if the segment has norms at all; without them there is no file to read.
        if (!source.segment.hasSingleNormFile && anyNorms(source.fields)) {
            return "norms in a file for each field in " + source.segment.name;
        }
        for (const SegmentMergeInputs::Field& field : source.fields) {
            if ((field.flags & ~kKnownFieldFlags) != 0) {
                return "unknown field flags in " + source.segment.name;
            }
        }
    }
    return "";
}

// Lists the plain files that go into the compound file, in their order there. The conditions for
// norms and vectors must match those under which write creates the files: a listed file that was
// not written makes writeCompound throw, and one written but not listed would be left in the
// folder.
std::vector<std::string> SegmentMerge::compoundEntries(const SegmentMergeInputs& inputs,
                                                       const std::string& segment) {
    std::vector<std::string> entries;
    for (const char* extension : {".fnm", ".frq", ".prx", ".fdx", ".fdt", ".tii", ".tis"}) {
        entries.push_back(segment + extension);
    }
    if (anyNorms(inputs.fields())) {
        entries.push_back(segment + ".nrm");
    }
    if (anyVectors(inputs.fields())) {
        for (const char* extension : {".tvx", ".tvd", ".tvf"}) {
            entries.push_back(segment + extension);
        }
    }
    return entries;
}

void SegmentMerge::write(const SegmentMergeInputs& inputs, const std::string& folder,
                         const std::string& segment) {
    // Refused here, nothing has been written yet, so there is nothing to remove.
    const std::string refused = refusal(inputs);
    if (!refused.empty()) {
        throw Refused("The merge does not take these segments: " + refused + ".");
    }
    const std::vector<std::string> entries = compoundEntries(inputs, segment);
    // What a failure has to remove: the plain files and the compound file, whichever of them exist
    // by then.
    std::vector<std::string> written = entries;
    written.push_back(segment + ".cfs");
    try {
        // The three parts of the segment's files are written at once, each on a thread of its
        // own; a write the disk refuses fails naming its file (LuceneCall), on the thread
        // that met it, and the first failure is passed on once every part has ended.
        const std::function<void()> parts[] = {
            [&] {
                LuceneCall::writing([&] {
                    writeFieldInfos(inputs.fields(), path(folder, segment + ".fnm"));
                    writeStoredFields(inputs, folder, segment);
                    if (anyNorms(inputs.fields())) {
                        writeNorms(inputs, folder, segment);
                    }
                });
            },
            [&] {
                if (anyVectors(inputs.fields())) {
                    LuceneCall::writing([&] { writeVectors(inputs, folder, segment); });
                }
            },
            [&] {
                try {
                    LuceneCall::writing([&] {
                        SegmentPostingsMerge::merge(inputs.inputs(), inputs.fieldNames(), inputs.documents(),
                                                    folder, segment);
                    });
                } catch (const SegmentPostingsMerge::Unsupported& unsupported) {
                    throw Refused(unsupported.what());
                }
            },
        };
        // One slot for each part. A thread writes only its own slot, and the slots are read after
        // all threads have ended, so no lock is needed.
        std::exception_ptr failures[std::size(parts)];
        {
            // The scope's end joins the threads. This also holds if starting one of them throws:
            // those already running end before the catch below removes their files.
            std::vector<std::jthread> threads;
            // Part 0 runs on the calling thread, so only the others get one.
            for (std::size_t at = 1; at < std::size(parts); ++at) {
                threads.emplace_back([&, at] {
                    try {
                        parts[at]();
                    } catch (...) {
                        // An exception leaving the thread's function would end the process, so it
                        // is carried over to the calling thread.
                        failures[at] = std::current_exception();
                    }
                });
            }
            try {
                parts[0]();
            } catch (...) {
                failures[0] = std::current_exception();
            }
        }
        // If several parts failed, the one listed first is passed on, whichever failed first in
        // time.
        for (const std::exception_ptr& failure : failures) {
            if (failure) {
                std::rethrow_exception(failure);
            }
        }
        MergedCommit::reached(MergedCommit::Step::PlainFilesWritten);
        LuceneCall::writing([&] { writeCompound(entries, folder, segment + ".cfs"); });
        // Only after the compound file is closed, since until then the plain files are the only
        // complete copy of the merged segment.
        removeFiles(folder, entries);
        MergedCommit::reached(MergedCommit::Step::CompoundWritten);
    } catch (...) {
        // Also runs if the step reported after the compound file throws, so a merge that fails
        // does not leave its `.cfs` behind as if it had succeeded.
        removeFiles(folder, written);
        throw;
    }
}

}  // namespace veltaro
