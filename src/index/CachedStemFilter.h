#pragma once

#include <CLucene.h>

#include <memory>

namespace lucene::analysis::snowball {
class SnowballFilter;
}

namespace veltaro {

// The Porter stemming step of the writer's analysis, with the stems already made on this
// thread looked up instead of made again: a rebuild thread meets the same few thousand words
// over and over, and stemming them was about a third of the analysis. A word not met before
// goes through the library's own SnowballFilter ("porter"), exactly as without the cache, and
// its stem is kept (the first kMostWords words of each thread; later ones are stemmed every time). A hit
// changes the token's text and nothing else, which is all the library's filter does (checked
// at every miss: should the filter ever change anything else of a token, the cache is switched
// off for the process and every word is stemmed by the library).
class CachedStemFilter : public lucene::analysis::TokenFilter {
  public:
    static constexpr std::size_t kMostWords = 1 << 14;

    // Owns `in` when `deleteTS`.
    CachedStemFilter(lucene::analysis::TokenStream* in, bool deleteTS);
    ~CachedStemFilter() override;
    CachedStemFilter(const CachedStemFilter&) = delete;
    CachedStemFilter& operator=(const CachedStemFilter&) = delete;

    lucene::analysis::Token* next(lucene::analysis::Token* token) override;

  private:
    class OneToken;
    std::unique_ptr<OneToken> pending_;  // hands the library's filter the token in hand
    std::unique_ptr<lucene::analysis::snowball::SnowballFilter> stemmer_;
};

}  // namespace veltaro
