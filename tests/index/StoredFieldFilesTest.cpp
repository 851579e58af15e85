#include "base/WideText.h"
#include "index/CommitFiles.h"
#include "index/LessonDocument.h"
#include "index/StoredFieldFiles.h"
#include "index/VeltaroAnalyzer.h"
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

// The stored fields read straight from the index files are the library's, field for field
// (name, value, flags, order), in every shape of index the library writes: one segment or
// many, compound files or plain ones, stores shared between segments or not, merged segments,
// deletions; and for the bytes of a stored text the library decodes in its own way.

namespace veltaro {
namespace {

using lucene::document::Document;
using lucene::document::Field;

// A field's configuration: the library's flags of kinds that do not mix as enumerations.
constexpr int flags(int store, int index, int vector = 0) {
    return store | index | vector;
}

struct Shape {
    const char* name;
    bool compound;
    bool autoCommit;
    float bufferMb;   // the writer's RAM buffer: how much each segment gathers
    int mergeFactor;  // 0: never merge
    bool deleteSome;
    bool optimize;  // after the deletions: one segment of the documents left
};

// CLucene 2.3 reads freed memory when it gathers shared stores into a compound file (`.cfx`):
// these shapes leave such stores out (see TermVectorFilesTest).
const Shape kShapes[] = {
    {"one segment", true, false, 64, 0, false, false},
    {"plain segments sharing their stores", false, false, 0.1f, 0, false, false},
    {"compound segments of their own stores", true, true, 0.1f, 0, true, false},
    {"segments merged as they are written", true, true, 0.1f, 3, false, false},
    {"plain segments merged after deletions", false, true, 0.1f, 0, true, true},
};

// Texts the writer stores in their own ways: characters of two and three bytes, characters
// outside the basic plane (kept as three bytes of their low bits), empty values, long texts.
const wchar_t* const kTexts[] = {
    L"plain ascii",
    L"",
    L"\u00e9t\u00e9 \u00df \u00ff \u0100 \u07ff",
    L"\u0800 \u4e2d\u6587 \ud55c\uad6d\uc5b4 \uffff \ufeff",
    L"\U0001d518\U0001d52b \U0001f600 \U0010ffff end",
    L"\u0001\u007f\u0080",
};

// A document with stored fields of every kind the library writes as text.
std::unique_ptr<Document> handMade(int number) {
    auto document = std::make_unique<Document>();
    const std::wstring id = std::to_wstring(number);
    document->add(*_CLNEW Field(L"id", id.c_str(), flags(Field::STORE_YES, Field::INDEX_UNTOKENIZED)));
    const wchar_t* text = kTexts[static_cast<std::size_t>(number) % std::size(kTexts)];
    document->add(*_CLNEW Field(L"text", text, flags(Field::STORE_YES, Field::INDEX_TOKENIZED)));
    document->add(*_CLNEW Field(L"kept", text, flags(Field::STORE_YES, Field::INDEX_NO)));
    document->add(*_CLNEW Field(L"bare", text, flags(Field::STORE_YES, Field::INDEX_NONORMS)));
    document->add(*_CLNEW Field(
        L"vector", text,
        flags(Field::STORE_YES, Field::INDEX_TOKENIZED, Field::TERMVECTOR_WITH_POSITIONS_OFFSETS)));
    document->add(
        *_CLNEW Field(L"unstored", L"searched only", flags(Field::STORE_NO, Field::INDEX_TOKENIZED)));
    // The same name twice, and a field written by one document and not another.
    document->add(*_CLNEW Field(L"text", id.c_str(), flags(Field::STORE_YES, Field::INDEX_UNTOKENIZED)));
    if (number % 3 == 0) {
        std::wstring longText;
        for (int i = 0; longText.size() < 200000; ++i) {
            longText += L"word" + std::to_wstring(i) + L" \u4e2d\u00e9 ";
        }
        document->add(*_CLNEW Field(L"long", longText.c_str(), flags(Field::STORE_YES, Field::INDEX_NO)));
    }
    return document;
}

// Documents the reader leaves to the library: a binary value, a compressed text.
std::unique_ptr<Document> withBinary() {
    auto document = std::make_unique<Document>();
    document->add(*_CLNEW Field(L"id", L"binary", flags(Field::STORE_YES, Field::INDEX_UNTOKENIZED)));
    lucene::util::ValueArray<uint8_t> bytes(5);
    for (std::size_t i = 0; i < 5; ++i) {
        bytes.values[i] = static_cast<uint8_t>(i * 50);
    }
    document->add(*_CLNEW Field(L"data", &bytes, Field::STORE_YES, true));
    return document;
}

std::unique_ptr<Document> withCompressed() {
    auto document = std::make_unique<Document>();
    document->add(*_CLNEW Field(L"id", L"compressed", flags(Field::STORE_YES, Field::INDEX_UNTOKENIZED)));
    document->add(*_CLNEW Field(L"packed", L"a text kept compressed, a text kept compressed",
                                flags(Field::STORE_COMPRESS, Field::INDEX_TOKENIZED)));
    return document;
}

// Lessons and comments as the server writes them, hand-made documents, and the two the
// reader leaves to the library.
void write(const std::string& folder, const Shape& shape) {
    std::vector<LessonDocument> lessons;
    int item = 7000;
    for (const auto& path : test::referencePages(30)) {
        const std::string id = std::to_string(item++);
        lessons.push_back(
            test::TestDocument{"3", id, item % 2 == 0 ? "1" : "2", ".1." + id, test::readFile(path)}.build());
    }
    lessons.push_back(test::TestDocument{"3", "1", "1", ".1.1",
                                         "<p>Функция возвращает значение. 函数返回值 𝔘𝔫𝔦𝔠𝔬𝔡𝔢</p>",
                                         "20240101000000", std::nullopt, "0", std::nullopt}
                          .build());
    std::vector<std::unique_ptr<Document>> others;
    for (int i = 0; i < 24; ++i) {
        others.push_back(handMade(i));
    }
    others.push_back(withBinary());
    others.push_back(withCompressed());
    others.push_back(std::make_unique<Document>());  // no stored field at all
    others.back()->add(
        *_CLNEW Field(L"unstored", L"nothing kept", flags(Field::STORE_NO, Field::INDEX_TOKENIZED)));

    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.c_str());
    VeltaroAnalyzer analyzer;
    {
        lucene::index::IndexWriter writer(directory, shape.autoCommit, &analyzer, true);
        writer.setUseCompoundFile(shape.compound);
        writer.setMergeFactor(shape.mergeFactor > 0 ? shape.mergeFactor : 1 << 24);
        // The RAM buffer first: the library refuses to have neither limit set.
        writer.setRAMBufferSizeMB(shape.bufferMb);
        writer.setMaxBufferedDocs(lucene::index::IndexWriter::DISABLE_AUTO_FLUSH);
        // Interleaved, so that every segment holds some of each.
        for (std::size_t i = 0; i < std::max(lessons.size(), others.size()); ++i) {
            if (i < lessons.size()) {
                writer.addDocument(&lessons[i].getDocument());
            }
            if (i < others.size()) {
                writer.addDocument(others[i].get());
            }
        }
        writer.close();
    }
    if (shape.deleteSome) {
        lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
        for (int32_t number = 0; number < reader->maxDoc(); number += 5) {
            reader->deleteDocument(number);
        }
        reader->close();
        _CLDELETE(reader);
    }
    if (shape.optimize) {
        lucene::index::IndexWriter writer(directory, &analyzer, false);
        writer.setUseCompoundFile(shape.compound);
        writer.optimize();
        writer.close();
    }
    _CLDECDELETE(directory);
}

// Every field of a document, in order: its name, flags and value (each character's code).
std::string describe(const Document& document) {
    std::ostringstream text;
    for (Field* field : *document.getFields()) {
        text << WideText::toUtf8(field->name()) << ' ' << field->isStored() << field->isIndexed()
             << field->isTokenized() << field->isCompressed() << field->isBinary()
             << field->isTermVectorStored() << field->isStoreOffsetWithTermVector()
             << field->isStorePositionWithTermVector() << field->getOmitNorms() << field->isLazy() << ' '
             << field->getBoost() << ' ';
        const TCHAR* value = field->stringValue();
        if (value == nullptr) {
            text << "no text";
        } else {
            for (const TCHAR* c = value; *c != 0; ++c) {
                text << static_cast<std::uint32_t>(*c) << ',';
            }
        }
        text << '\n';
    }
    return text.str();
}

// The library's fields of a document, or what it fails with.
std::string libraryDocument(lucene::index::IndexReader& reader, int32_t number) {
    try {
        Document document;
        reader.document(number, document);
        return describe(document);
    } catch (CLuceneError& error) {
        return std::string("failed: ") + error.what();
    }
}

bool hasUnreadKind(const std::string& described) {
    return described.find("\ndata ") != std::string::npos || described.rfind("data ", 0) == 0 ||
           described.find("packed ") != std::string::npos;
}

TEST(StoredFieldFilesTest, ReadTheLibrarysFieldsInEveryShapeOfIndex) {
    ASSERT_TRUE(std::filesystem::is_directory(test::kReferencePages))
        << test::kReferencePages << " is missing: scripts/install-deps.sh test installs python3.11-doc";
    bool sharedStores = false;
    bool ownStores = false;
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        test::TempDir folder("stored-fields");
        write(folder.str(), shape);

        const CommitFiles::Commit commit =
            CommitFiles::read(folder.str(), CommitFiles::newestGeneration(folder.str()));
        for (const CommitFiles::Segment& segment : commit.segments) {
            (segment.storeOffset == -1 ? ownStores : sharedStores) = true;
        }
        if (shape.optimize || shape.bufferMb > 1) {
            EXPECT_EQ(commit.segments.size(), 1u);
        } else {
            EXPECT_GT(commit.segments.size(), 2u);
        }

        lucene::store::FSDirectory* directory =
            lucene::store::FSDirectory::getDirectory(folder.str().c_str());
        lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
        std::unique_ptr<StoredFieldFiles> files =
            StoredFieldFiles::open(folder.str(), reader->getVersion(), reader->maxDoc());
        ASSERT_NE(files, nullptr);
        // Another commit's version, or another count of documents, is not this reader's commit.
        EXPECT_EQ(StoredFieldFiles::open(folder.str(), reader->getVersion() + 1, reader->maxDoc()), nullptr);
        EXPECT_EQ(StoredFieldFiles::open(folder.str(), reader->getVersion(), reader->maxDoc() + 1), nullptr);

        std::vector<std::string> library(static_cast<std::size_t>(reader->maxDoc()));
        std::size_t read = 0;
        std::size_t leftToTheLibrary = 0;
        for (int32_t number = 0; number < reader->maxDoc(); ++number) {
            if (reader->isDeleted(number)) {
                continue;  // the library refuses them; a search never finds them
            }
            SCOPED_TRACE("document " + std::to_string(number));
            library[static_cast<std::size_t>(number)] = libraryDocument(*reader, number);
            Document document;
            if (files->read(number, document)) {
                ++read;
                ASSERT_EQ(describe(document), library[static_cast<std::size_t>(number)]);
            } else {
                ++leftToTheLibrary;
                EXPECT_TRUE(hasUnreadKind(library[static_cast<std::size_t>(number)]))
                    << library[static_cast<std::size_t>(number)];
                EXPECT_TRUE(document.getFields()->empty());
            }
        }
        EXPECT_GT(read, 40u);
        EXPECT_EQ(leftToTheLibrary, shape.deleteSome ? leftToTheLibrary : 2u);
        EXPECT_LE(leftToTheLibrary, 2u);
        Document none;
        EXPECT_FALSE(files->read(-1, none));
        EXPECT_FALSE(files->read(reader->maxDoc(), none));

        // The files stay readable once the commit is gone from the folder: they are held open.
        reader->close();
        _CLDELETE(reader);
        _CLDECDELETE(directory);
        for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
            std::filesystem::remove(entry.path());
        }
        for (std::size_t number = 0; number < library.size(); ++number) {
            Document document;
            if (!library[number].empty() && files->read(static_cast<int32_t>(number), document)) {
                ASSERT_EQ(describe(document), library[number])
                    << "document " << number << " after the deletion";
            }
        }
    }
    EXPECT_TRUE(sharedStores);
    EXPECT_TRUE(ownStores);
}

