#include "base/WideText.h"
#include "index/ExcerptFragments.h"
#include "index/IndexBuilder.h"
#include "index/IndexReaderHandle.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "index/TermVectorTokens.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ProfileIndex.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <CLucene/highlighter/Highlighter.h>
#include <CLucene/highlighter/QueryScorer.h>
#include <CLucene/highlighter/SimpleFragmenter.h>
#include <CLucene/highlighter/SimpleHTMLFormatter.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// The excerpt writer against the library's highlighter, which is the reference: for the same
// tokens of the same text and the same query, ExcerptFragments must give what
// Highlighter::getBestFragments gives, byte for byte. Every hit of a query mix over real HTML
// pages (the Python documentation, when installed) and pages made for the edges is tried with
// three token streams: the term vector's tokens as a search keeps them (TermVectorTokens::keepOnly),
// all of the vector's tokens, and the tokens of a second analysis of the text (the path of an
// index written without term vectors).

namespace veltaro {
namespace {

using lucene::search::highlight::Highlighter;
using lucene::search::highlight::QueryScorer;
using lucene::search::highlight::SimpleHTMLFormatter;

constexpr int kMaxFragments = 4;
constexpr int32_t kAnalysedPart = Highlighter::DEFAULT_MAX_DOC_BYTES_TO_ANALYZE;

// Tokens recorded once, handed out again as a stream as often as needed.
class RecordedTokens : public lucene::analysis::TokenStream {
  public:
    struct Recorded {
        std::wstring text;
        int32_t start;
        int32_t end;
    };
    explicit RecordedTokens(const std::vector<Recorded>& tokens) : tokens_(tokens) {}

    lucene::analysis::Token* next(lucene::analysis::Token* token) override {
        if (next_ >= tokens_.size()) {
            return nullptr;
        }
        const Recorded& recorded = tokens_[next_++];
        token->set(recorded.text.c_str(), recorded.start, recorded.end);
        return token;
    }
    void close() override {}

