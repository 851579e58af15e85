#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ProfileIndex.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Excerpts cut from a hit's term vector are the excerpts a second analysis of its stored text
// gives. The same lessons are written twice, once as this server writes them (contents with a
// term vector) and once as a server before term vectors wrote them (the search then analyses
// the text again), and every answer of a query mix is compared byte for byte, hit for hit:
// real HTML pages (the Python documentation) and the cases at the edges of the analysis.

namespace veltaro {
namespace {

// The lessons: every page of the library reference in name order, up to `count`, then the edge
// cases.
std::vector<test::TestDocument> lessons(std::size_t count) {
    std::vector<test::TestDocument> documents;
    int item = 1000;
    auto add = [&](const std::string& html, const std::string& title) {
        const std::string id = std::to_string(item++);
        test::TestDocument document{"3", id, "1", ".1." + id, html};
        document.title = title;
        document.lastModified = std::to_string(20230101000000 + (item % 97) * 100);
        documents.push_back(document);
    };
    for (const auto& path : test::referencePages(count)) {
        add(test::readFile(path), path.stem().string());
    }
    // A term just before, at and after the end of the analysed part (51,200 characters).
    for (int at : {51190, 51195, 51200, 51201}) {
        add("<p>" + std::string(static_cast<std::size_t>(at - 1), ' ') + "x marrowbone tail marrowbone</p>",
            "edge " + std::to_string(at));
    }
    // Stop words, repeated terms, non-Latin scripts, a long text of short words (more tokens
    // than the writer indexes of a field) and one without line breaks.
    add("<p>The and of the marrowbone, the marrowbone; THE MARROWBONE and marrowbones.</p>", "stop words");
    std::string repeated;
    for (int i = 0; i < 400; ++i) {
        repeated += "function return value function ";
    }
    add("<p>" + repeated + "</p>", "repeated");
    add("<p>Функция возвращает значение. Ο πύργος. 函数返回值 関数 함수 function</p>", "scripts");
    // Past the writer's 10,000 tokens of a field but inside the analysed part, the best
    // fragment: only a second analysis finds it.
    std::string shortWords = "marrowbone ";
    for (int i = 0; i < 11000; ++i) {
        shortWords += "q" + std::to_string(i % 10) + " ";
    }
    add("<p>" + shortWords + "marrowbone marrowbone marrowbone tail</p>", "short words");
    add("<pre>net stop spooler\nnet start spooler\r\n\r\n\nspooler restarted function</pre>", "breaks");
    return documents;
}

std::vector<std::string> queryMix() {
    return {"function",
            "return value",
            "module",
            "class object",
            "pars*",
            "conf*",
            "f?le",
            "functon~",
            "\"standard library\"",
            "string OR list",
            "error -warning",
            "body_label:re",
            "the function",
            "marrowbone",
            "marrow*",
            "tail",
            "функция",
            "πύργος",
            "函数返回值",
            "spooler",
            "q7",
            "value^3 function",
            "imp* AND socket",
            "th*",
            "a*"};
}

// Every answer of the query mix on the open index: relevance and newest first, pages 1 and 2
// of 40, the whole profile and the public part only.
std::vector<std::string> answers() {
    std::vector<std::string> bodies;
    for (const std::string& text : queryMix()) {
        for (bool newestFirst : {false, true}) {
            for (int number : {1, 2}) {
                std::ostringstream body;
                try {
                    LessonSearch::Page page;
                    page.number = number;
                    page.size = 40;
                    page.newestFirst = newestFirst;
                    LessonSearch search({text, {}, page});
                    search.write(body, {{"3", true}});
                } catch (const std::exception& error) {
                    body << "EMPTY " << error.what();
                }
                bodies.push_back(text + (newestFirst ? " newest" : " relevance") + " page " +
                                 std::to_string(number) + "\n" + body.str());
            }
        }
    }
    return bodies;
}

TEST(HitExcerptTest, ExcerptsFromTermVectorsAreThoseOfASecondAnalysis) {
    ASSERT_TRUE(std::filesystem::is_directory(test::kReferencePages))
        << test::kReferencePages << " is missing: scripts/install-deps.sh test installs python3.11-doc";
    const std::vector<test::TestDocument> documents = lessons(160);

    test::TempDir withVectors("excerpts-vectors");
    test::openIndexAt(withVectors.path());
    std::vector<LessonDocument> built;
    for (const test::TestDocument& document : documents) {
        built.push_back(document.build());
    }
    IndexBuilder::addDocuments(built);
    const std::vector<std::string> fromVectors = answers();

    test::TempDir withoutVectors("excerpts-analysis");
    test::openIndexAt(withoutVectors.path());
    {
        VeltaroAnalyzer analyzer;
        lucene::index::IndexWriter writer(IndexBuilder::directory(), &analyzer, false, true);
        writer.setMaxFieldLength(10000);
        for (LessonDocument& lesson : built) {
            std::unique_ptr<lucene::document::Document> old = test::withoutTermVector(lesson);
            writer.addDocument(old.get());
        }
        writer.close();
    }
    const std::vector<std::string> fromAnalysis = answers();

    ASSERT_EQ(fromVectors.size(), fromAnalysis.size());
    std::size_t excerpts = 0;
    for (std::size_t i = 0; i < fromVectors.size(); ++i) {
        EXPECT_EQ(fromVectors[i], fromAnalysis[i]);
        excerpts += static_cast<std::size_t>(std::count(fromVectors[i].begin(), fromVectors[i].end(), '\n'));
    }
    // The mix must reach many excerpts and highlight in them, or it proves nothing.
    EXPECT_GT(excerpts, 1500u);
    std::size_t highlighted = 0;
    for (const std::string& body : fromVectors) {
        highlighted += body.find(LessonSearch::kHighlightStart) != std::string::npos;
    }
    EXPECT_GT(highlighted, queryMix().size());
}

}  // namespace
}  // namespace veltaro