// The .fdt of a one-segment index of plain files.
std::filesystem::path storedFile(const test::TempDir& folder) {
    const std::vector<std::filesystem::path> files = folder.filesWithExtension(".fdt");
    return files.empty() ? std::filesystem::path() : files.front();
}

// The bytes of a literal, NULs included.
template <std::size_t N>
std::string raw(const char (&bytes)[N]) {
    return std::string(bytes, N - 1);
}

// Bytes a stored text may hold that the writer never writes: each replaces the text of a
// field written with characters of the same width, so the document keeps its length, and is
// decoded as the library decodes it.
struct Bytes {
    const char* name;
    const wchar_t* written;  // 4 characters of `bytes.size() / 4` bytes each
    std::string bytes;
};

const Bytes kOddBytes[] = {
    {"a NUL of one byte", L"abcd", raw("a\0c\x7f")},
    {"a NUL of two bytes", L"\u00e9\u00e9\u00e9\u00e9", raw("\xc0\x80\xc3\xa9\xc0\x80\xc3\xa9")},
    {"continuation bytes as leads", L"\u00e9\u00e9\u00e9\u00e9", raw("\x80\x80\xbf\xff\xa0\x41\x9f\x00")},
    {"leads of four bytes and more", L"\u4e2d\u4e2d\u4e2d\u4e2d",
     raw("\xf0\x9f\x98\xf8\x88\x80\xfe\xff\xff\xff\x00\x7f")},
    {"continuations that are no continuations", L"\u00e9\u00e9\u00e9\u00e9",
     raw("\xc3\x41\xc3\xc3\xdf\x00\xc2\xff")},
    {"overlong forms", L"\u4e2d\u4e2d\u4e2d\u4e2d", raw("\xe0\x80\x80\xe0\x81\xbf\xed\xa0\x80\xef\xbf\xbf")},
};

