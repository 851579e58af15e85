#include "index/CommitFiles.h"
#include "index/LessonDocument.h"
#include "index/TermVectorFiles.h"
#include "index/TermVectorTokens.h"
#include "index/VeltaroAnalyzer.h"
#include "support/ReferencePages.h"
#include "support/TempDir.h"
#include "support/TestDocument.h"

#include <CLucene.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The term vectors read straight from the index files are the library's, token for token,
// in every shape of index the library writes: one segment or many, compound files or plain
// ones, stored fields shared between segments or not, deletions, and documents written
// without a vector of the field (as a server before term vectors wrote them).

namespace veltaro {
namespace {

constexpr int32_t kMaxTokens = 10000;

struct Shape {
    const char* name;
    bool compound;
    bool autoCommit;
    float bufferMb;          // the writer's RAM buffer: how much each segment gathers
    bool oldDocumentsFirst;  // the first third written without vectors, in their own session
    bool deleteSome;
};

// CLucene 2.3 reads freed memory when it gathers shared stores into a compound file (`.cfx`):
// IndexWriter::flushDocStores keeps a reference to the list of files that closing the store
// deletes. The server never writes such stores, and these shapes leave them out.
const Shape kShapes[] = {
    {"one segment", true, false, 64, false, false},
    {"plain segments sharing their stores", false, false, 0.1f, false, false},
    {"compound segments of their own stores", true, true, 0.1f, false, false},
    {"old documents, then new ones, some deleted", true, true, 0.1f, true, true},
    {"plain files sharing their stores, old documents, deletions", false, false, 0.1f, true, true},
};

std::vector<test::TestDocument> documents() {
    std::vector<test::TestDocument> all;
    int item = 5000;
    auto add = [&](const std::string& html) {
        const std::string id = std::to_string(item++);
        all.push_back(test::TestDocument{"3", id, "1", ".1." + id, html});
    };
    for (const auto& path : test::referencePages(45)) {
        add(test::readFile(path));
    }
    add("<p>Функция возвращает значение. Ο πύργος. 函数返回值 関数 함수 𝔘𝔫𝔦𝔠𝔬𝔡𝔢 function</p>");
    add("<p>The and of the</p>");  // stop words only: no terms
    std::string shortWords;
    for (int i = 0; i < 10500; ++i) {
        shortWords += "w" + std::to_string(i % 13) + " ";
    }
    add("<p>" + shortWords + "</p>");  // more tokens than the writer keeps
    add("<p>one more page, with a term at its end: marrowbone</p>");
    return all;
}

void write(const std::string& folder, const Shape& shape) {
    std::vector<LessonDocument> built;
    for (const test::TestDocument& document : documents()) {
        built.push_back(document.build());
    }
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.c_str());
    VeltaroAnalyzer analyzer;
    const std::size_t old = shape.oldDocumentsFirst ? built.size() / 3 : 0;
    auto session = [&](std::size_t from, std::size_t to, bool create, bool vectors) {
        lucene::index::IndexWriter writer(directory, shape.autoCommit, &analyzer, create);
        writer.setMaxFieldLength(kMaxTokens);
        writer.setUseCompoundFile(shape.compound);
        writer.setMergeFactor(1 << 24);  // never merge
        // The RAM buffer first: the library refuses to have neither limit set.
        writer.setRAMBufferSizeMB(shape.bufferMb);
        writer.setMaxBufferedDocs(lucene::index::IndexWriter::DISABLE_AUTO_FLUSH);
        for (std::size_t i = from; i < to; ++i) {
            if (vectors) {
                writer.addDocument(&built[i].getDocument());
            } else {
                std::unique_ptr<lucene::document::Document> plain = test::withoutTermVector(built[i]);
                writer.addDocument(plain.get());
            }
        }
        writer.close();
    };
    if (old > 0) {
        session(0, old, true, false);
    }
    session(old, built.size(), old == 0, true);
    if (shape.deleteSome) {
        lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
        for (int32_t number = 0; number < reader->maxDoc(); number += 4) {
            reader->deleteDocument(number);
        }
        reader->close();
        _CLDELETE(reader);
    }
    _CLDECDELETE(directory);
}

// The tokens a stream gives, one line each, or a mark for no stream.
std::string tokensOf(std::unique_ptr<TermVectorTokens> tokens) {
    if (!tokens) {
        return "none\n";
    }
    std::ostringstream text;
    lucene::analysis::Token token;
    while (tokens->next(&token) != nullptr) {
        text << token.startOffset() << ' ' << token.endOffset() << ' ';
        for (const TCHAR* c = token.termBuffer(); *c != 0; ++c) {
            text << static_cast<std::uint32_t>(*c) << ',';
        }
        text << '\n';
    }
    return text.str();
}

TEST(TermVectorFilesTest, ReadTheLibrarysVectorsInEveryShapeOfIndex) {
    ASSERT_TRUE(std::filesystem::is_directory(test::kReferencePages))
        << test::kReferencePages << " is missing: scripts/install-deps.sh test installs python3.11-doc";
    bool sharedStores = false;
    bool ownStores = false;
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        test::TempDir folder("term-vectors");
        write(folder.str(), shape);

        const long long generation = CommitFiles::newestGeneration(folder.str());
        const CommitFiles::Commit commit = CommitFiles::read(folder.str(), generation);
        for (const CommitFiles::Segment& segment : commit.segments) {
            (segment.storeOffset == -1 ? ownStores : sharedStores) = true;
        }
        if (shape.bufferMb < 1) {
            EXPECT_GT(commit.segments.size(), 3u);
        } else {
            EXPECT_EQ(commit.segments.size(), shape.oldDocumentsFirst ? 2u : 1u);
        }

        lucene::store::FSDirectory* directory =
            lucene::store::FSDirectory::getDirectory(folder.str().c_str());
        lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
        std::unique_ptr<TermVectorFiles> files =
            TermVectorFiles::open(folder.str(), reader->getVersion(), reader->maxDoc(), "contents");
        ASSERT_NE(files, nullptr);
        // Another commit's version, or another count of documents, is not this reader's commit.
        EXPECT_EQ(TermVectorFiles::open(folder.str(), reader->getVersion() + 1, reader->maxDoc(), "contents"),
                  nullptr);
        EXPECT_EQ(TermVectorFiles::open(folder.str(), reader->getVersion(), reader->maxDoc() + 1, "contents"),
                  nullptr);

        std::size_t withTokens = 0;
        std::size_t without = 0;
        for (int32_t number = 0; number < reader->maxDoc(); ++number) {
            for (int32_t limit : {51200, 300, 0}) {
                SCOPED_TRACE("document " + std::to_string(number) + ", limit " + std::to_string(limit));
                const std::string library = tokensOf(
                    TermVectorTokens::read(*reader, nullptr, number, _T("contents"), limit, kMaxTokens));
                const std::string direct = tokensOf(
                    TermVectorTokens::read(*reader, files.get(), number, _T("contents"), limit, kMaxTokens));
                ASSERT_EQ(direct, library);
                if (limit == 51200) {
                    (library == "none\n" ? without : withTokens) += 1;
                }
            }
        }
        EXPECT_GT(withTokens, 30u);
        EXPECT_GE(without, shape.oldDocumentsFirst ? 10u : 2u);
        // A field without vectors anywhere has none to read.
        EXPECT_EQ(
            tokensOf(TermVectorTokens::read(*reader, nullptr, 0, _T("no_such_field"), 51200, kMaxTokens)),
            "none\n");

        reader->close();
        _CLDELETE(reader);
        _CLDECDELETE(directory);
    }
    EXPECT_TRUE(sharedStores);
    EXPECT_TRUE(ownStores);
}

