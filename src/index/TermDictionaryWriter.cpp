/*
 * Front-codes terms into `.tis` and, before the first and then after every 128 of them, repeats
 * the last `.tis` entry in `.tii` with the place where the next one begins. Each side keeps its
 * own previous entry to take differences from. `close` comes last, since it seeks back into the
 * headers.
 */
#include "index/TermDictionaryWriter.h"

#include <algorithm>

namespace veltaro {

TermDictionaryWriter::Side::Side(const std::string& path) : output(path) {
    output.int32(kFormat);
    output.int64(0);  // the number of entries, written at the end
    output.int32(kIndexInterval);
    output.int32(kSkipInterval);
    output.int32(kMaxSkipLevels);
}

void TermDictionaryWriter::Side::add(std::int32_t field, const wchar_t* text, std::int32_t length,
                                     const Entry& entry) {
    const std::int32_t lastLength = static_cast<std::int32_t>(lastText.size());
    const std::int32_t limit = std::min(length, lastLength);
    std::int32_t shared = 0;
    // After "apple", "apply" is written as 4, 1 and "y". Fields are not compared, so a prefix is
    // shared across them too.
    while (shared < limit && text[shared] == lastText[static_cast<std::size_t>(shared)]) {
        ++shared;
    }
    output.vint(shared);
    output.vint(length - shared);
    output.chars(text + shared, static_cast<std::size_t>(length - shared));
    output.vint(field);
    output.vint(entry.docFreq);
    output.vlong(entry.freqPointer - last.freqPointer);
    output.vlong(entry.proxPointer - last.proxPointer);
    // A reader can tell from the document count whether an offset follows: 15 has none, 16 has
    // one.
    if (entry.docFreq >= kSkipInterval) {
        output.vint(entry.skipOffset);
    }
    if (indexed != nullptr) {
        const std::int64_t pointer = indexed->output.position();
        output.vlong(pointer - lastIndexPointer);
        lastIndexPointer = pointer;
    }
    lastText.assign(text, text + length);
    lastField = field;
    last = entry;
    ++size;
}

TermDictionaryWriter::TermDictionaryWriter(const std::string& folder, const std::string& segment)
    : terms_(std::make_unique<Side>(folder + "/" + segment + ".tis")),
      index_(std::make_unique<Side>(folder + "/" + segment + ".tii")) {
    index_->indexed = terms_.get();
}

void TermDictionaryWriter::add(std::int32_t field, const wchar_t* text, std::int32_t length,
                               const Entry& entry) {
    // The library copies a term's text as a C string: whatever follows a NUL becomes NUL.
    const wchar_t* nul = std::find(text, text + length, L'\0');
    // The length stays: "ab", NUL, "cd" becomes "ab" and three NULs, in a copy that leaves the
    // caller's text alone.
    if (nul != text + length) {
        text_.assign(text, text + length);
        std::fill(text_.begin() + (nul - text), text_.end(), L'\0');
        text = text_.data();
    }
    // At size 0 this indexes an empty text with field -1, pointing just past the 24-byte header.
    if (terms_->size % kIndexInterval == 0) {
        index_->add(terms_->lastField, terms_->lastText.data(),
                    static_cast<std::int32_t>(terms_->lastText.size()), terms_->last);
    }
    terms_->add(field, text, length, entry);
}

void TermDictionaryWriter::close() {
    for (Side* side : {terms_.get(), index_.get()}) {
        // The count follows the four-byte format. For 129 terms it is 129 in `.tis` and 2 in
        // `.tii`.
        side->output.seek(4);
        side->output.int64(side->size);
        side->output.close();
    }
}

}  // namespace veltaro
