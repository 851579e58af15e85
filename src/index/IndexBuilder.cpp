#include "index/IndexBuilder.h"

#include "base/MutexLock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "base/ConfigReader.h"
#include "base/IndexUnwritableError.h"
#include "base/Log.h"
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/CurrentSearcher.h"
#include "index/IndexDirectory.h"
#include "index/IndexWriterHandle.h"
#include "index/LuceneCall.h"

namespace veltaro {

namespace {

constexpr const char* kDirectoryKey = "directory.search_index";
// Free space an optimize leaves beyond twice the index, for the commit files and the log.
constexpr std::uintmax_t kOptimizeReserve = 1024 * 1024;
// The memory a replacement may buffer before its writer flushes; the writer only takes what
// the documents need. A replacement bigger than this (hundreds of MB of text) would commit
// in more than one step.
constexpr float kReplaceBufferMb = 256.0f;
constexpr const char* kScratchName = "rebuild-scratch";
// Where earlier versions kept the scratch index: beside the index directory.
constexpr const char* kOldScratchSuffix = ".rebuild";

struct IndexState {
    std::string indexDirectory;
    Mutex servedMutex;  // guards indexDirectory once a replica switches copies (serve)
    std::atomic<bool> initialised{false};
    int changeCount = 0;
    std::atomic<lucene::store::Directory*> directory{nullptr};
    // Every directory reference taken, held until the process ends (never released: see
    // the header).
    std::vector<lucene::store::Directory*> held;
};

IndexState& state() {
    static IndexState* const instance = new IndexState();  // outlives every static destructor
    return *instance;
}

lucene::store::Directory* takeDirectory(const std::string& path) {
    lucene::store::Directory* directory = LuceneCall::run([&] { return _CLNEW IndexDirectory(path); });
    state().held.push_back(directory);
    return directory;
}

// Checked with the effective identity, the one the library will open files with: when the
// index is created, and again before every writer and every reader that deletes, so that a
// directory taken away or made read-only fails the operation with its cause before the
// library writes anything (IndexDirectory contains what gets past this, a full disk say).
void checkDirectory(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
        throw VeltaroError("Index directory does not exist. Please make sure that [" + path + "] exists.");
    }
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) {
        throw VeltaroError("Index directory should be readable.");
    }
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
        // A read-only file system is a fault of the machine: the same work succeeds once the
        // disk is writable again.
        if (errno == EROFS) {
            throw IndexUnwritableError("Index directory should be writable.", path, EROFS);
        }
        throw VeltaroError("Index directory should be writable.");
    }
}

// Takes away a rebuild's scratch index that a killed process left behind.
void removeLeftoverScratch(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
        return;
    }
    std::filesystem::remove_all(path, error);
    if (!error) {
        Log::info("Removed the scratch index that an unfinished rebuild left at [" + path + "].");
    }
}

// A boolean query with one required term query (boost 1.0) per term.
std::unique_ptr<lucene::search::BooleanQuery> requiredTerms(const IndexBuilder::TermSet& terms) {
    if (terms.empty()) {
        throw VeltaroError("At least one term must be passed");
    }
    return LuceneCall::run([&] {
        auto query = std::make_unique<lucene::search::BooleanQuery>();
        for (const auto& [field, text] : terms) {
            const std::wstring wideField = WideText::fromUtf8(field);
            const std::wstring wideText = WideText::fromUtf8(text);
            auto* term = _CLNEW lucene::index::Term(wideField.c_str(), wideText.c_str());
            auto* clause = _CLNEW lucene::search::TermQuery(term);
            _CLDECDELETE(term);
            query->add(clause, true, lucene::search::BooleanClause::MUST);
        }
        return query;
    });
}

struct Ranked {
    int32_t number;
    float score;
};

// All hits of `query`, best first.
std::vector<Ranked> searchAll(IndexSearcherHandle& searcher, lucene::search::Query& query) {
    return LuceneCall::run([&] {
        std::vector<Ranked> hits;
        const int32_t maxDoc = searcher.reader().maxDoc();
        if (maxDoc == 0) {
            return hits;
        }
        std::unique_ptr<lucene::search::TopDocs> top(searcher.searcher()._search(&query, nullptr, maxDoc));
        hits.reserve(top->scoreDocsLength);
        for (int32_t i = 0; i < top->scoreDocsLength; ++i) {
            hits.push_back({top->scoreDocs[i].doc, top->scoreDocs[i].score});
        }
        return hits;
    });
}