  private:
    const std::vector<Recorded>& tokens_;
    std::size_t next_ = 0;
};

// The analysis of `text` as a search without term vectors makes it: up to the first token
// that starts past the analysed part.
std::vector<RecordedTokens::Recorded> analysed(const TCHAR* text) {
    VeltaroAnalyzer analyzer;
    lucene::util::StringReader reader(text);
    std::unique_ptr<lucene::analysis::TokenStream> stream(analyzer.tokenStream(_T("contents"), &reader));
    std::vector<RecordedTokens::Recorded> tokens;
    lucene::analysis::Token token;
    while (stream->next(&token) != nullptr && token.startOffset() < kAnalysedPart) {
        tokens.push_back({token.termBuffer(), token.startOffset(), token.endOffset()});
    }
    stream->close();
    return tokens;
}

// Touching tokens ("111…-222…-…") whose group is longer than the library highlighter's word
// buffer (LUCENE_MAX_WORD_LEN, 255): the library writes past it (the fortified build aborts
// the process), so it is no reference for this page.
std::string longGroup() {
    std::string group;
    for (char digit = '1'; digit <= '8'; ++digit) {
        group += (digit == '1' ? "" : "-") + std::string(60, digit);
    }
    return group;
}
const std::string kLongGroup = "see " + longGroup() + " end";
const std::string kLongGroupTitle = "long group";

std::vector<test::TestDocument> lessons() {
    std::vector<test::TestDocument> documents;
    int item = 2000;
    auto add = [&](const std::string& html, const std::string& title) {
        const std::string id = std::to_string(item++);
        test::TestDocument document{"3", id, "1", ".1." + id, html};
        document.title = title;
        documents.push_back(document);
    };
    for (const auto& path : test::referencePages(110)) {
        add(test::readFile(path), path.stem().string());
    }
    // A term just before, at and just after the end of the analysed part.
    for (int at : {51180, 51190, 51195, 51199, 51200, 51201}) {
        add("<p>marrowbone " + std::string(static_cast<std::size_t>(at - 12), ' ') +
                "marrowbone tail marrowbone</p>",
            "edge " + std::to_string(at));
    }
    // More than LUCENE_MAX_FIELD_LEN (100) characters between two hits: blanks, marks that are
    // no token, and words.
    std::string words;
    for (int i = 0; i < 40; ++i) {
        words += "plain" + std::to_string(i) + " ";
    }
    add("<p>marrowbone" + std::string(350, ' ') + "marrowbone, then " + std::string(250, '-') +
            " marrowbone tail and " + words + "marrowbone tail" + std::string(120, '.') + "end</p>",
        "long gaps");
    // Tokens that touch (one group), more of them than a group counts, stop words and repeats.
    std::string touching = "2023";
    for (int i = 0; i < 70; ++i) {
        touching += "-0" + std::to_string(i % 10);
    }
    add("<p>On 2023-01-05 and " + touching + " the tail of 2023 and 2023-01-05-07.</p>", "touching");
    add("<p>The and of the marrowbone, the marrowbone; THE MARROWBONE and marrowbones. Of the tail, "
        "to the tail of the marrowbone.</p>",
        "stop words");
    std::string repeated;
    for (int i = 0; i < 300; ++i) {
        repeated += "function return value function tail ";
    }
    add("<p>" + repeated + "</p>", "repeated");
    add("<p>Функция возвращает значение функции. Ο πύργος και οι πύργοι. 函数返回值 関数 함수 function "
        "Функция</p>",
        "scripts");
    add("<pre>net stop spooler\nnet start spooler\r\n\r\n\nspooler restarted function</pre>", "breaks");
    add("<p>" + kLongGroup + "</p>", kLongGroupTitle);
    return documents;
}

// The query mix: one word, two words, prefixes (one of many terms), wildcards, title words,
// phrases, repeated and boosted terms, stop words, prohibited parts, non-Latin words.
const std::vector<std::string> kQueries = {
    "function",
    "return value",
    "pars*",
    "f?le",
    "th*",
    "con*",
    "tutorial",
    "logging asyncio",
    "\"standard library\"",
    "\"the function\"",
    "function function return",
    "value^3 function",
    "function^0.5 tail",
    "the function",
    "error -warning",
    "string OR list",
    "functon~",
    "marrowbone",
    "marrowbone tail",
    "marrow*",
    "tail",
    "2023",
    "05",
    "функция",
    "πύργος",
    "函数返回值",
    "spooler",
    "end",
    "plain*",
    "module OR class OR object",
};

class ExcerptFragmentsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<test::TempDir>("excerpt-fragments");
        test::openIndexAt(folder_->path());
        std::vector<LessonDocument> built;
        for (const test::TestDocument& document : lessons()) {
            built.push_back(document.build());
        }
        IndexBuilder::addDocuments(built);
    }
    static void TearDownTestSuite() { folder_.reset(); }

    static std::unique_ptr<test::TempDir> folder_;
};

std::unique_ptr<test::TempDir> ExcerptFragmentsTest::folder_;

// What the comparison went through, so that a mix that reaches nothing fails.
struct Reach {
    std::size_t compared = 0;
    std::size_t highlighted = 0;
    std::size_t separated = 0;  // with more than one fragment
};

// The library's excerpt of `text` for `tokens`, in UTF-8.
std::string libraryExcerpt(lucene::analysis::TokenStream& tokens, const TCHAR* text, QueryScorer& scorer,
                           SimpleHTMLFormatter& formatter) {
    Highlighter highlighter(&formatter, &scorer);
    TCHAR* fragments = highlighter.getBestFragments(&tokens, text, kMaxFragments, _T("..."));
    std::string excerpt = WideText::toUtf8(fragments);
    _CLDELETE_LCARRAY(fragments);
    return excerpt;
}

