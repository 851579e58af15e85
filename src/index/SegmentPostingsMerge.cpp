#include "index/SegmentPostingsMerge.h"

#include "index/IndexFileStream.h"
#include "index/IndexFileWriter.h"
#include "index/PostingsSkipWriter.h"
#include "index/SegmentMergeInputs.h"
#include "index/TermDictionaryWriter.h"

#include <algorithm>
#include <memory>
#include <numeric>

namespace veltaro {

namespace {

constexpr std::size_t kTermsBuffer = 1 << 16;
constexpr std::size_t kPostingsBuffer = 1 << 18;
// The most bytes one document of a term takes in `.frq`: two numbers of at most five bytes.
constexpr std::ptrdiff_t kPostingBytes = 10;

// A number of seven bits a byte from `in`, which holds at least five bytes; more than five is
// a damaged file.
inline std::uint32_t decode(const std::uint8_t*& in, const std::string& segment) {
    std::uint32_t b = *in++;
    if (b < 0x80) {
        return b;
    }
    std::uint32_t value = b & 0x7f;
    for (int shift = 7; shift < 35; shift += 7) {
        b = *in++;
        value |= (b & 0x7f) << shift;
        if (b < 0x80) {
            return value;
        }
    }
    throw VeltaroError("The postings of the segment [" + segment + "] are damaged.");
}

inline void encode(std::uint8_t*& out, std::uint32_t value) {
    while (value > 0x7f) {
        *out++ = static_cast<std::uint8_t>((value & 0x7f) | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(value);
}

// One input segment read term after term: its dictionary's next term and where its postings
// are.
struct TermCursor {
    TermCursor(const SegmentMergeInput& source, std::size_t order,
               const std::vector<std::int32_t>& fieldRanks)
        : input(source),
          number(order),
          terms(source.files->find(source.name + ".tis"), kTermsBuffer, source.name + ".tis"),
          freqs(source.files->find(source.name + ".frq"), kPostingsBuffer, source.name + ".frq"),
          proxs(source.files->find(source.name + ".prx"), kPostingsBuffer, source.name + ".prx"),
          ranks(fieldRanks) {
        // When no document is deleted, each one's new number is its number shifted.
        const std::vector<std::int32_t>& numbers = source.newNumbers;
        shift = numbers.empty() ? -1 : numbers.front();
        for (std::size_t doc = 0; doc < numbers.size() && shift >= 0; ++doc) {
            if (numbers[doc] != shift + static_cast<std::int32_t>(doc)) {
                shift = -1;
            }
        }
        const std::int32_t format = terms.int32();
        if (format != TermDictionaryWriter::kFormat) {
            throw SegmentPostingsMerge::Unsupported("The term dictionary of the segment [" + source.name +
                                                    "] is of format " + std::to_string(format) + ".");
        }
        left = terms.int64();
        terms.int32();  // its index interval
        skipInterval = terms.int32();
        terms.int32();  // its skip levels
        if (left < 0 || skipInterval <= 0) {
            throw VeltaroError("The term dictionary of the segment [" + source.name + "] is damaged.");
        }
    }

    // Moves to the next term; false after the last.
    bool next() {
        if (left == 0) {
            return false;
        }
        --left;
        const std::int32_t shared = terms.vint();
        const std::int32_t rest = terms.vint();
        if (shared < 0 || rest < 0 || shared > length || rest > (1 << 24)) {
            throw VeltaroError("The term dictionary of the segment [" + input.name + "] is damaged.");
        }
        length = shared + rest;
        if (text.size() < static_cast<std::size_t>(length)) {
            text.resize(static_cast<std::size_t>(length) * 2);
        }
        terms.chars(text.data() + shared, rest);
        field = terms.vint();
        if (field < 0 || static_cast<std::size_t>(field) >= ranks.size()) {
            throw VeltaroError("The term dictionary of the segment [" + input.name +
                               "] names an unknown field.");
        }
        rank = ranks[static_cast<std::size_t>(field)];
        docFreq = terms.vint();
        freqPointer += terms.vlong();
        proxPointer += terms.vlong();
        if (docFreq >= skipInterval) {
            terms.vint();  // its skip list's offset
        }
        return true;
    }

    // The term's order against `other`'s: by field name, then text compared as C strings of
    // wide characters, as the library compares its terms.
    int compare(const TermCursor& other) const {
        if (rank != other.rank) {
            return rank < other.rank ? -1 : 1;
        }
        for (std::int32_t i = 0;; ++i) {
            const wchar_t a = i < length ? text[static_cast<std::size_t>(i)] : L'\0';
            const wchar_t b = i < other.length ? other.text[static_cast<std::size_t>(i)] : L'\0';
            if (a != b) {
                return a < b ? -1 : 1;
            }
            if (a == L'\0') {
                return 0;
            }
        }
    }
    // Whether both stand at the same term, as the library tells (same length too).
    bool same(const TermCursor& other) const { return length == other.length && compare(other) == 0; }
    // The heap's order: by term, then by the inputs' order.
    bool before(const TermCursor& other) const {
        const int order = compare(other);
        return order != 0 ? order < 0 : number < other.number;
    }

    const SegmentMergeInput& input;
    const std::size_t number;
    IndexFileStream terms;
    IndexFileStream freqs;
    IndexFileStream proxs;
    const std::vector<std::int32_t>& ranks;  // by the input's field number
    std::int32_t shift = -1;                 // what every document's number moves by, or -1
    std::int64_t left = 0;
    std::int32_t skipInterval = 0;
    std::vector<wchar_t> text = std::vector<wchar_t>(64);
    std::int32_t length = 0;
    std::int32_t field = 0;
    std::int32_t rank = 0;
    std::int32_t docFreq = 0;
    std::int64_t freqPointer = 0;
    std::int64_t proxPointer = 0;
};

// The cursors not yet at their end, the one with the smallest term on top: a binary heap
// whose top can be moved on in place (one pass down instead of a removal and an insertion).
class TermHeap {
  public:
    void push(TermCursor* cursor) {
        items_.push_back(cursor);
        std::size_t at = items_.size() - 1;
        while (at > 0) {
            const std::size_t parent = (at - 1) / 2;
            if (!cursor->before(*items_[parent])) {
                break;
            }
            items_[at] = items_[parent];
            at = parent;
        }
        items_[at] = cursor;
    }
    TermCursor* top() const { return items_.front(); }
    bool empty() const { return items_.empty(); }
    // The smallest but the top; null when the top is alone.
    const TermCursor* second() const {
        if (items_.size() < 2) {
            return nullptr;
        }
        if (items_.size() == 2 || items_[1]->before(*items_[2])) {
            return items_[1];
        }
        return items_[2];
    }
    void pop() {
        items_.front() = items_.back();
        items_.pop_back();
        if (!items_.empty()) {
            down();
        }
    }
    // After the top cursor has moved on to a later term.
    void down() {
        TermCursor* const moved = items_.front();
        const std::size_t size = items_.size();
        std::size_t at = 0;
        for (;;) {
            std::size_t child = 2 * at + 1;
            if (child >= size) {
                break;
            }
            if (child + 1 < size && items_[child + 1]->before(*items_[child])) {
                ++child;
            }
            if (!items_[child]->before(*moved)) {
                break;
            }
            items_[at] = items_[child];
            at = child;
        }
        items_[at] = moved;
    }

  private:
    std::vector<TermCursor*> items_;
};

}  // namespace

void SegmentPostingsMerge::merge(const std::vector<SegmentMergeInput>& inputs,
                                 const std::vector<std::wstring>& fieldNames, std::int32_t documents,
                                 const std::string& folder, const std::string& segment) {
    // Each merged field's place in the order of names.
    std::vector<std::int32_t> order(fieldNames.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) {
        return fieldNames[static_cast<std::size_t>(a)] < fieldNames[static_cast<std::size_t>(b)];
    });
    std::vector<std::int32_t> mergedRank(fieldNames.size());
    for (std::size_t place = 0; place < order.size(); ++place) {
        mergedRank[static_cast<std::size_t>(order[place])] = static_cast<std::int32_t>(place);
    }

    std::vector<std::vector<std::int32_t>> ranks(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const SegmentMergeInput& input = inputs[i];
        const std::vector<SegmentMergeInputs::Field> fields =
            CommitSegmentFiles::fieldsOf(*input.files, input.name);
        if (fields.size() > input.newFields.size()) {
            throw VeltaroError("The segment [" + input.name + "] has fields the merge does not number.");
        }
        for (std::size_t number = 0; number < fields.size(); ++number) {
            if ((fields[number].flags & CommitSegmentFiles::kPayloads) != 0) {
                throw Unsupported("The segment [" + input.name + "] stores payloads.");
            }
            const std::int32_t merged = input.newFields[number];
            if (merged < 0 || static_cast<std::size_t>(merged) >= fieldNames.size()) {
                throw VeltaroError("The segment [" + input.name + "] has a field the merge does not name.");
            }
            ranks[i].push_back(mergedRank[static_cast<std::size_t>(merged)]);
        }
        if (input.newNumbers.size() != static_cast<std::size_t>(input.documents)) {
            throw VeltaroError("The segment [" + input.name + "] has documents the merge does not number.");
        }
    }

    std::vector<std::unique_ptr<TermCursor>> cursors;
    TermHeap heap;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        cursors.push_back(std::make_unique<TermCursor>(inputs[i], i, ranks[i]));
        if (cursors.back()->next()) {
            heap.push(cursors.back().get());
        }
    }