// The term of `terms` that the fewest documents of `reader` carry: a writer deletes by one
// term only, so a replacement deletes by this one and adds back the few documents that carry
// it without matching the whole set.
const std::pair<std::string, std::string>& rarestTerm(lucene::index::IndexReader& reader,
                                                      const IndexBuilder::TermSet& terms) {
    const std::pair<std::string, std::string>* rarest = nullptr;
    int32_t fewest = 0;
    for (const auto& term : terms) {
        const std::wstring field = WideText::fromUtf8(term.first);
        const std::wstring text = WideText::fromUtf8(term.second);
        lucene::index::Term libraryTerm(field.c_str(), text.c_str());
        const int32_t frequency = reader.docFreq(&libraryTerm);
        if (rarest == nullptr || frequency < fewest) {
            rarest = &term;
            fewest = frequency;
        }
    }
    return *rarest;
}

// The live documents of `reader` that carry `term`, in number order.
std::vector<int32_t> documentsWith(lucene::index::IndexReader& reader,
                                   const std::pair<std::string, std::string>& term) {
    const std::wstring field = WideText::fromUtf8(term.first);
    const std::wstring text = WideText::fromUtf8(term.second);
    lucene::index::Term libraryTerm(field.c_str(), text.c_str());
    std::unique_ptr<lucene::index::TermDocs> found(reader.termDocs(&libraryTerm));
    std::vector<int32_t> numbers;
    while (found->next()) {
        numbers.push_back(found->doc());
    }
    found->close();
    return numbers;
}

}  // namespace

void IndexBuilder::setup() {
    IndexState& s = state();
    lucene::store::FSDirectory::setDisableLocks(true);
    const std::string path = ConfigReader::get(kDirectoryKey);
    s.indexDirectory = path;
    Log::info("Validating index at [" + path + "].");
    removeLeftoverScratch(rebuildScratchDirectory());
    {
        std::string beside = std::filesystem::path(path).lexically_normal().string();
        while (beside.size() > 1 && beside.back() == '/') {
            beside.pop_back();
        }
        removeLeftoverScratch(beside + kOldScratchSuffix);
    }

    // CLucene 2.3 commits as segments_N + segments.gen; indexExists also knows an older
    // index's plain "segments". Looking for the literal name would wipe the index at
    // every start.
    std::optional<std::string> listingError;
    bool exists = false;
    try {
        exists = lucene::index::IndexReader::indexExists(path.c_str());
    } catch (CLuceneError& error) {
        listingError = LuceneCall::message(error);  // let the directory checks name the cause
    }
    if (exists) {
        s.directory = takeDirectory(path);
    } else {
        checkDirectory(path);
        if (listingError) {
            // Never create (and so wipe) an index in a directory that could not be looked at.
            throw VeltaroError(*listingError);
        }
        lucene::store::Directory* directory = takeDirectory(path);
        IndexWriterHandle writer(directory, true);
        writer.close();
        s.directory = directory;
    }
    s.initialised = true;
}

bool IndexBuilder::initialised() {
    return state().initialised;
}

void IndexBuilder::checkSetup() {
    if (!state().initialised) {
        throw VeltaroError("Should call IndexBuiler.setup() first to setup the indexes.");
    }
}

lucene::store::Directory* IndexBuilder::writableDirectory() {
    checkSetup();
    checkDirectory(state().indexDirectory);
    return state().directory;
}

lucene::store::Directory* IndexBuilder::directory() {
    checkSetup();
    return state().directory;
}

lucene::store::Directory* IndexBuilder::heldDirectory(const std::string& path) {
    static std::map<std::string, lucene::store::Directory*> taken;
    auto found = taken.find(path);
    if (found != taken.end()) {
        return found->second;
    }
    lucene::store::Directory* directory = takeDirectory(path);
    taken.emplace(path, directory);
    return directory;
}

std::string IndexBuilder::indexDirectory() {
    IndexState& s = state();
    MutexLock lock(s.servedMutex);
    return s.indexDirectory;
}

void IndexBuilder::serve(const std::string& path) {
    IndexState& s = state();
    lucene::store::FSDirectory::setDisableLocks(true);
    lucene::store::Directory* directory = heldDirectory(path);
    {
        MutexLock lock(s.servedMutex);
        s.indexDirectory = path;
    }
    s.directory.store(directory);
    s.initialised = true;
}

