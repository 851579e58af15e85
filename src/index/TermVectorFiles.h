#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltaro {

class CommitSegmentFiles;

// The term vectors of one field in one commit of an index, read straight from the commit's
// files (the Lucene 2.3 layout CLucene 2.3 writes: `.tvx`, `.tvd` and `.tvf`, alone, in a
// segment's `.cfs` or in a shared store's `.cfx`). CLucene's own reader makes an object for
// every occurrence of every term and copies every term text, and a search's excerpts read the
// vectors of every hit of a page; this reader reads a vector into three flat arrays.
//
// It reads what CLucene's IndexReader::getTermFreqVector reads for the same document and
// field, term for term and offset for offset, or nothing (see open). Its files are held open
// from open on, so the commit's files may be deleted meanwhile. Any number of threads may read
// at once: every read names its own place in the file (pread).
class TermVectorFiles {
  public:
    // One occurrence of a term: its offsets in the text and the term's place in the vector.
    struct Occurrence {
        int32_t start;
        int32_t end;
        std::uint32_t term;
    };

    // One document's vector of the field.
    struct Vector {
        std::vector<wchar_t> texts;             // every term's text, each ended by a NUL
        std::vector<std::uint32_t> termStarts;  // where each term's text begins in `texts`
        // Those that start before the limit: in text order when `inTextOrder`, else term by term
        // (each term's in text order).
        std::vector<Occurrence> occurrences;
        bool inTextOrder = false;
        std::int64_t tokens = 0;  // every occurrence, before the limit or not

        void clear();
        const wchar_t* text(std::uint32_t term) const { return texts.data() + termStarts[term]; }
        std::size_t textLength(std::uint32_t term) const {
            const std::size_t end = term + 1 < termStarts.size() ? termStarts[term + 1] : texts.size();
            return end - termStarts[term] - 1;
        }
    };

    // The vectors of `field` in the commit of `folder` whose version is `version` and whose
    // segments hold `documents` documents: the commit an IndexReader with that version and
    // maxDoc shows. Null when the folder has no such commit any more, its files cannot be
    // opened, or they are in a layout this reader does not know; the library's reader is
    // then the one to use.
    static std::unique_ptr<TermVectorFiles> open(const std::string& folder, std::int64_t version,
                                                 int32_t documents, const std::string& field);

    ~TermVectorFiles();
    TermVectorFiles(const TermVectorFiles&) = delete;
    TermVectorFiles& operator=(const TermVectorFiles&) = delete;

    // Reads the vector of document `number` into `vector`, keeping the occurrences that start
    // before `limit`; they are put in text order by their positions where the vector has them
    // and every position and start is of one occurrence only. False when the document has no vector of the
    // field with offsets (CLucene's reader gives none, or one without offsets). A file cut short fails with
    // CLucene's "read past EOF".
    bool read(int32_t number, int32_t limit, Vector& vector) const;

  private:
    struct Segment;

    TermVectorFiles();

    std::unique_ptr<CommitSegmentFiles> commit_;
    std::vector<Segment> segments_;  // those of the commit, in the same order
};

}  // namespace veltaro