TEST(StoredFieldFilesTest, DecodeBytesTheWriterNeverWritesAsTheLibraryDoes) {
    test::TempDir folder("stored-fields-bytes");
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.str().c_str());
    {
        VeltaroAnalyzer analyzer;
        lucene::index::IndexWriter writer(directory, &analyzer, true);
        writer.setUseCompoundFile(false);
        for (const Bytes& odd : kOddBytes) {
            Document document;
            document.add(*_CLNEW Field(L"case", WideText::fromUtf8(odd.name).c_str(),
                                       flags(Field::STORE_YES, Field::INDEX_NO)));
            // Last, so that what the bytes decode to cannot shift another field.
            document.add(*_CLNEW Field(L"odd", odd.written, flags(Field::STORE_YES, Field::INDEX_NO)));
            writer.addDocument(&document);
        }
        writer.close();
    }
    // Each case's text, as written, replaced in place.
    const std::filesystem::path fdt = storedFile(folder);
    ASSERT_FALSE(fdt.empty());
    std::string content;
    {
        std::ifstream in(fdt, std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const Bytes& odd : kOddBytes) {
        std::string written;
        for (const wchar_t* c = odd.written; *c != 0; ++c) {
            const auto code = static_cast<std::uint32_t>(*c);
            if (code < 0x80) {
                written += static_cast<char>(code);
            } else if (code < 0x800) {
                written += static_cast<char>(0xc0 | (code >> 6));
                written += static_cast<char>(0x80 | (code & 0x3f));
            } else {
                written += static_cast<char>(0xe0 | (code >> 12));
                written += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
                written += static_cast<char>(0x80 | (code & 0x3f));
            }
        }
        ASSERT_EQ(written.size(), odd.bytes.size()) << odd.name;
        // The name field comes first: the written text to replace is the one after it.
        const std::size_t name = content.find(odd.name);
        ASSERT_NE(name, std::string::npos) << odd.name;
        const std::size_t at = content.find(written, name);
        ASSERT_NE(at, std::string::npos) << odd.name;
        content.replace(at, written.size(), odd.bytes);
    }
    {
        std::ofstream out(fdt, std::ios::binary | std::ios::trunc);
        out << content;
    }

    lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
    std::unique_ptr<StoredFieldFiles> files =
        StoredFieldFiles::open(folder.str(), reader->getVersion(), reader->maxDoc());
    ASSERT_NE(files, nullptr);
    ASSERT_EQ(reader->maxDoc(), static_cast<int32_t>(std::size(kOddBytes)));
    for (int32_t number = 0; number < reader->maxDoc(); ++number) {
        SCOPED_TRACE(kOddBytes[number].name);
        Document document;
        ASSERT_TRUE(files->read(number, document));
        EXPECT_EQ(describe(document), libraryDocument(*reader, number));
    }
    reader->close();
    _CLDELETE(reader);
    _CLDECDELETE(directory);
}

