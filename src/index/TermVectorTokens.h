#pragma once

#include <CLucene.h>
#include <CLucene/highlighter/Fragmenter.h>
#include <CLucene/index/TermVector.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "index/TermVectorFiles.h"

namespace veltaro {

// The tokens of one document's field as the analysis made them when it was indexed, read back
// from the field's term vector (terms with their positions and offsets) in text order: what
// the highlighter needs of a hit without analysing its stored text again.
//
// One object per hit and thread. Calls must go through LuceneCall::run.
class TermVectorTokens : public lucene::analysis::TokenStream {
  public:
    // The tokens of `field` of document `number` that start before `limit` (a character
    // offset), read through `files` when they are the reader's vectors of that field (null:
    // through the library). Empty when the document has no term vector with offsets for the
    // field (it was written before the field kept one), or when the vector may lack tokens
    // before `limit`: the writer indexes at most `maxTokens` tokens of a field, and a vector
    // holding that many may have been cut short.
    static std::unique_ptr<TermVectorTokens> read(lucene::index::IndexReader& reader,
                                                  const TermVectorFiles* files, int32_t number,
                                                  const TCHAR* field, int32_t limit, int32_t maxTokens);

    ~TermVectorTokens() override;

    // Leaves out the tokens that cannot change what the highlighter makes of the stream: those
    // whose term is not in `terms` (they score nothing, and the text around them is copied as
    // it stands). It keeps the first and the last token (the excerpt's text ends at the last),
    // every token of a group of touching tokens (the highlighter marks a group up as one), and
    // every token at which `fragmenter` (of the highlighter's kind, fresh) starts a new
    // fragment of the whole stream together with the token before it (a fragment's text
    // begins where that one ends), so that the fragments are cut where they would be. As the
    // highlighter does, the fragmenter is asked at the first token of each group, and is shown
    // its offsets only, without its text, as the library's SimpleFragmenter needs. Between
    // two tokens kept in one fragment there are then fewer than 100 characters, so the
    // highlighter copies the text between them whole, as it copies the left-out tokens.
    void keepOnly(const std::unordered_set<std::wstring_view>& terms,
                  lucene::search::highlight::Fragmenter& fragmenter, const TCHAR* text);

    // The tokens as read and kept: `occurrences` in text order.
    const TermVectorFiles::Vector& vector() const { return vector_; }

    lucene::analysis::Token* next(lucene::analysis::Token* token) override;
    void close() override {}

  private:
    TermVectorTokens() = default;
    // Reads the vector through the library into `vector_`; false when there is none to use.
    bool readThroughLibrary(lucene::index::IndexReader& reader, int32_t number, const TCHAR* field,
                            int32_t limit);

    TermVectorFiles::Vector vector_;  // occurrences in text order once read
    std::size_t next_ = 0;
};

}  // namespace veltaro
