#pragma once

#include <CLucene.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "index/FoundDocuments.h"
#include "index/IndexReaderHandle.h"
#include "index/IndexSearcherHandle.h"
#include "index/LessonDocument.h"

namespace veltaro {

// The search index's own operations: one index in the directory named by
// `directory.search_index`, shared by all profiles. Process-wide, all static. It is not the
// only component that changes the index: IndexRebuild writes whole profiles through its
// own writer on the directory object made here (a scratch index added in one commit), and
// NodeUpdater rewrites fields through replaceDocuments below; every change runs on the
// single indexing worker.
//
// Every operation opens and closes its own writer or reader, so the index on disk is
// committed after each one. All of them are made on ONE directory object per path (an
// IndexDirectory), made in `setup` and held for the life of the process (never released: the
// destruction of a directory frees its lock factory, which CLucene shares between
// directories). Locks are off: the directory uses DisabledLockFactory, which, unlike CLucene's
// NoLockFactory, does not hand every writer the same lock object to delete. The same
// directory object is what CLucene synchronises readers and commits on, so searches must open
// their readers through openReader/openSearcher, never on the path.
//
// An operation that fails (the directory gone or read-only, a full disk, any library error)
// throws and leaves the index at its last commit: writers and deleting readers are checked
// against the directory first, a failed writer is aborted and a failed deleting reader drops
// its deletions (see the handles).
//
// Every commit is announced to CurrentSearcher (writers do it in IndexWriterHandle::close,
// deletions through a reader right after the reader's close), so that a search started
// after an operation has returned sees its result.
//
// Threads: the changing operations run on the single indexing worker only (changeCount has
// no lock); openReader/openSearcher/findDocuments may be called from any thread after setup.
// All failures are VeltaroError.
class IndexBuilder {
  public:
    // (index field, text) pairs; a document matches when it carries every one of them.
    using TermSet = std::vector<std::pair<std::string, std::string>>;

    // Switches CLucene's locks off, reads `directory.search_index`, logs "Validating index at
    // [path].", removes the scratch index of a rebuild that was killed (with an INFO; also
    // one left beside the index directory by an earlier version, "<index>.rebuild"), accepts
    // an existing index, or checks the directory (exists, readable, writable) and creates an
    // empty index in it. The directory is never created.
    static void setup();
    static bool initialised();
    // Throws "Should call IndexBuiler.setup() first to setup the indexes." before setup.
    static void checkSetup();

    // One counted change. Never optimizes: the writer's merge policy keeps the number of
    // segments logarithmic, so a single change costs what it changes; the whole index is
    // optimized by optimizeIfDue, when the queue is quiet, and by a rebuild (IndexRebuild).
    static void addDocument(LessonDocument& document);
    // One writer for all, in order; two counted changes per document.
    static void addDocuments(std::vector<LessonDocument>& documents);
    // Deletes every document matching all terms; returns how many. Empty set: "At least one
    // term must be passed".
    static int deleteDocuments(const TermSet& terms);
    static void deleteDocumentNumbers(const std::vector<int32_t>& numbers);
    // Deletes every document matching all terms and adds `documents` (in order), as ONE
    // commit: a search sees the old documents or the new ones, never neither, and a failure
    // or a killed process leaves the last commit exactly as it was (a failure of the step
    // after the commit, the compound file, is reported although the new documents are
    // committed: running the step again gives the same index). Returns how many were
    // deleted. Counts `changesPerDocument` changes per added document. Empty set: "At least
    // one term must be passed"; the required fields of every document are checked before the
    // index is touched.
    static int replaceDocuments(const TermSet& terms, std::vector<LessonDocument>& documents,
                                int changesPerDocument = 1);
    // Several replacements in one commit, as above: every document that matches all terms of
    // one of them goes, and all their documents come. Returns how many were deleted.
    struct Replacement {
        TermSet terms;
        std::vector<LessonDocument> documents;
    };
    static int replaceDocuments(std::vector<Replacement>& batch, int changesPerDocument = 1);
    // The documents matching all terms, with the open searcher (see FoundDocuments).
    static FoundDocuments findDocuments(const TermSet& terms);
    // Deletes every document of every profile and optimizes.
    static void emptyIndexes();

    // A reader / searcher of the current index on the shared directory, retried on the
    // commit race. For the search command and for tests. Requires setup.
    static IndexReaderHandle openReader();
    static IndexSearcherHandle openSearcher();
    // The shared directory object (owned here, never to be released by the caller).
    static lucene::store::Directory* directory();
    // directory() for a writer or a deleting reader: first checks that the directory is
    // still there, readable and writable (the messages of setup).
    static lucene::store::Directory* writableDirectory();
    // The directory object of `path` (a scratch index of a rebuild), taken once and held like
    // the index's own.
    static lucene::store::Directory* heldDirectory(const std::string& path);
    static std::string indexDirectory();
    // The folder inside the index directory where a rebuild (IndexRebuild) builds its scratch
    // index: "rebuild-scratch", a name without a dot, which the library's own file lists and
    // clean-ups never take for a file of the index.
    static std::string rebuildScratchDirectory();

    // A replica's searches: from now on the store reads the index in `path` (a complete copy of
    // one of the indexer's commits) instead of `directory.search_index`, without a writer and
    // without setup. Searches already running finish on the copy they opened (CurrentSearcher
    // opens the new one for the next search). Its directory object is held like every other.
    static void serve(const std::string& path);

    // Changes counted since setup or the last optimizeIfDue that optimized.
    static int changeCount();

    // Once kOptimizeAfter changes have been counted: merges the whole index into one segment,
    // so that the documents deleted by updates leave the term statistics and relevance answers
    // are those of a freshly built index; logs "Optimizing search indexes." when done, announces
    // the commit and starts the count again. Called by the event task when it finds the queue
    // empty, so that a burst of events is not slowed by it. Returns whether it optimized.
    // It starts only when the index's file system has room for twice the index (plus 1 MiB);
    // otherwise, and on any failure, it throws, leaving the index at its last commit and the
    // count as it was, so the next quiet moment tries again.
    static constexpr int kOptimizeAfter = 100;
    static bool optimizeIfDue();

    // Tests only: forgets setup and the count so that one test process can set up several
    // directories. Directory objects already taken stay alive (see above).
    static void resetForTests();
};

}  // namespace veltaro