std::string IndexBuilder::rebuildScratchDirectory() {
    return (std::filesystem::path(state().indexDirectory) / kScratchName).lexically_normal().string();
}

int IndexBuilder::changeCount() {
    return state().changeCount;
}

bool IndexBuilder::optimizeIfDue() {
    if (state().changeCount < kOptimizeAfter) {
        return false;
    }
    // A merge that runs out of disk is not safe in CLucene 2.3 (its failure path ends the
    // process, or reads freed memory), so the optimize starts only with room for what it
    // writes: the merged segment, then its compound file, beside the segments it replaces.
    lucene::store::Directory* directory = writableDirectory();
    const std::string& path = state().indexDirectory;
    std::uintmax_t size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
        std::error_code error;
        const std::uintmax_t bytes = entry.is_regular_file(error) ? entry.file_size(error) : 0;
        size += error ? 0 : bytes;
    }
    const std::uintmax_t needed = 2 * size + kOptimizeReserve;
    const std::uintmax_t available = std::filesystem::space(path).available;
    if (available < needed) {
        throw VeltaroError("There is not room enough to optimize the search indexes at [" + path +
                           "]: " + std::to_string(available) + " bytes are free, about " +
                           std::to_string(needed) + " are needed.");
    }
    IndexWriterHandle writer(directory, false);
    writer.optimize();
    writer.close();
    state().changeCount = 0;
    Log::info("Optimizing search indexes.");
    return true;
}

void IndexBuilder::addDocument(LessonDocument& document) {
    checkSetup();
    // The required fields are checked before a writer is opened: an aborted CLucene writer
    // leaks its buffers.
    lucene::document::Document& stored = document.getDocument();
    IndexWriterHandle writer(writableDirectory(), false);
    writer.addDocument(stored);
    writer.close();
    state().changeCount += 1;
}

void IndexBuilder::addDocuments(std::vector<LessonDocument>& documents) {
    checkSetup();
    // All documents are checked before any is added (see addDocument), so an incomplete
    // document keeps the whole batch out of the index.
    for (LessonDocument& document : documents) {
        document.getDocument();
    }
    IndexWriterHandle writer(writableDirectory(), false);
    for (LessonDocument& document : documents) {
        writer.addDocument(document.getDocument());
    }
    writer.close();
    state().changeCount += 2 * static_cast<int>(documents.size());
}

int IndexBuilder::deleteDocuments(const TermSet& terms) {
    checkSetup();
    auto query = requiredTerms(terms);
    IndexSearcherHandle searcher = openSearcher();
    const std::vector<Ranked> hits = searchAll(searcher, *query);
    if (!hits.empty()) {
        IndexReaderHandle deleter = IndexReaderHandle::open(writableDirectory());
        LuceneCall::run([&] {
            for (const Ranked& hit : hits) {
                deleter.reader().deleteDocument(hit.number);
            }
        });
        deleter.close();
        CurrentSearcher::committed();
    }
    searcher.close();
    return static_cast<int>(hits.size());
}

void IndexBuilder::deleteDocumentNumbers(const std::vector<int32_t>& numbers) {
    checkSetup();
    IndexReaderHandle deleter = IndexReaderHandle::open(writableDirectory());
    LuceneCall::run([&] {
        for (int32_t number : numbers) {
            deleter.reader().deleteDocument(number);
        }
    });
    deleter.close();
    CurrentSearcher::committed();
}

int IndexBuilder::replaceDocuments(const TermSet& terms, std::vector<LessonDocument>& documents,
                                   int changesPerDocument) {
    std::vector<Replacement> batch(1);
    batch.front().terms = terms;
    batch.front().documents = std::move(documents);
    const int deleted = replaceDocuments(batch, changesPerDocument);
    documents = std::move(batch.front().documents);
    return deleted;
}