TEST_F(ExcerptFragmentsTest, ExcerptsAreTheLibraryHighlightersForEveryHitOfTheMix) {
    IndexReaderHandle handle = IndexReaderHandle::open(IndexBuilder::directory());
    lucene::index::IndexReader* reader = &handle.reader();
    lucene::search::IndexSearcher searcher(reader);
    const std::wstring highlightStart = WideText::fromUtf8(LessonSearch::kHighlightStart);
    const std::wstring highlightEnd = WideText::fromUtf8(LessonSearch::kHighlightEnd);
    SimpleHTMLFormatter formatter(highlightStart.c_str(), highlightEnd.c_str());
    std::map<int32_t, std::vector<RecordedTokens::Recorded>> analyses;  // by document, made once
    Reach reach;
    std::size_t manyTerms = 0;
    for (const std::string& text : kQueries) {
        SCOPED_TRACE(text);
        VeltaroAnalyzer analyzer;
        lucene::queryParser::QueryParser parser(_T("contents"), &analyzer);
        parser.setDefaultOperator(lucene::queryParser::QueryParser::AND_OPERATOR);
        std::unique_ptr<lucene::search::Query> parsed(parser.parse(WideText::fromUtf8(text).c_str()));
        lucene::search::Query* rewritten = parsed->rewrite(reader);
        std::unique_ptr<lucene::search::Query> ownedRewritten(rewritten == parsed.get() ? nullptr
                                                                                        : rewritten);

        ExcerptFragments fragments(*rewritten, LessonSearch::kHighlightStart, LessonSearch::kHighlightEnd,
                                   kMaxFragments, "...", kAnalysedPart);
        QueryScorer scorer(rewritten);
        std::unordered_set<std::wstring> terms;
        for (auto& [term, weight] : ExcerptFragments::weightedTerms(*rewritten, true)) {
            terms.insert(std::move(term));
        }
        manyTerms = std::max(manyTerms, terms.size());
        const std::unordered_set<std::wstring_view> termViews(terms.begin(), terms.end());

        std::unique_ptr<lucene::search::Hits> hits(searcher.search(rewritten));
        EXPECT_GT(hits->length(), 0u);
        for (std::size_t i = 0; i < hits->length(); ++i) {
            const int32_t number = hits->id(static_cast<int32_t>(i));
            lucene::document::Document document;
            reader->document(number, document);
            const TCHAR* contents = document.get(_T("contents"));
            ASSERT_NE(contents, nullptr);
            const std::string title = WideText::toUtf8(document.get(_T("body_label")));
            if (title == kLongGroupTitle) {
                continue;
            }
            SCOPED_TRACE(title);
            auto compare = [&](const std::string& expected, const std::string& written, const char* stream) {
                EXPECT_EQ(written, expected) << stream;
                ++reach.compared;
                reach.highlighted += expected.find(LessonSearch::kHighlightStart) != std::string::npos;
                reach.separated += expected.find("...") != std::string::npos;
            };

            // The term vector's tokens, as a search keeps them and all of them: the kept ones
            // give what all of them give.
            std::map<bool, std::string> fromVector;
            for (bool kept : {true, false}) {
                std::unique_ptr<TermVectorTokens> vector =
                    TermVectorTokens::read(*reader, nullptr, number, _T("contents"), kAnalysedPart,
                                           IndexWriterHandle::kMaxFieldLength);
                if (!vector) {
                    continue;  // more tokens than the writer indexes: a second analysis's case
                }
                if (kept) {
                    lucene::search::highlight::SimpleFragmenter fragmenter;
                    vector->keepOnly(termViews, fragmenter, contents);
                }
                const std::string written = fragments.write(fragments.tokensOf(vector->vector()), contents);
                compare(libraryExcerpt(*vector, contents, scorer, formatter), written,
                        kept ? "kept term vector tokens" : "all term vector tokens");
                fromVector[kept] = written;
            }
            if (!fromVector.empty()) {
                EXPECT_EQ(fromVector[true], fromVector[false]) << "kept against all term vector tokens";
            }

            // The tokens of a second analysis.
            auto analysis = analyses.find(number);
            if (analysis == analyses.end()) {
                analysis = analyses.emplace(number, analysed(contents)).first;
            }
            RecordedTokens forWriter(analysis->second);
            const std::string written = fragments.write(fragments.tokensOf(forWriter), contents);
            RecordedTokens forLibrary(analysis->second);
            compare(libraryExcerpt(forLibrary, contents, scorer, formatter), written, "analysis tokens");
            if (fromVector.count(true) > 0) {
                EXPECT_EQ(fromVector[true], written) << "kept term vector tokens against a second analysis";
            }
        }
    }
    searcher.close();
    handle.close();
    // The mix must reach many hits, highlight and join fragments, and rewrite a prefix to many
    // terms, or it proves little. Without the real pages only the pages made here are tried.
    if (test::referencePages(1).empty()) {
        GTEST_SKIP() << test::kReferencePages << " is missing: only the pages made here were compared";
    }
    EXPECT_GT(reach.compared, 1500u);
    EXPECT_GT(reach.highlighted, reach.compared / 2);
    EXPECT_GT(reach.separated, reach.compared / 4);
    EXPECT_GT(manyTerms, 100u);
}

