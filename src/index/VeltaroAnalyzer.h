#pragma once

#include <CLucene.h>

#include <memory>

namespace veltaro {

// The server's one analyzer, used for writing documents, parsing search texts and
// highlighting: standard tokenizer, standard filter, lower case, the 35 English stop words,
// classic Porter stemming. Every field is analysed the same way.
//
// Both entry points are overridden: IndexWriter calls reusableTokenStream while the query
// parser and the highlighter call tokenStream, and the two must give the same terms or a
// stemmed query finds nothing. A stream from tokenStream belongs to the caller (_CLDELETE);
// a stream from reusableTokenStream belongs to the analyzer and lives until it is destroyed;
// it keeps the stems it made on its thread (CachedStemFilter).
// One analyzer object per thread; they are cheap to make.
class VeltaroAnalyzer : public lucene::analysis::Analyzer {
  public:
    VeltaroAnalyzer();
    ~VeltaroAnalyzer() override;
    VeltaroAnalyzer(const VeltaroAnalyzer&) = delete;
    VeltaroAnalyzer& operator=(const VeltaroAnalyzer&) = delete;

    lucene::analysis::TokenStream* tokenStream(const TCHAR* fieldName, lucene::util::Reader* reader) override;
    lucene::analysis::TokenStream* reusableTokenStream(const TCHAR* fieldName,
                                                       lucene::util::Reader* reader) override;

    // The stop words, exactly the library's 35-word English list.
    static const TCHAR* const* stopWords();
    static constexpr int kStopWordCount = 35;

  private:
    class SavedStreams;
    std::unique_ptr<lucene::analysis::CLTCSetList> stopSet_;
};

}  // namespace veltaro
