#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/IndexFileWriter.h"

namespace veltaro {

// Writes a segment's term dictionary, `.tis`, and its index, `.tii` (every 128th term), byte
// for byte as CLucene 2.3's TermInfosWriter writes them: a header (format -3, the number of
// entries once known, index interval 128, skip interval 16, at most 10 skip levels), then one
// entry per term: the length of the text it shares with the term before, the rest of the
// text, the field's number, the number of documents, the deltas of its places in `.frq` and
// `.prx`, the offset of its skip list when it has one, and in `.tii` the delta of the entry's
// place in `.tis`. Terms are added in the dictionary's order; the order is not checked (the
// library does not check it either).
class TermDictionaryWriter {
  public:
    static constexpr std::int32_t kFormat = -3;
    static constexpr std::int32_t kIndexInterval = 128;
    static constexpr std::int32_t kSkipInterval = 16;
    static constexpr std::int32_t kMaxSkipLevels = 10;

    // Creates `folder`/`segment`.tis and .tii.
    TermDictionaryWriter(const std::string& folder, const std::string& segment);

    struct Entry {
        std::int32_t docFreq = 0;
        std::int64_t freqPointer = 0;
        std::int64_t proxPointer = 0;
        std::int32_t skipOffset = 0;
    };

    void add(std::int32_t field, const wchar_t* text, std::int32_t length, const Entry& entry);
    // Writes the numbers of entries into the headers and closes both files.
    void close();

  private:
    // One of the two files and what its next entry is written against.
    struct Side {
        explicit Side(const std::string& path);
        void add(std::int32_t field, const wchar_t* text, std::int32_t length, const Entry& entry);

        IndexFileWriter output;
        std::vector<wchar_t> lastText;
        std::int32_t lastField = -1;
        Entry last;
        std::int64_t size = 0;
        // `.tii` only: the `.tis` it indexes and the place of the entry last indexed.
        Side* indexed = nullptr;
        std::int64_t lastIndexPointer = 0;
    };

    std::unique_ptr<Side> terms_;
    std::unique_ptr<Side> index_;
    std::vector<wchar_t> text_;
};

}  // namespace veltaro
