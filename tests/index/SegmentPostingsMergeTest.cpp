#include "index/CommitFiles.h"
#include "index/SegmentMergeInputs.h"
#include "index/SegmentPostingsMerge.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The term dictionary and postings our merge writes are the library's own, byte for byte: the
// same input segments merged by the library's optimize (every segment at once) and by
// SegmentPostingsMerge give the same `.tis`, `.tii`, `.frq` and `.prx`, in every shape of input
// that changes those bytes.

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using lucene::document::Document;
using lucene::document::Field;

// One document: its fields' names and texts; a field named "id" is kept whole, the others are
// analysed.
using TestFields = std::vector<std::pair<std::wstring, std::wstring>>;

// One writer session: its documents, whether its segments are compound files, how many
// documents each segment gathers.
struct Session {
    std::vector<TestFields> documents;
    bool compound = false;
    int segmentDocuments = 1000;
    // Lessons as the server indexes them, after `documents`.
    std::vector<test::TestDocument> lessons = {};
};

struct Shape {
    std::string name;
    std::vector<Session> sessions;
    // Whether a document (numbered across the whole index) is deleted once all is written.
    std::function<bool(int)> deleted;
};

// The words w0, w1, ... as short texts of letters (the analyser keeps them as they are).
std::wstring word(int number) {
    std::wstring text = L"q";
    do {
        text += static_cast<wchar_t>(L'a' + number % 26);
        number /= 26;
    } while (number > 0);
    return text;
}

std::wstring words(int from, int count, int step = 1) {
    std::wstring text;
    for (int i = 0; i < count; ++i) {
        text += word(from + i * step) + L" ";
    }
    return text;
}

void writeIndex(const std::string& folder, const Shape& shape) {
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.c_str());
    VeltaroAnalyzer analyzer;
    bool create = true;
    for (const Session& session : shape.sessions) {
        lucene::index::IndexWriter writer(directory, true, &analyzer, create);
        create = false;
        writer.setMaxFieldLength(10000);
        writer.setUseCompoundFile(session.compound);
        writer.setMergeFactor(1 << 24);  // never merge while writing
        writer.setMaxBufferedDocs(session.segmentDocuments);
        for (const TestFields& fields : session.documents) {
            Document document;
            for (const auto& [name, text] : fields) {
                const int config = name == L"id"
                                       ? static_cast<int>(Field::STORE_YES) | Field::INDEX_UNTOKENIZED
                                       : static_cast<int>(Field::STORE_NO) | Field::INDEX_TOKENIZED;
                document.add(*_CLNEW Field(name.c_str(), text.c_str(), config));
            }
            writer.addDocument(&document);
        }
        for (const test::TestDocument& lesson : session.lessons) {
            LessonDocument built = lesson.build();
            writer.addDocument(&built.getDocument());
        }
        writer.close();
    }
    if (shape.deleted) {
        lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
        for (int32_t number = 0; number < reader->maxDoc(); ++number) {
            if (shape.deleted(number)) {
                reader->deleteDocument(number);
            }
        }
        reader->close();
        _CLDELETE(reader);
    }
    _CLDECDELETE(directory);
}

// Merges every segment of `folder` into one with the library; returns the merged segment's name.
std::string libraryMerge(const std::string& folder) {
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.c_str());
    VeltaroAnalyzer analyzer;
    {
        lucene::index::IndexWriter writer(directory, false, &analyzer, false);
        writer.setUseCompoundFile(false);
        writer.setMergeFactor(1 << 24);  // all segments at once
        writer.optimize();
        writer.close();
    }
    _CLDECDELETE(directory);
    const CommitFiles::Commit commit = CommitFiles::read(folder, CommitFiles::newestGeneration(folder));
    EXPECT_EQ(commit.segments.size(), 1u);
    return commit.segments.empty() ? std::string() : commit.segments.front().name;
}

// Where two files first differ, or "" when they are equal.
std::string difference(const fs::path& expected, const fs::path& actual) {
    const std::string a = test::readFile(expected);
    const std::string b = test::readFile(actual);
    if (a == b) {
        return "";
    }
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) {
        ++at;
    }
    return actual.filename().string() + ": " + std::to_string(b.size()) + " bytes against the library's " +
           std::to_string(a.size()) + ", first difference at byte " + std::to_string(at);
}

// Writes the shape's index, merges it both ways and compares the four files.
void expectSameAsLibrary(const Shape& shape) {
    SCOPED_TRACE(shape.name);
    test::TempDir dir("postings-merge");
    const std::string input = (dir / "input").string();
    const std::string library = (dir / "library").string();
    const std::string ours = (dir / "ours").string();
    fs::create_directories(input);
    fs::create_directories(ours);
    writeIndex(input, shape);
    fs::copy(input, library);

    const SegmentMergeInputs merging = SegmentMergeInputs::of(input, CommitFiles::newestGeneration(input));
    SegmentPostingsMerge::merge(merging.inputs(), merging.fieldNames(), merging.documents(), ours, "_m");
    const std::string merged = libraryMerge(library);
    ASSERT_FALSE(merged.empty());
    for (const char* extension : {".tis", ".tii", ".frq", ".prx"}) {
        EXPECT_EQ(difference(fs::path(library) / (merged + extension),
                             fs::path(ours) / (std::string("_m") + extension)),
                  "");
    }
}