int IndexBuilder::replaceDocuments(std::vector<Replacement>& batch, int changesPerDocument) {
    checkSetup();
    std::vector<std::unique_ptr<lucene::search::BooleanQuery>> queries;
    std::size_t added = 0;
    for (Replacement& replacement : batch) {
        queries.push_back(requiredTerms(replacement.terms));
        for (LessonDocument& document : replacement.documents) {
            document.getDocument();
        }
        added += replacement.documents.size();
    }
    IndexSearcherHandle searcher = openSearcher();
    // Every document that matches all terms of some replacement goes; a writer deletes by
    // one term only, so each replacement deletes by its rarest term, and the documents that
    // carry such a term without being replaced go back in, as stored, in the same commit.
    std::vector<int32_t> replaced;
    std::vector<std::pair<std::string, std::string>> deleting;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const std::vector<Ranked> hits = searchAll(searcher, *queries[i]);
        if (hits.empty()) {
            continue;
        }
        for (const Ranked& hit : hits) {
            replaced.push_back(hit.number);
        }
        deleting.push_back(LuceneCall::run([&] { return rarestTerm(searcher.reader(), batch[i].terms); }));
    }
    if (replaced.empty() && added == 0) {
        searcher.close();
        return 0;
    }
    std::sort(replaced.begin(), replaced.end());
    replaced.erase(std::unique(replaced.begin(), replaced.end()), replaced.end());
    std::vector<int32_t> carrying;
    for (const auto& term : deleting) {
        for (int32_t number : LuceneCall::run([&] { return documentsWith(searcher.reader(), term); })) {
            carrying.push_back(number);
        }
    }
    std::sort(carrying.begin(), carrying.end());
    carrying.erase(std::unique(carrying.begin(), carrying.end()), carrying.end());
    std::vector<LessonDocument> keptAside;
    for (int32_t number : carrying) {
        if (!std::binary_search(replaced.begin(), replaced.end(), number)) {
            lucene::document::Document stored;
            LuceneCall::run([&] { searcher.reader().document(number, stored); });
            keptAside.emplace_back(stored);
        }
    }
    searcher.close();

    // An ordinary writer (each flush a commit) that flushes only at its close: the deletions
    // and every addition then reach the index in the one commit that flush makes. A failure
    // before it (the stored fields are written as documents come, so a full disk can fail
    // any addition) drops everything buffered. An autoCommit=false writer would give the
    // same on paper, but CLucene 2.3 fails an assertion (DocumentsWriter::files, the process
    // ends) when such a writer is aborted after a write failed. All deletions come before
    // the first addition: a deletion applies to the documents added before it, too.
    IndexWriterHandle writer(writableDirectory(), false, IndexWriterHandle::Commit::OnFlush,
                             kReplaceBufferMb);
    for (const auto& [field, text] : deleting) {
        writer.deleteDocuments(field, text);
    }
    for (LessonDocument& document : keptAside) {
        writer.addDocument(document.getDocument());
    }
    for (Replacement& replacement : batch) {
        for (LessonDocument& document : replacement.documents) {
            writer.addDocument(document.getDocument());
        }
    }
    writer.close();
    state().changeCount += changesPerDocument * static_cast<int>(added);
    return static_cast<int>(replaced.size());
}

FoundDocuments IndexBuilder::findDocuments(const TermSet& terms) {
    checkSetup();
    auto query = requiredTerms(terms);
    IndexSearcherHandle searcher = openSearcher();
    std::vector<FoundDocuments::Hit> hits;
    for (const Ranked& ranked : searchAll(searcher, *query)) {
        auto stored = std::make_unique<lucene::document::Document>();
        LuceneCall::run([&] { searcher.reader().document(ranked.number, *stored); });
        hits.push_back({ranked.number, ranked.score, std::move(stored)});
    }
    return FoundDocuments(std::move(searcher), std::move(hits));
}

void IndexBuilder::emptyIndexes() {
    checkSetup();
    Log::info("Emptying the search indexes at [" + ConfigReader::get(kDirectoryKey) + "].");
    IndexReaderHandle deleter = IndexReaderHandle::open(writableDirectory());
    LuceneCall::run([&] {
        lucene::index::IndexReader& reader = deleter.reader();
        const int32_t maxDoc = reader.maxDoc();
        for (int32_t number = 0; number < maxDoc; ++number) {
            if (!reader.isDeleted(number)) {
                reader.deleteDocument(number);
            }
        }
    });
    deleter.close();
    CurrentSearcher::committed();
    IndexWriterHandle writer(writableDirectory(), false);
    writer.optimize();
    writer.close();
}

IndexReaderHandle IndexBuilder::openReader() {
    return IndexReaderHandle::open(directory());
}

IndexSearcherHandle IndexBuilder::openSearcher() {
    return IndexSearcherHandle::open(directory());
}

void IndexBuilder::resetForTests() {
    CurrentSearcher::resetForTests();
    IndexState& s = state();
    s.initialised = false;
    s.changeCount = 0;
    s.directory = nullptr;
    s.indexDirectory.clear();
}

}  // namespace veltaro