    IndexFileWriter freqOut(folder + "/" + segment + ".frq");
    IndexFileWriter proxOut(folder + "/" + segment + ".prx");
    TermDictionaryWriter dictionary(folder, segment);
    PostingsSkipWriter skips(documents);
    std::vector<TermCursor*> match;
    match.reserve(inputs.size());
    // A term's documents are written here first, a posting at a time, then to `.frq`.
    std::vector<std::uint8_t> staged(1 << 14);
    std::uint8_t* out = staged.data();

    while (!heap.empty()) {
        // The inputs at the smallest term, in their order. When it is one input's alone (most
        // terms are), that input stays on top of the heap and moves down once it moves on.
        match.clear();
        match.push_back(heap.top());
        const TermCursor* second = heap.second();
        const bool alone = second == nullptr || !second->same(*match.front());
        if (!alone) {
            heap.pop();
            while (!heap.empty() && heap.top()->same(*match.front())) {
                match.push_back(heap.top());
                heap.pop();
            }
        }

        const std::int64_t freqStart = freqOut.position();
        const std::int64_t proxStart = proxOut.position();
        skips.reset(freqStart, proxStart);
        std::int32_t count = 0;
        std::int32_t lastDoc = 0;
        for (TermCursor* cursor : match) {
            const std::int32_t* numbers = cursor->input.newNumbers.data();
            const std::int32_t shift = cursor->shift;
            const std::int32_t inputDocuments = cursor->input.documents;
            cursor->freqs.seek(cursor->freqPointer);
            cursor->proxs.seek(cursor->proxPointer);
            std::int32_t doc = 0;
            // Positions of the documents read so far that are still to be copied: they are
            // copied together, before the place they end at is needed (a skip entry) and
            // before a deleted document's are passed over.
            std::int32_t pending = 0;
            const std::uint8_t* in = cursor->freqs.here();
            const std::uint8_t* inEnd = in;
            // When no document of the input is deleted, its documents after the first keep
            // their bytes: those are copied as they are, from `copied` on, up to where a
            // skip entry needs the place they end at.
            const std::uint8_t* copied = nullptr;
            auto copyUpTo = [&](const std::uint8_t* end) {
                if (copied != nullptr) {
                    freqOut.bytes(staged.data(), static_cast<std::size_t>(out - staged.data()));
                    out = staged.data();
                    freqOut.bytes(copied, static_cast<std::size_t>(end - copied));
                    copied = end;
                }
            };
            for (std::int32_t k = 0; k < cursor->docFreq; ++k) {
                if (inEnd - in < kPostingBytes) {
                    copyUpTo(in);
                    cursor->freqs.advance(static_cast<std::size_t>(in - cursor->freqs.here()));
                    const std::size_t available = cursor->freqs.window(kPostingBytes);
                    in = cursor->freqs.here();
                    inEnd = in + available;
                    copied = copied != nullptr ? in : nullptr;
                }
                const std::uint8_t* const start = in;
                std::uint32_t code = 0;
                std::int32_t freq = 1;
                if (inEnd - in >= kPostingBytes) {
                    code = decode(in, cursor->input.name);
                    if ((code & 1) == 0) {
                        freq = static_cast<std::int32_t>(decode(in, cursor->input.name));
                    }
                } else {
                    // The file's last bytes: read past its end fails as the library's reading does.
                    copyUpTo(in);
                    code = static_cast<std::uint32_t>(cursor->freqs.vint());
                    if ((code & 1) == 0) {
                        freq = cursor->freqs.vint();
                    }
                    if (copied != nullptr) {
                        // Written again below: the bytes just read are not in the window.
                        copied = nullptr;
                    }
                    in = inEnd = cursor->freqs.here();
                }
                doc += static_cast<std::int32_t>(code >> 1);
                if (doc < 0 || doc >= inputDocuments || freq < 0) {
                    throw VeltaroError("The postings of the segment [" + cursor->input.name +
                                       "] are damaged.");
                }
                const std::int32_t merged = shift >= 0 ? doc + shift : numbers[doc];
                if (merged < 0) {
                    cursor->proxs.copyVariables(pending, proxOut);
                    pending = 0;
                    cursor->proxs.skipVariables(freq);
                    continue;
                }
                if (count > 0 && merged <= lastDoc) {
                    throw VeltaroError("The merged documents are out of order (" + std::to_string(merged) +
                                       " <= " + std::to_string(lastDoc) + ").");
                }
                ++count;
                if (count % PostingsSkipWriter::kInterval == 0) {
                    copyUpTo(start);
                    cursor->proxs.copyVariables(pending, proxOut);
                    pending = 0;
                    skips.add(count, lastDoc, freqOut.position() + (out - staged.data()), proxOut.position());
                }
                const std::uint32_t delta = static_cast<std::uint32_t>(merged - lastDoc) << 1;
                lastDoc = merged;
                pending += freq;
                if (copied != nullptr) {
                    continue;  // its bytes are the input's
                }
                if (staged.data() + staged.size() - out < kPostingBytes) {
                    freqOut.bytes(staged.data(), static_cast<std::size_t>(out - staged.data()));
                    out = staged.data();
                }
                if (freq == 1) {
                    encode(out, delta | 1);
                } else {
                    encode(out, delta);
                    encode(out, static_cast<std::uint32_t>(freq));
                }
                if (shift >= 0 && in != inEnd) {
                    copied = in;  // the next documents' bytes are the input's
                }
            }
            copyUpTo(in);
            cursor->freqs.advance(static_cast<std::size_t>(in - cursor->freqs.here()));
            cursor->proxs.copyVariables(pending, proxOut);
        }
        freqOut.bytes(staged.data(), static_cast<std::size_t>(out - staged.data()));
        out = staged.data();
        const std::int64_t skipPointer = skips.write(freqOut);
        if (count > 0) {
            const TermCursor& term = *match.front();
            dictionary.add(term.input.newFields[static_cast<std::size_t>(term.field)], term.text.data(),
                           term.length,
                           TermDictionaryWriter::Entry{count, freqStart, proxStart,
                                                       static_cast<std::int32_t>(skipPointer - freqStart)});
        }
        if (alone) {
            if (match.front()->next()) {
                heap.down();
            } else {
                heap.pop();
            }
            continue;
        }
        for (TermCursor* cursor : match) {
            if (cursor->next()) {
                heap.push(cursor);
            }
        }
    }
    freqOut.close();
    proxOut.close();
    dictionary.close();
}

}  // namespace veltaro
