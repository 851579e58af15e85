#pragma once

#include <CLucene.h>

#include <cstdint>
#include <memory>
#include <string>

namespace veltaro {

class TermVectorFiles;

// The excerpt line of a search hit: up to four fragments of its stored contents, the terms of
// the query highlighted in LessonSearch's markers, joined by "..." on one line (each run of line
// breaks in them becomes one space), ending in CR LF. Only the first 51,200 characters of the
// text are looked at.
//
// The fragments need the tokens of the text with their offsets. They are read from the
// hit's term vector; a document written without one (by a server before term vectors were
// kept) has its text analysed again, which gives the same tokens. ExcerptFragments picks and
// writes the fragments as CLucene's highlighter does.
//
// One object per search, made for the query's contents part and used for each hit of the page
// in turn; calls go through LuceneCall::run.
class HitExcerpt {
  public:
    // For the terms of `contentsQuery` (rewritten, so that prefix and wildcard parts name the
    // terms they stand for), which must outlive this object.
    explicit HitExcerpt(const lucene::search::Query& contentsQuery);
    ~HitExcerpt();
    HitExcerpt(const HitExcerpt&) = delete;
    HitExcerpt& operator=(const HitExcerpt&) = delete;

    // The excerpt of document `number` of `reader`, whose stored fields are `document`;
    // `vectors`, when not null, are the reader's term vectors of the contents.
    std::string line(lucene::index::IndexReader& reader, const TermVectorFiles* vectors, int32_t number,
                     lucene::document::Document& document);

  private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace veltaro
