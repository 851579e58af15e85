/*
 * Checks the text analyzer on both of its streams: the one a caller owns and the one the analyzer
 * keeps between fields. Helpers run the same text down each path, and the tests want equal terms
 * from a table, then equal offsets, types and position increments over longer texts and whole
 * pages. The last test goes end to end: it adds a document through IndexBuilder and searches it
 * with parsed queries. That test works on static index state, so it resets this before and after.
 */
#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "index/HtmlToText.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LuceneCall.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltaro {
namespace {

using Terms = std::vector<std::string>;

// Reads the stream to its end and leaves it undeleted, because on the writer's path the analyzer
// still owns it.
Terms drain(lucene::analysis::TokenStream* stream) {
    Terms terms;
    lucene::analysis::Token token;
    while (stream->next(&token) != nullptr) {
        // One token object is refilled on every turn, so the text must be copied out before the
        // next call. The length sets where the term ends.
        terms.push_back(WideText::toUtf8(std::wstring(token.termBuffer(), token.termLength())));
    }
    return terms;
}

// The query parser's and the highlighter's path: a stream the caller owns.
Terms queryTerms(VeltaroAnalyzer& analyzer, const std::string& text) {
    // Locals are destroyed in reverse order: the stream goes first, then the reader, then this
    // text, so nothing outlives what it reads from.
    const std::wstring wide = WideText::fromUtf8(text);
    lucene::util::StringReader reader(wide.c_str());
    std::unique_ptr<lucene::analysis::TokenStream> stream(analyzer.tokenStream(_T("contents"), &reader));
    return drain(stream.get());
}

// The writer's path: a stream the analyzer keeps and resets for the next field.
Terms writerTerms(VeltaroAnalyzer& analyzer, const std::string& text) {
    const std::wstring wide = WideText::fromUtf8(text);
    lucene::util::StringReader reader(wide.c_str());
    // The reader ends with this call while the stream lives on in the analyzer, so the stream may
    // be read again only after another call has given it a new reader.
    return drain(analyzer.reusableTokenStream(_T("contents"), &reader));
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The terms are compared in order, with repeats kept.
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
    // State left from the sentence before, such as unread text, would show here as extra or
    // missing terms.
    EXPECT_EQ(writerTerms(analyzer, c.text), c.terms);
}

// The rows show the steps together: "O'Reilly's" loses its 's, goes to lower case and has its
// final y stemmed to i, giving "o'reilli". "1,000,000" splits at the commas into three terms,
// while an address stays one. "was" is dropped but "were" is kept.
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

// Everything a token carries into the index.
std::string describe(lucene::analysis::TokenStream* stream) {
    // One line for each token: term, start-end offsets, type, position increment. "Searching" at
    // the start of a text begins its line with "search 0-9", since the offsets cover the original
    // word and not its stem.
    std::string out;
    lucene::analysis::Token token;
    while (lucene::analysis::Token* read = stream->next(&token)) {
        out += WideText::toUtf8(std::wstring(read->termBuffer(), read->termLength())) + " " +
               std::to_string(read->startOffset()) + "-" + std::to_string(read->endOffset()) + " " +
               WideText::toUtf8(read->type()) + " +" + std::to_string(read->getPositionIncrement()) + "\n";
    }
    return out;
}

// The writer's stream keeps the stems it made on its thread; the caller's stream stems every
// word with the library's filter. Both must give the same tokens, the first time a word is met
// and every time after.
TEST(VeltaroAnalyzer, WritersKeptStemsGiveTheLibrarysTokens) {
    // Chosen for the edges of a stem store: repeated words, letter case, text outside ASCII, words
    // of 300 and 258 characters, and no text at all. One literal is split before its "e" because a
    // hex escape would otherwise take that letter as another digit.
    std::vector<std::string> texts = {
        "Searching searched SEARCH searches searching",
        "caf\xC3\xA9 caf\xC3\xA9s na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 stra\xC3\x9F"
        "e",
        "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xCE\xB1\xCE\xB2\xCE\xB3 "
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 emoji",
        std::string(300, 'x') + " after a very long word " + std::string(255, 'y') + "ing",
        "O'Reilly's I.B.M. admin@example.com 1,000,000 2023-01-05 the a of",
        "",
    };
    // A page that gives no text still adds an empty string, so it counts towards the size checked
    // below.
    for (const std::filesystem::path& page : test::referencePages(60)) {
        std::ifstream in(page);
        std::stringstream html;
        html << in.rdbuf();
        texts.push_back(HtmlToText::toText(html.str()).value_or(""));
    }
    // Six texts are written out above, so passing needs at least 45 pages.
    ASSERT_GT(texts.size(), 50U) << "the reference pages are missing: " << test::kReferencePages;

    // A failed ASSERT leaves just this lambda, so the run on the second thread still takes place
    // after a failure in the first.
    auto compareAll = [&texts] {
        VeltaroAnalyzer analyzer;
        // Round 0 meets words for the first time and round 1 meets them all again, with the same
        // analyzer.
        for (int round = 0; round < 2; ++round) {
            for (std::size_t at = 0; at < texts.size(); ++at) {
                SCOPED_TRACE("round " + std::to_string(round) + ", text " + std::to_string(at));
                const std::wstring wide = WideText::fromUtf8(texts[at]);
                lucene::util::StringReader plain(wide.c_str());
                std::unique_ptr<lucene::analysis::TokenStream> library(
                    analyzer.tokenStream(_T("contents"), &plain));
                const std::string expected = describe(library.get());
                lucene::util::StringReader kept(wide.c_str());
                ASSERT_EQ(describe(analyzer.reusableTokenStream(_T("contents"), &kept)), expected);
            }
        }
    };
    compareAll();
    // Another thread starts with no stems of its own.
    std::thread other(compareAll);
    // The lambda holds the texts by reference, so the thread must end before they go out of scope.
    other.join();
}

// The list ends with a null pointer, which stops the count. This compares the number alone; the
// OnlyStopWords row above spells out 35 words that must vanish.
TEST(VeltaroAnalyzer, HasExactlyTheThirtyFiveEnglishStopWords) {
    int count = 0;
    for (const TCHAR* const* word = VeltaroAnalyzer::stopWords(); *word != nullptr; ++word) {
        ++count;
    }
    EXPECT_EQ(count, VeltaroAnalyzer::kStopWordCount);
}

TEST(VeltaroAnalyzer, StemmedQueryFindsADocumentAddedThroughTheIndexStore) {
    test::TempDir dir("veltaro-analyzer");
    // The order matters: old static state is cleared first, and the directory is configured before
    // setup, so the index belongs to this test's temporary directory.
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
    // None of these forms stands in the document as written; they match because both sides are
    // stemmed, as "runs" and "running" both become "run". The last one names its field, the others
    // use the parser's default.
    for (const char* text : {"searched", "runs", "dog", "contents:SEARCHES"}) {
        SCOPED_TRACE(text);
        VeltaroAnalyzer analyzer;
        lucene::queryParser::QueryParser parser(_T("contents"), &analyzer);
        const std::wstring wide = WideText::fromUtf8(text);
        std::unique_ptr<lucene::search::Query> query(
            LuceneCall::run([&] { return parser.parse(wide.c_str()); }));
        // The 10 limits the hits returned, while totalHits counts every match. The null pointer
        // means no filter.
        std::unique_ptr<lucene::search::TopDocs> top(
            LuceneCall::run([&] { return searcher.searcher()._search(query.get(), nullptr, 10); }));
        EXPECT_EQ(top->totalHits, 1);
    }
    // The searcher is closed before the index state it was opened from is reset.
    searcher.close();
    IndexBuilder::resetForTests();
}

}  // namespace
}  // namespace veltaro
