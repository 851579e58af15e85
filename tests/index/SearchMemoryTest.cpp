#include "base/VeltaroError.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LessonSearch.h"
#include "support/ProfileIndex.h"
#include "support/ResidentSize.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

// Memory per search: a few thousand searches of each shape of query the parser accepts (and
// a few it refuses), and the process's resident size must stay where it was. A shape that
// loses memory in the library shows at once: the broad prefix that once lost about 200 KB
// per search would add some 400 MB here; the bound is 8 MiB per shape.

namespace veltaro {
namespace {

// VELTARO_SEARCHES_PER_SHAPE raises the count for a longer documented run.
int searchesPerShape() {
    const char* value = std::getenv("VELTARO_SEARCHES_PER_SHAPE");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 2000;
}
constexpr long kBoundKiB = 8 * 1024;

// Letters for a number, so that every lesson brings words of its own.
std::string letters(int n) {
    std::string word;
    for (int i = 0; i < 3; ++i) {
        word += static_cast<char>('a' + n % 26);
        n /= 26;
    }
    return word;
}

class SearchMemoryTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        indexDir = new test::TempDir("search-memory");
        test::openIndexAt(indexDir->path());
        // 1500 lessons: "a..." and "z...q" words of their own (1500 distinct terms behind "a"
        // and behind "z*q", past the 1024 clauses), common words, and a time each.
        std::vector<LessonDocument> documents;
        for (int i = 0; i < 1500; ++i) {
            const std::string id = std::to_string(1000 + i);
            const std::string own = letters(i);
            test::TestDocument document{"3", id, "1", (i % 3 ? ".1." : ".2.") + id};
            document.html = "<p>Routing between networks: a" + own + " and z" + own + "q.</p><pre>net stop " +
                            own + "\nnet start " + own + "</pre>";
            document.lastModified = std::to_string(20230101000000 + i * 100);
            document.title = "Router " + own;
            documents.push_back(document.build());
        }
        IndexBuilder::addDocuments(documents);
    }
    static void TearDownTestSuite() {
        delete indexDir;
        indexDir = nullptr;
    }

    // One search as the server makes it; failures are part of some shapes.
    static void searchOnce(const std::string& text, bool newestFirst, bool wholeProfile) {
        try {
            LessonSearch::Page page;
            page.newestFirst = newestFirst;
            LessonSearch search({text, {}, page});
            std::ostringstream body;
            search.write(body, {{"3", wholeProfile}});
        } catch (const VeltaroError&) {
        }
    }

    static test::TempDir* indexDir;
};
test::TempDir* SearchMemoryTest::indexDir = nullptr;

TEST_F(SearchMemoryTest, ResidentSizeStaysFlatForEveryShapeOfQuery) {
    struct Shape {
        std::string name;
        std::string text;
        bool newestFirst = false;
        bool wholeProfile = true;
    };
    std::string manyWords;
    for (int i = 0; i < 1100; ++i) {
        manyWords += "w" + std::to_string(i) + " ";
    }
    const std::vector<Shape> shapes = {
        {"one word", "routing"},
        {"one word, newest first", "routing", true},
        {"one word, public section only", "routing", false, false},
        {"two words", "routing networks"},
        {"two words, one without hits", "routing nowhereword"},
        {"phrase", "\"net stop\""},
        {"narrow prefix", "rout*"},
        {"broad prefix past the limit", "a*"},
        {"broad prefix past the limit, newest first", "a*", true},
        {"narrow wildcard", "r?ut*"},
        {"broad wildcard past the limit", "z*q"},
        {"fuzzy", "routeng~"},
        {"term range", "[a TO z]"},
        {"title field", "body_label:router"},
        {"boolean with a broad prefix inside", "routing OR (networks AND a*)"},
        {"syntax error", "(routing"},
        {"leading wildcard", "*outing"},
        {"more words than clauses", manyWords},
    };
    for (const Shape& shape : shapes) {
        for (int i = 0; i < 100; ++i) {
            searchOnce(shape.text, shape.newestFirst, shape.wholeProfile);
        }
        const long before = test::residentKiB();
        const int searches = searchesPerShape();
        for (int i = 0; i < searches; ++i) {
            searchOnce(shape.text, shape.newestFirst, shape.wholeProfile);
        }
        const long growth = test::residentKiB() - before;
        std::cout << shape.name << ": " << growth << " KiB over " << searches << " searches\n";
        RecordProperty(shape.name, std::to_string(growth));
#ifndef __SANITIZE_ADDRESS__
        // AddressSanitizer keeps freed memory in its quarantine: its resident size says nothing.
        EXPECT_LT(growth, kBoundKiB) << shape.name;
#endif
    }
#ifdef __SANITIZE_ADDRESS__
    // The searches ran under the sanitizer's eyes, but the growth was not compared with the bound.
    GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine: the growth bound is not checked";
#endif
}

}  // namespace
}  // namespace veltaro