// A group longer than the library's word buffer is written whole, marked up as any other,
// by the writer alone and in a search's answer.
TEST_F(ExcerptFragmentsTest, AGroupLongerThanTheLibrarysWordBufferIsWrittenWhole) {
    const std::string expected = "see " + std::string(LessonSearch::kHighlightStart) + longGroup() +
                                 LessonSearch::kHighlightEnd + " end";
    const std::string ones(60, '1');
    lucene::index::Term term(_T("contents"), WideText::fromUtf8(ones).c_str());
    lucene::search::TermQuery query(&term);
    ExcerptFragments fragments(query, LessonSearch::kHighlightStart, LessonSearch::kHighlightEnd,
                               kMaxFragments, "...", kAnalysedPart);
    const std::wstring text = WideText::fromUtf8(kLongGroup);
    const std::vector<RecordedTokens::Recorded> tokens = analysed(text.c_str());
    RecordedTokens stream(tokens);
    EXPECT_EQ(fragments.write(fragments.tokensOf(stream), text.c_str()), expected);

    for (bool newestFirst : {false, true}) {
        LessonSearch::Page page;
        page.newestFirst = newestFirst;
        LessonSearch search({ones, {}, page});
        std::ostringstream body;
        EXPECT_EQ(search.write(body, {{"3", true}}), 1);
        EXPECT_NE(body.str().find("\r\n" + expected + "\r\n"), std::string::npos) << body.str();
    }
}

// Texts and tokens without a search: nothing to highlight, a text without tokens, and a token
// stream that ends where the text ends.
TEST_F(ExcerptFragmentsTest, TextsWithoutHitsGiveNothingAsTheLibrary) {
    lucene::index::Term term(_T("contents"), _T("marrowbone"));
    lucene::search::TermQuery query(&term);
    ExcerptFragments fragments(query, LessonSearch::kHighlightStart, LessonSearch::kHighlightEnd,
                               kMaxFragments, "...", kAnalysedPart);
    const std::wstring highlightStart = WideText::fromUtf8(LessonSearch::kHighlightStart);
    const std::wstring highlightEnd = WideText::fromUtf8(LessonSearch::kHighlightEnd);
    SimpleHTMLFormatter formatter(highlightStart.c_str(), highlightEnd.c_str());
    QueryScorer scorer(&query);
    for (const std::wstring& text : {std::wstring(), std::wstring(L"   "), std::wstring(L"no bones here"),
                                     std::wstring(L"marrowbone"), std::wstring(L"a marrowbone")}) {
        SCOPED_TRACE(WideText::toUtf8(text));
        const std::vector<RecordedTokens::Recorded> tokens = analysed(text.c_str());
        RecordedTokens forWriter(tokens);
        const std::string written = fragments.write(fragments.tokensOf(forWriter), text.c_str());
        RecordedTokens forLibrary(tokens);
        EXPECT_EQ(written, libraryExcerpt(forLibrary, text.c_str(), scorer, formatter));
    }
}

}  // namespace
}  // namespace veltaro
