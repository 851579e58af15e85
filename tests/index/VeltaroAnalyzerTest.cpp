#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LuceneCall.h"
#include "index/VeltaroAnalyzer.h"
#include "support/TempDir.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace veltaro {
namespace {

using Terms = std::vector<std::string>;

Terms drain(lucene::analysis::TokenStream* stream) {
    Terms terms;
    lucene::analysis::Token token;
    while (stream->next(&token) != nullptr) {
        terms.push_back(WideText::toUtf8(std::wstring(token.termBuffer(), token.termLength())));
    }
    return terms;
}

// The query parser's and the highlighter's path: a stream the caller owns.
Terms queryTerms(VeltaroAnalyzer& analyzer, const std::string& text) {
    const std::wstring wide = WideText::fromUtf8(text);
    lucene::util::StringReader reader(wide.c_str());
    std::unique_ptr<lucene::analysis::TokenStream> stream(analyzer.tokenStream(_T("contents"), &reader));
    return drain(stream.get());
}

// The writer's path: a stream the analyzer keeps and resets for the next field.
Terms writerTerms(VeltaroAnalyzer& analyzer, const std::string& text) {
    const std::wstring wide = WideText::fromUtf8(text);
    lucene::util::StringReader reader(wide.c_str());
    return drain(analyzer.reusableTokenStream(_T("contents"), &reader));
}

struct TermCase {
    const char* name;
    const char* text;
    Terms terms;
};

class AnalyzerTerms : public ::testing::TestWithParam<TermCase> {};

TEST_P(AnalyzerTerms, BothStreamPathsGiveTheSameTerms) {
    const TermCase& c = GetParam();
    VeltaroAnalyzer analyzer;
    EXPECT_EQ(queryTerms(analyzer, c.text), c.terms);
    // Twice on the reusable path: the second run goes through the reset tokenizer.
    EXPECT_EQ(writerTerms(analyzer, "something else entirely"), (Terms{"someth", "els", "entir"}));
    EXPECT_EQ(writerTerms(analyzer, c.text), c.terms);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnalyzerTerms,
    ::testing::Values(
        TermCase{"StopWordsAndStems", "The Running Dogs", {"run", "dog"}},
        TermCase{"OneStemForAllForms",
                 "searching searched SEARCH searches",
                 {"search", "search", "search", "search"}},
        TermCase{"OnlyStopWords",
                 "a an and are as at be but by for if in into is it no not of on or s such t "
                 "that the their then there these they this to was will with",
                 {}},
        TermCase{"NotStopWords", "was were", {"were"}},
        TermCase{"PossessiveLosesItsS", "the teacher's lessons", {"teacher", "lesson"}},
        TermCase{"ApostropheInsideAWord", "O'Reilly's", {"o'reilli"}},
        TermCase{"AcronymLosesItsDots", "I.B.M. and U.S.A.", {"ibm", "usa"}},
        TermCase{"Numbers", "version 2023 costs 1,000,000", {"version", "2023", "cost", "1", "000", "000"}},
        TermCase{"EmailStaysOneToken", "mail admin@example.com", {"mail", "admin@example.com"}},
        TermCase{"Empty", "", {}}),
    [](const ::testing::TestParamInfo<TermCase>& info) { return std::string(info.param.name); });

TEST(VeltaroAnalyzer, HasExactlyTheThirtyFiveEnglishStopWords) {
    int count = 0;
    for (const TCHAR* const* word = VeltaroAnalyzer::stopWords(); *word != nullptr; ++word) {
        ++count;
    }
    EXPECT_EQ(count, VeltaroAnalyzer::kStopWordCount);
}

TEST(VeltaroAnalyzer, StemmedQueryFindsADocumentAddedThroughTheIndexStore) {
    test::TempDir dir("veltaro-analyzer");
    IndexBuilder::resetForTests();
    ConfigReader::put("directory.search_index", dir.str());
    IndexBuilder::setup();

    LessonDocument document;
    for (const char* name :
         {"profile_id", "item_id", "item_type", "created_on", "last_modified", "node_location"}) {
        document.setField(name, "1");
    }
    document.setField("category_ids", "0");
    document.setField("contents", "<p>Searching the running dogs</p>");
    IndexBuilder::addDocument(document);

    IndexSearcherHandle searcher = IndexBuilder::openSearcher();
    for (const char* text : {"searched", "runs", "dog", "contents:SEARCHES"}) {
        SCOPED_TRACE(text);
        VeltaroAnalyzer analyzer;
        lucene::queryParser::QueryParser parser(_T("contents"), &analyzer);
        const std::wstring wide = WideText::fromUtf8(text);
        std::unique_ptr<lucene::search::Query> query(
            LuceneCall::run([&] { return parser.parse(wide.c_str()); }));
        std::unique_ptr<lucene::search::TopDocs> top(
            LuceneCall::run([&] { return searcher.searcher()._search(query.get(), nullptr, 10); }));
        EXPECT_EQ(top->totalHits, 1);
    }
    searcher.close();
    IndexBuilder::resetForTests();
}

}  // namespace
}  // namespace veltaro