// A damaged or cut .fdt gives "not read" (the library then reads it, and fails where it fails)
// or the library's fields; it never makes a huge allocation, loops or crashes.
TEST(StoredFieldFilesTest, ADamagedOrCutStoredFileIsLeftToTheLibrary) {
    test::TempDir folder("stored-fields-damaged");
    write(folder.str(), kShapes[1]);  // plain files: the .fdt is a file of its own
    lucene::store::FSDirectory* directory = lucene::store::FSDirectory::getDirectory(folder.str().c_str());
    const std::vector<std::filesystem::path> storedFiles = folder.filesWithExtension(".fdt");
    ASSERT_FALSE(storedFiles.empty());
    struct Damage {
        const char* name;
        char fill;  // every byte from the second on
        bool cut;   // the file cut to half its length instead
    };
    for (const Damage damage :
         {Damage{"every byte 0xff", '\xff', false}, Damage{"every byte 0x7f", '\x7f', false},
          Damage{"every byte 0x01", '\x01', false}, Damage{"cut to half", 0, true}}) {
        SCOPED_TRACE(damage.name);
        // Both readers opened before the damage, which goes in place so their descriptors see it.
        lucene::index::IndexReader* reader = lucene::index::IndexReader::open(directory);
        std::unique_ptr<StoredFieldFiles> files =
            StoredFieldFiles::open(folder.str(), reader->getVersion(), reader->maxDoc());
        ASSERT_NE(files, nullptr);
        std::vector<std::string> saved;
        for (const auto& path : storedFiles) {
            std::ifstream in(path, std::ios::binary);
            saved.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            const auto size = std::filesystem::file_size(path);
            if (damage.cut) {
                std::filesystem::resize_file(path, size / 2);
            } else {
                std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
                out.seekp(1);
                out << std::string(static_cast<std::size_t>(size - 1), damage.fill);
            }
        }
        std::size_t notRead = 0;
        for (int32_t number = 0; number < reader->maxDoc(); ++number) {
            Document document;
            bool wasRead = false;
            try {
                wasRead = files->read(number, document);
            } catch (CLuceneError&) {
            }
            if (wasRead) {
                EXPECT_EQ(describe(document), libraryDocument(*reader, number)) << "document " << number;
            } else {
                ++notRead;
                if (damage.cut) {
                    // Past the cut the library fails; before it only the kinds left to it remain.
                    const std::string library = libraryDocument(*reader, number);
                    EXPECT_TRUE(library == "failed: read past EOF" || hasUnreadKind(library)) << library;
                }
            }
        }
        EXPECT_GT(notRead, 0u);
        reader->close();
        _CLDELETE(reader);
        for (std::size_t i = 0; i < storedFiles.size(); ++i) {
            std::ofstream out(storedFiles[i], std::ios::binary | std::ios::trunc);
            out << saved[i];
        }
    }
    _CLDECDELETE(directory);
}

}  // namespace
}  // namespace veltaro