// The files stay readable once the commit is gone from the folder: they are held open.
TEST(TermVectorFilesTest, KeepReadingAfterTheCommitsFilesAreDeleted) {
    test::TempDir folder("term-vectors-held");
    write(folder.str(), kShapes[1]);
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.str().c_str());
    lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
    std::unique_ptr<TermVectorFiles> files =
        TermVectorFiles::open(folder.str(), reader->getVersion(), reader->maxDoc(), "contents");
    ASSERT_NE(files, nullptr);
    std::vector<std::string> before;
    for (int32_t number = 0; number < reader->maxDoc(); ++number) {
        before.push_back(tokensOf(
            TermVectorTokens::read(*reader, files.get(), number, _T("contents"), 51200, kMaxTokens)));
    }
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        std::filesystem::remove(entry.path());
    }
    for (int32_t number = 0; number < reader->maxDoc(); ++number) {
        EXPECT_EQ(
            tokensOf(TermVectorTokens::read(*reader, files.get(), number, _T("contents"), 51200, kMaxTokens)),
            before[static_cast<std::size_t>(number)]);
    }
    reader->close();
    _CLDELETE(reader);
    _CLDECDELETE(directory);
}

// A damaged vector file fails the read ("read past EOF" or a damaged-file error) or gives no
// vector; it never makes a huge allocation, loops or crashes.
TEST(TermVectorFilesTest, ADamagedVectorFileFailsTheRead) {
    test::TempDir folder("term-vectors-damaged");
    write(folder.str(), kShapes[1]);  // plain files: the .tvf is a file of its own
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.str().c_str());
    lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
    std::unique_ptr<TermVectorFiles> files =
        TermVectorFiles::open(folder.str(), reader->getVersion(), reader->maxDoc(), "contents");
    ASSERT_NE(files, nullptr);
    const std::vector<std::filesystem::path> vectorFiles = folder.filesWithExtension(".tvf");
    ASSERT_FALSE(vectorFiles.empty());
    for (const unsigned char fill : {0xffu, 0x7fu}) {
        SCOPED_TRACE("every byte " + std::to_string(fill));
        for (const auto& path : vectorFiles) {
            // Rewritten in place, so the descriptor the reader holds sees it.
            const auto size = std::filesystem::file_size(path);
            std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(4);  // past the layout number
            out << std::string(static_cast<std::size_t>(size - 4), static_cast<char>(fill));
        }
        std::size_t failed = 0;
        for (int32_t number = 0; number < reader->maxDoc(); ++number) {
            TermVectorFiles::Vector vector;
            try {
                files->read(number, 51200, vector);
            } catch (CLuceneError&) {
                ++failed;
            } catch (const std::exception&) {
                ++failed;
            }
        }
        EXPECT_GT(failed, 0u);
    }
    reader->close();
    _CLDELETE(reader);
    _CLDECDELETE(directory);
}

}  // namespace
}  // namespace veltaro