std::vector<TestFields> numbered(int count, const std::function<TestFields(int)>& make) {
    std::vector<TestFields> documents;
    for (int i = 0; i < count; ++i) {
        documents.push_back(make(i));
    }
    return documents;
}

TEST(SegmentPostingsMergeTest, writesTheLibrarysBytesForEveryShape) {
    // A lesson-like document: an id kept whole, a title and contents analysed.
    auto lesson = [](int offset) {
        return [offset](int i) {
            const int n = offset + i;
            return TestFields{
                {L"id", std::to_wstring(1000 + n)},
                {L"title", word(n % 7) + L" " + word(n)},
                {L"contents", words(n % 300, 40, 7) + words(0, 3) + (n % 5 == 0 ? L"qrare" : L"")}};
        };
    };
    const std::vector<Shape> shapes = {
        {"one segment, more than 128 terms", {{numbered(60, lesson(0)), false, 1000}}, nullptr},
        {"several plain segments, the same terms in each", {{numbered(200, lesson(0)), false, 37}}, nullptr},
        {"a compound input and a plain one",
         {{numbered(70, lesson(0)), true, 1000}, {numbered(50, lesson(70)), false, 1000}},
         nullptr},
        {"deletions: scattered, a whole segment, terms of deleted documents only",
         {{numbered(40, lesson(0)), false, 1000},
          {numbered(30,
                    [](int i) {
                        return TestFields{{L"id", L"gone" + std::to_wstring(i)},
                                          {L"contents", L"qgoneonly " + words(i, 5)}};
                    }),
           true, 1000},
          {numbered(40, lesson(40)), false, 20}},
         [](int n) { return (n >= 40 && n < 70) || n % 3 == 0; }},
        {"every document deleted", {{numbered(20, lesson(0)), false, 7}}, [](int) { return true; }},
        {"fields numbered differently in each segment",
         {{numbered(10,
                    [](int i) {
                        return TestFields{{L"id", std::to_wstring(i)}, {L"contents", words(i, 20)}};
                    }),
           false, 1000},
          {numbered(10,
                    [](int i) {
                        // The first document lacks the id: its segment numbers the fields otherwise.
                        return i == 0 ? TestFields{{L"zeta", L"qlast"}, {L"contents", words(i, 20)}}
                                      : TestFields{{L"zeta", L"qlast"},
                                                   {L"id", std::to_wstring(100 + i)},
                                                   {L"contents", words(i, 20)},
                                                   {L"alpha", L"qfirst " + word(i)}};
                    }),
           true, 1000}},
         [](int n) { return n == 12; }},
        {"non-ASCII and non-BMP texts",
         {{numbered(30,
                    [](int i) {
                        // Whole ids above U+FFFF keep 16 bits in the file: after reading, a term
                        // can equal another and follow a greater one.
                        const wchar_t* ids[] = {L"a\U0001D518", L"a\uD518", L"a\uFFFF", L"\U0001F600x",
                                                L"\uF600x",     L"é",       L"\u0000z", L"z"};
                        return TestFields{
                            {L"id", std::wstring(ids[i % 8]) + std::to_wstring(i / 8)},
                            {L"contents", L"функция возвращает значение ο πύργος 函数返回值 𝔘𝔫𝔦 " + word(i)}};
                    }),
           false, 9},
          {numbered(10,
                    [](int i) {
                        return TestFields{{L"id", i % 2 == 0 ? L"a\uD5180" : L"a\U0001D5180"},
                                          {L"contents", L"функция 𝔘𝔫𝔦 значение"}};
                    }),
           true, 1000}},
         [](int n) { return n == 3; }},
    };
    for (const Shape& shape : shapes) {
        expectSameAsLibrary(shape);
    }
}

TEST(SegmentPostingsMergeTest, writesTheLibrarysBytesForLessonsOfRealPages) {
    // Lessons and comments of real HTML pages in the server's own documents and fields, in a
    // compound segment and plain ones, some deleted.
    std::vector<test::TestDocument> first;
    std::vector<test::TestDocument> second;
    int item = 5000;
    for (const auto& path : test::referencePages(40)) {
        const std::string id = std::to_string(item++);
        auto& to = item % 2 == 0 ? first : second;
        to.push_back(
            test::TestDocument{"3", id, item % 3 == 0 ? "2" : "1", ".1." + id, test::readFile(path)});
    }
    expectSameAsLibrary(Shape{"lessons of real pages",
                              {{{}, true, 1000, first}, {{}, false, 7, second}},
                              [](int n) { return n % 4 == 1; }});
}

