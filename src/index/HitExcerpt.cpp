#include "index/HitExcerpt.h"

#include "base/VeltaroError.h"
#include "index/ExcerptFragments.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonSearch.h"
#include "index/TermVectorTokens.h"
#include "index/VeltaroAnalyzer.h"

#include <CLucene/highlighter/Highlighter.h>
#include <CLucene/highlighter/SimpleFragmenter.h>

#include <memory>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace veltaro {

namespace {

constexpr int kMaxFragments = 4;
constexpr const char* kFragmentSeparator = "...";
// The highlighter's analysed part: the first 51200 characters.
constexpr int32_t kAnalysedPart = lucene::search::highlight::Highlighter::DEFAULT_MAX_DOC_BYTES_TO_ANALYZE;

// Every term of `query`, its prohibited parts too: more than the scorer weighs, never less.
std::unordered_set<std::wstring> termsOf(const lucene::search::Query& query) {
    std::unordered_set<std::wstring> texts;
    for (auto& [text, weight] : ExcerptFragments::weightedTerms(query, true)) {
        texts.insert(std::move(text));
    }
    return texts;
}

// One line: each run of line breaks becomes one space, so that the words on either side stay
// apart ("net stop spooler" / "net start spooler" must not read "spoolernet").
std::string oneLine(const std::string& fragments) {
    std::string excerpt;
    excerpt.reserve(fragments.size() + 2);
    bool inBreak = false;
    for (char c : fragments) {
        if (c == '\r' || c == '\n') {
            if (!inBreak) {
                excerpt += ' ';
                inBreak = true;
            }
            continue;
        }
        excerpt += c;
        inBreak = false;
    }
    return excerpt + "\r\n";
}

}  // namespace

// What the excerpts of one search share: the writer of the fragments (with the query's
// terms and their weights) and the set of the terms.
struct HitExcerpt::Parts {
    explicit Parts(const lucene::search::Query& query)
        : fragments(query, LessonSearch::kHighlightStart, LessonSearch::kHighlightEnd, kMaxFragments,
                    kFragmentSeparator, kAnalysedPart),
          terms(termsOf(query)),
          termViews(terms.begin(), terms.end()) {}

    ExcerptFragments fragments;
    const std::unordered_set<std::wstring> terms;
    const std::unordered_set<std::wstring_view> termViews;  // of `terms`
};

HitExcerpt::HitExcerpt(const lucene::search::Query& contentsQuery)
    : parts_(std::make_unique<Parts>(contentsQuery)) {}

HitExcerpt::~HitExcerpt() = default;

std::string HitExcerpt::line(lucene::index::IndexReader& reader, const TermVectorFiles* vectors,
                             int32_t number, lucene::document::Document& document) {
    const TCHAR* contents = document.get(_T("contents"));
    if (contents == nullptr) {
        throw VeltaroError("The field name [contents] is not stored in a search hit.");
    }
    ExcerptFragments& fragments = parts_->fragments;
    std::unique_ptr<TermVectorTokens> stored = TermVectorTokens::read(
        reader, vectors, number, _T("contents"), kAnalysedPart, IndexWriterHandle::kMaxFieldLength);
    if (stored) {
        lucene::search::highlight::SimpleFragmenter fragmenter;  // the highlighter's own kind
        stored->keepOnly(parts_->termViews, fragmenter, contents);
        return oneLine(fragments.write(fragments.tokensOf(stored->vector()), contents));
    }
    VeltaroAnalyzer analyzer;
    lucene::util::StringReader text(contents);
    std::unique_ptr<lucene::analysis::TokenStream> tokens(analyzer.tokenStream(_T("contents"), &text));
    const std::vector<ExcerptFragments::Token>& analysed = fragments.tokensOf(*tokens);
    tokens->close();
    return oneLine(fragments.write(analysed, contents));
}

}  // namespace veltaro
