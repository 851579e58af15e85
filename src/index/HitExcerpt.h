#pragma once

#include <CLucene.h>

#include <cstdint>
#include <string>

namespace veltaro {

// The excerpt line of a search hit: up to four fragments of its stored contents, the terms of
// the query highlighted in LessonSearch's markers, joined by "..." on one line (each run of line
// breaks in them becomes one space), ending in CR LF. Only the first 51,200 characters of the
// text are looked at.
//
// The highlighter needs the tokens of the text with their offsets. They are read from the
// hit's term vector; a document written without one (by a server before term vectors were
// kept) has its text analysed again, which gives the same tokens.
//
// Class-level functions only; calls go through LuceneCall::run.
class HitExcerpt {
  public:
    // The excerpt of document `number` of `reader`, whose stored fields are `document`, for the
    // terms of `contentsQuery` (rewritten, so that prefix and wildcard parts name the terms
    // they stand for).
    static std::string line(lucene::index::IndexReader& reader, int32_t number,
                            lucene::document::Document& document, const lucene::search::Query& contentsQuery);

    // The same excerpt from a second analysis of the stored text.
    static std::string lineByAnalysis(lucene::document::Document& document,
                                      const lucene::search::Query& contentsQuery);

  private:
    static std::string highlight(lucene::document::Document& document,
                                 const lucene::search::Query& contentsQuery,
                                 lucene::index::IndexReader* reader, int32_t number);
};

}  // namespace veltaro
