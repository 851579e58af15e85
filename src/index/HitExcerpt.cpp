#include "index/HitExcerpt.h"

#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonSearch.h"
#include "index/TermVectorTokens.h"
#include "index/VeltaroAnalyzer.h"

#include <CLucene/highlighter/Highlighter.h>
#include <CLucene/highlighter/QueryScorer.h>
#include <CLucene/highlighter/QueryTermExtractor.h>
#include <CLucene/highlighter/SimpleFragmenter.h>
#include <CLucene/highlighter/SimpleHTMLFormatter.h>
#include <CLucene/highlighter/WeightedTerm.h>

#include <memory>
#include <string_view>
#include <unordered_set>

namespace veltaro {

namespace {

using lucene::search::highlight::Highlighter;
using lucene::search::highlight::QueryScorer;
using lucene::search::highlight::SimpleHTMLFormatter;

constexpr int kMaxFragments = 4;
constexpr const TCHAR* kFragmentSeparator = _T("...");
// The highlighter's analysed part: the first 51200 characters.
constexpr int32_t kAnalysedPart = Highlighter::DEFAULT_MAX_DOC_BYTES_TO_ANALYZE;

// Text arrays made by CLucene (_CL_NEWARRAY) are freed with _CLDELETE_LCARRAY.
struct LibraryText {
    void operator()(TCHAR* text) const { _CLDELETE_LCARRAY(text); }
};

// Ends the stream at the first token that starts beyond the highlighter's analysed part.
// CLucene's highlighter tests its limit against the token before, so without this the first
// token past the limit would be highlighted as well.
class AnalysedPartFilter : public lucene::analysis::TokenFilter {
  public:
    explicit AnalysedPartFilter(lucene::analysis::TokenStream* input) : TokenFilter(input, false) {}

    lucene::analysis::Token* next(lucene::analysis::Token* token) override {
        lucene::analysis::Token* next = input->next(token);
        if (next == nullptr || next->startOffset() >= kAnalysedPart) {
            return nullptr;
        }
        return next;
    }
};

// Every term of `query`, its prohibited parts too: more than the scorer weighs, never less.
std::unordered_set<std::wstring> termsOf(const lucene::search::Query& query) {
    lucene::search::highlight::WeightedTerm** terms =
        lucene::search::highlight::QueryTermExtractor::getTerms(&query, true, nullptr);
    std::unordered_set<std::wstring> texts;
    for (lucene::search::highlight::WeightedTerm** term = terms; term != nullptr && *term != nullptr;
         ++term) {
        texts.insert((*term)->getTerm());
        _CLDELETE(*term);
    }
    _CLDELETE_ARRAY(terms);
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

// What the excerpts of one search share: the markup, the scorer of the query's terms (which
// starts afresh at every fragment) and the set of those terms.
struct HitExcerpt::Parts {
    explicit Parts(const lucene::search::Query& query)
        : formatter(WideText::fromUtf8(LessonSearch::kHighlightStart).c_str(),
                    WideText::fromUtf8(LessonSearch::kHighlightEnd).c_str()),
          scorer(&query),
          terms(termsOf(query)),
          termViews(terms.begin(), terms.end()) {}

    SimpleHTMLFormatter formatter;
    QueryScorer scorer;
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
    Highlighter highlighter(&parts_->formatter, &parts_->scorer);
    std::unique_ptr<TermVectorTokens> stored = TermVectorTokens::read(
        reader, vectors, number, _T("contents"), kAnalysedPart, IndexWriterHandle::kMaxFieldLength);
    std::unique_ptr<TCHAR, LibraryText> fragments;
    if (stored) {
        lucene::search::highlight::SimpleFragmenter fragmenter;  // the highlighter's own kind
        stored->keepOnly(parts_->termViews, fragmenter, contents);
        fragments.reset(
            highlighter.getBestFragments(stored.get(), contents, kMaxFragments, kFragmentSeparator));
    } else {
        VeltaroAnalyzer analyzer;
        lucene::util::StringReader text(contents);
        std::unique_ptr<lucene::analysis::TokenStream> tokens(analyzer.tokenStream(_T("contents"), &text));
        AnalysedPartFilter analysedPart(tokens.get());
        fragments.reset(
            highlighter.getBestFragments(&analysedPart, contents, kMaxFragments, kFragmentSeparator));
    }
    return oneLine(fragments ? WideText::toUtf8(fragments.get()) : std::string());
}

}  // namespace veltaro