TEST(SegmentPostingsMergeTest, writesTheLibrarysSkipListsAndTermIndex) {
    // A term in every document of 5,000 (three skip levels), others in more than 16 and 256; and
    // more than 128 × 128 terms, so that the term index has more than 128 entries.
    auto many = [](int offset) {
        return [offset](int i) {
            const int n = offset + i;
            return TestFields{
                {L"id", std::to_wstring(n)},
                {L"contents", L"qall " + word(n % 17) + L" " + word(n % 300) + L" " + word(n % 4096) + L" " +
                                  words(100000 + n * 4, 4) + (n % 2 == 0 ? L"qall" : L"")}};
        };
    };
    const std::vector<Shape> shapes = {
        {"5,000 documents in plain segments, some deleted",
         {{numbered(3000, many(0)), false, 700}, {numbered(2000, many(3000)), true, 2000}},
         [](int n) { return n % 97 == 5; }},
        {"exactly 256 documents", {{numbered(256, many(0)), false, 100}}, nullptr},
        // Postings files larger than the merge's read buffers, one segment with deletions.
        {"segments of more than a megabyte of postings",
         {{numbered(3000,
                    [](int i) {
                        return TestFields{{L"contents", words(i % 50, 300, 7)}};
                    }),
           false, 1500},
          {numbered(1500,
                    [](int i) {
                        return TestFields{{L"contents", words(i % 40, 300, 3)}};
                    }),
           true, 1500}},
         [](int n) { return n >= 1500 && n % 5 == 0; }},
        {"exactly 4,096 documents", {{numbered(4096, many(0)), false, 1500}}, nullptr},
    };
    for (const Shape& shape : shapes) {
        expectSameAsLibrary(shape);
    }
}

TEST(SegmentPostingsMergeTest, failsOnDamagedInputsWithoutReadingPastThem) {
    // Each damage of one input file: the merge throws, and reads nothing outside its buffers
    // (the sanitizer build checks that).
    struct Damage {
        const char* name;
        const char* extension;
        std::function<void(std::string&)> apply;
    };
    const Damage damages[] = {
        {"dictionary cut in half", ".tis", [](std::string& b) { b.resize(b.size() / 2); }},
        {"postings cut in half", ".frq", [](std::string& b) { b.resize(b.size() / 2); }},
        {"positions cut short", ".prx", [](std::string& b) { b.resize(b.size() - 3); }},
        {"postings of high bytes only", ".frq", [](std::string& b) { b.assign(b.size(), '\xff'); }},
        {"dictionary of another format", ".tis", [](std::string& b) { b[3] = '\xfe'; }},
        {"positions gone", ".prx", [](std::string& b) { b.clear(); }},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        test::TempDir dir("postings-merge");
        const std::string input = (dir / "input").string();
        fs::create_directories(input);
        writeIndex(
            input,
            Shape{
                "plain",
                {{numbered(
                      300,
                      [](int i) {
                          return TestFields{{L"id", std::to_wstring(i)}, {L"contents", words(i % 20, 30, 3)}};
                      }),
                  false, 150}},
                nullptr});
        const SegmentMergeInputs merging =
            SegmentMergeInputs::of(input, CommitFiles::newestGeneration(input));
        const std::vector<SegmentMergeInput>& inputs = merging.inputs();
        ASSERT_EQ(inputs.size(), 2u);
        const fs::path file = fs::path(input) / (inputs[1].name + damage.extension);
        std::string bytes = test::readFile(file);
        damage.apply(bytes);
        test::writeFile(file, bytes);
        EXPECT_ANY_THROW(
            SegmentPostingsMerge::merge(inputs, merging.fieldNames(), merging.documents(), dir.str(), "_m"));
    }
}

TEST(SegmentPostingsMergeTest, leavesPayloadsToTheLibrary) {
    test::TempDir dir("postings-merge");
    const std::string input = (dir / "input").string();
    fs::create_directories(input);
    writeIndex(input, Shape{"plain",
                            {{numbered(5,
                                       [](int i) {
                                           return TestFields{{L"contents", word(i)}};
                                       }),
                              false, 1000}},
                            nullptr});
    const SegmentMergeInputs merging = SegmentMergeInputs::of(input, CommitFiles::newestGeneration(input));
    const std::vector<SegmentMergeInput>& inputs = merging.inputs();
    ASSERT_EQ(inputs.size(), 1u);
    // The segment's one field, marked as storing payloads.
    const fs::path names = fs::path(input) / (inputs[0].name + ".fnm");
    std::string bytes = test::readFile(names);
    ASSERT_EQ(bytes.substr(0, 2), std::string("\x01\x08", 2));
    bytes.back() = static_cast<char>(bytes.back() | CommitSegmentFiles::kPayloads);
    test::writeFile(names, bytes);
    EXPECT_THROW(SegmentPostingsMerge::merge(inputs, merging.fieldNames(), 5, dir.str(), "_m"),
                 SegmentPostingsMerge::Unsupported);
}

}  // namespace
}  // namespace veltaro
