/*
 * Collects new documents in scratch indexes and switches them into the live index in one commit,
 * together with the deletion of the profiles named before. With one thread, documents go straight
 * into a single part; with more, batches gather in a part until it is large enough, and dispatch
 * hands it to a pool thread that runs write. The threads report back through failed_, failure_ and
 * writing_, with changed_ waking the waiting caller. Commit waits for the parts, tries the
 * project's own merge and falls back to the library's when that one declines. The live index is
 * left alone until then.
 */
#include "index/IndexRebuild.h"

#include "base/MutexLock.h"

#include "base/Interruption.h"
#include "base/Log.h"
#include "base/Settings.h"
#include "base/ThreadPool.h"
#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/CommitFiles.h"
#include "index/CurrentSearcher.h"
#include "index/IndexBuilder.h"
#include "index/IndexReaderHandle.h"
#include "index/IndexWriterHandle.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"
#include "index/MergedCommit.h"
#include "index/SegmentMerge.h"
#include "index/SegmentMergeInputs.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace veltaro {

namespace {

constexpr std::string_view kThreadsKey = "rebuild.threads";

// Shared by all rebuilds of the process; when false, commit goes directly to the library's merge.
std::atomic<bool> ownMergeAllowed{true};

// Makes `path` an empty directory. The index directory is checked first, so that a directory
// taken away or read-only fails with the messages of every other change.
void emptyDirectory(const std::string& path) {
    IndexBuilder::writableDirectory();
    std::error_code error;
    std::filesystem::remove_all(path, error);
    std::filesystem::create_directory(path, error);
    if (!std::filesystem::is_directory(path, error)) {
        throw VeltaroError("The rebuild cannot make its scratch directory [" + path + "]" +
                           (error ? ": " + error.message() : std::string()) + ".");
    }
}

// Takes the scratch directory away once the rebuild has ended; what cannot be removed now
// goes at the next rebuild or start.
void removeScratch(const std::string& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

std::size_t usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the CPUs the caller may run on, which can be fewer than the machine has.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return static_cast<std::size_t>(CPU_COUNT(&set));
    }
    // hardware_concurrency may return 0 when it cannot tell, and a rebuild needs at least one
    // thread.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// A setting of zero or less leaves the choice to the usable CPUs, up to kDefaultMostThreads.
std::size_t IndexRebuild::configuredThreads() {
    const long long configured = Settings::number(kThreadsKey);
    if (configured > 0) {
        return static_cast<std::size_t>(configured);
    }
    return std::min(kDefaultMostThreads, usableCpus());
}

IndexRebuild::IndexRebuild(float ramBufferMb, std::size_t threads, std::size_t partBytes)
    : scratchPath_(IndexBuilder::rebuildScratchDirectory()),
      ramBufferMb_(ramBufferMb),
      threads_(threads > 0 ? threads : configuredThreads()),
      partBytes_(partBytes) {
    IndexBuilder::checkSetup();
    emptyDirectory(scratchPath_);
    try {
        if (threads_ == 1) {
            parts_.push_back(
                std::make_unique<RebuildPart>(IndexBuilder::heldDirectory(scratchPath_), ramBufferMb_));
            partPaths_.push_back(scratchPath_);
            parts_.back()->open();
        } else {
            pool_ = std::make_unique<ThreadPool>("rebuild", threads_);
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, so its cleaning up is done
        // here, the parts before the directory they write in.
        parts_.clear();
        removeScratch(scratchPath_);
        throw;
    }
}

IndexRebuild::~IndexRebuild() {
    // The order matters: the threads use the parts, and the parts have files in the scratch
    // directory.
    stopThreads();
    parts_.clear();  // aborts the scratch writers still open
    removeScratch(scratchPath_);
}

void IndexRebuild::stopThreads() {
    if (pool_) {
        // Done before taking mutex_: each write ends by locking it, so joining the threads with
        // the mutex held would deadlock.
        pool_.reset();  // stops now and joins every thread
        // Parts handed over but never written fail the rebuild.
        MutexLock lock(mutex_);
        // A count still above zero belongs to parts that no thread will finish; left as it is,
        // waitForAll would never return.
        if (writing_ > 0) {
            failed_ = true;
            writing_ = 0;
        }
    }
}

void IndexRebuild::requireOpen() {
    if (failed_) {
        // failed_ can be tested without the lock, but the threads write failure_ under it.
        MutexLock lock(mutex_);
        if (!failure_.empty()) {
            // Reported once; afterwards the rebuild only says that it cannot go on.
            const std::string failure = std::move(failure_);
            // A moved-from string has no guaranteed content, so it is emptied to keep the message
            // from being reported twice.
            failure_.clear();
            throw VeltaroError(failure);
        }
        throw VeltaroError("The rebuild cannot go on after a failed write of its scratch index.");
    }
    if (committed_) {
        throw VeltaroError("The rebuild has already been committed.");
    }
}

// Only notes the profile; its documents leave the live index at commit, and those added to this
// rebuild are not affected.
void IndexRebuild::deleteProfile(const std::string& profileId) {
    requireOpen();
    deletedProfiles_.push_back(profileId);
}

void IndexRebuild::deleteAll() {
    requireOpen();
    Log::info("Emptying the search indexes at [" + IndexBuilder::indexDirectory() + "].");
    // Every document carries a profile_id: deleting each profile's term empties the index
    // without creating a new one, which would commit at once.
    IndexReaderHandle reader = IndexBuilder::openReader();
    LuceneCall::run([&] {
        const std::wstring field = WideText::fromUtf8(LessonSchema::kProfileId);
        lucene::index::Term start(field.c_str(), L"");
        std::unique_ptr<lucene::index::TermEnum> terms(reader.reader().terms(&start));
        do {
            // term(false) lends the term without a reference of its own, so its text is copied
            // before the enumeration moves on.
            lucene::index::Term* term = terms->term(false);
            // Terms are sorted by field, so the first one of another field ends the list.
            if (term == nullptr || field != term->field()) {
                break;
            }
            deletedProfiles_.push_back(WideText::toUtf8(term->text()));
        } while (terms->next());
        terms->close();
    });
    // Nothing was deleted through this reader, so closing it commits no change.
    reader.close();
}

void IndexRebuild::add(LessonDocument& document) {
    requireOpen();
    if (threads_ == 1) {
        try {
            parts_.front()->add(document);
        } catch (...) {
            // A refused document does not end the rebuild by itself; it goes on unless the part
            // says that it has failed.
            failed_ = parts_.front()->failed();
            throw;
        }
        return;
    }
    document.getDocument();  // an incomplete document is refused here, at once
    const std::size_t bytes = document.get(LessonSchema::kContents).value_or("").size();
    // The document is written after this call has returned, so the batch takes its content over
    // and the caller must not count on it afterwards.
    auto held = std::make_shared<LessonDocument>(std::move(document));
    addBatch([held](RebuildPart& part) { part.add(*held); }, bytes);
}

void IndexRebuild::addBatch(RebuildPart::Batch batch, std::size_t bytes) {
    requireOpen();
    if (threads_ == 1) {
        try {
            batch(*parts_.front());
        } catch (...) {
            // Unlike in add, any exception from a batch ends the rebuild, since the batch may have
            // been written in part.
            failed_ = true;
            throw;
        }
        // A batch can return normally although its part has failed, so the part is asked as well.
        if (parts_.front()->failed()) {
            failed_ = true;
            throw VeltaroError("The rebuild cannot go on after a failed write of its scratch index.");
        }
        return;
    }
    if (gathering_ == nullptr) {
        char name[32];
        std::snprintf(name, sizeof name, "part-%06zu", parts_.size() + 1);
        const std::string path = (std::filesystem::path(scratchPath_) / name).string();
        std::error_code error;
        if (!std::filesystem::create_directory(path, error)) {
            failed_ = true;
            throw VeltaroError("The rebuild cannot make its scratch directory [" + path + "]" +
                               (error ? ": " + error.message() : std::string()) + ".");
        }
        parts_.push_back(std::make_unique<RebuildPart>(IndexBuilder::heldDirectory(path), ramBufferMb_));
        partPaths_.push_back(path);
        gathering_ = parts_.back().get();
        // The new part is already counted, hence the minus one: the first kPartsPerDoubling parts
        // gather partBytes_ each, the next group twice that, then four times, up to 65,536 times.
        // A long rebuild thus makes fewer parts to merge.
        const std::size_t doublings = std::min<std::size_t>(16, (parts_.size() - 1) / kPartsPerDoubling);
        gatheringBytes_ = partBytes_ << doublings;
    }
    gathering_->queue(std::move(batch), bytes);
    // Tested after queueing, so a part may exceed its size by its last batch, and a single batch
    // larger than the limit still fits.
    if (gathering_->queuedBytes() >= gatheringBytes_) {
        dispatch();
    }
}

void IndexRebuild::dispatch() {
    RebuildPart* part = gathering_;
    // Cleared first, so that the part is not handed over twice, whatever happens below.
    gathering_ = nullptr;
    if (!pool_) {
        failed_ = true;
        throw VeltaroError("The rebuild's threads have stopped.");
    }
    {
        // Not interrupted: like the conversion on one thread, the threads finish what they
        // were given.
        MutexLock lock(mutex_);
        // Holds the caller back so that queued parts cannot pile up in memory: with 4 threads it
        // passes at 4 unfinished parts and makes them 5, four being written and one ready. A
        // failure ends the wait too.
        changed_.wait(lock, [this]() REQUIRES(mutex_) { return writing_ <= threads_ || failed_; });
        // Counted before the pool gets the task, because a fast thread could finish and subtract
        // it before execute returns.
        ++writing_;
    }
    bool queued = false;
    try {
        // The bare pointer stays good while parts_ grows, since the vector moves its unique_ptrs
        // and not the parts; the destructor joins the threads before it clears them.
        queued = pool_->execute([this, part] { write(*part); });
    } catch (const std::exception& error) {
        MutexLock lock(mutex_);
        --writing_;
        failed_ = true;
        throw VeltaroError(std::string("The rebuild could not start a thread: ") + error.what());
    }
    if (!queued) {
        MutexLock lock(mutex_);
        // No thread will subtract this part, so it is taken back here; otherwise waitForAll would
        // wait forever.
        --writing_;
        failed_ = true;
        throw VeltaroError("The rebuild's threads have stopped.");
    }
}

// Runs on a pool thread. Exceptions are turned into a message here, for requireOpen to throw on
// the caller's thread.
void IndexRebuild::write(RebuildPart& part) {
    std::string failure;
    try {
        part.open();
        // One part's failure stops the others as well, since the rebuild can no longer be
        // committed.
        auto stop = [this] { return failed_.load() || Interruption::requested(); };
        part.runQueued(stop);
        if (!stop()) {
            part.close();
        }
    } catch (const InterruptedError&) {
        failure = "The rebuild was stopped.";
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "The rebuild failed writing a scratch index.";
    }
    MutexLock lock(mutex_);
    if (!failure.empty()) {
        // The first failure keeps its message; later ones are often only its consequences.
        if (!failed_) {
            failure_ = failure;
        }
        failed_ = true;
    }
    // Lowered under the same lock that stored the failure, so a caller woken at zero also sees
    // what went wrong.
    --writing_;
    changed_.notify_all();
}

void IndexRebuild::waitForAll() {
    MutexLock lock(mutex_);
    changed_.wait(lock, [this]() REQUIRES(mutex_) { return writing_ == 0; });
}

void IndexRebuild::drain() {
    requireOpen();
    if (threads_ == 1) {
        return;
    }
    if (gathering_ != nullptr) {
        dispatch();
    }
    waitForAll();
    // Asked again because a thread may have failed during the wait; its message is thrown here.
    requireOpen();
}

void IndexRebuild::commit() {
    requireOpen();
    if (threads_ == 1) {
        try {
            parts_.front()->close();
        } catch (...) {
            failed_ = true;
            throw;
        }
    } else {
        drain();
    }
    // Set before the switch-in starts, so a commit that fails from here on cannot be repeated on
    // the same rebuild.
    committed_ = true;
    if (!parts_.empty() && commitOwnMerge()) {
        Log::info("Optimizing search indexes.");
        CurrentSearcher::committed();
        return;
    }
    std::vector<lucene::store::Directory*> scratches;
    for (const std::unique_ptr<RebuildPart>& part : parts_) {
        scratches.push_back(part->directory());
    }
    // A failed write names its file (IndexWriterHandle), also where the library's way out
    // replaced the error with one of its own.
    IndexWriterHandle writer(IndexBuilder::writableDirectory(), false, IndexWriterHandle::Commit::OnClose);
    // Deletions come before the parts are added; the other way round they would also take the new
    // documents of the same profiles.
    for (const std::string& profile : deletedProfiles_) {
        writer.deleteDocuments(LessonSchema::kProfileId, profile);
    }
    if (!scratches.empty()) {
        // Every segment of the index and of the parts in one merge.
        writer.mergeAllAtOnce();
        writer.addIndexes(scratches);
    }
    Log::info("Optimizing search indexes.");
    writer.close();
}

void IndexRebuild::setOwnMerge(bool allowed) {
    ownMergeAllowed.store(allowed);
}

// Returns true once the merged commit is made, and false when the library should merge instead.
// Errors other than a refusal pass through and fail the commit.
bool IndexRebuild::commitOwnMerge() {
    if (!ownMergeAllowed.load()) {
        return false;
    }
    IndexBuilder::writableDirectory();
    const std::string folder = IndexBuilder::indexDirectory();
    const long long generation = CommitFiles::newestGeneration(folder);
    if (generation < 0) {
        return false;
    }
    SegmentMergeInputs inputs;
    inputs.add(folder, generation);
    {
        // The profiles' documents as of that commit (the indexing worker is the only writer).
        IndexReaderHandle reader = IndexBuilder::openReader();
        const bool sameCommit = LuceneCall::run([&] {
            // The generation was read before the reader opened. If a commit came between, the
            // reader's document numbers would mark the wrong documents, so the versions must
            // match.
            if (reader.reader().getVersion() != CommitFiles::read(folder, generation).version) {
                return false;
            }
            const std::wstring field = WideText::fromUtf8(LessonSchema::kProfileId);
            for (const std::string& profile : deletedProfiles_) {
                const std::wstring text = WideText::fromUtf8(profile);
                lucene::index::Term term(field.c_str(), text.c_str());
                std::unique_ptr<lucene::index::TermDocs> documents(reader.reader().termDocs(&term));
                while (documents->next()) {
                    inputs.deleteDocument(documents->doc());
                }
                documents->close();
            }
            return true;
        });
        reader.close();
        if (!sameCommit) {
            Log::debug(
                "The rebuild's switch-in merges with the library: the index changed while it was read.");
            return false;
        }
    }
    // partPaths_ follows the order in which the parts were made, and the live index went in ahead
    // of them.
    for (const std::string& path : partPaths_) {
        inputs.add(path, CommitFiles::newestGeneration(path));
    }
    inputs.number();
    // Asked before anything is written, so a refusal here costs no merge work; an empty text lets
    // it go ahead.
    const std::string refusal = SegmentMerge::refusal(inputs);
    if (!refusal.empty()) {
        Log::debug("The rebuild's switch-in merges with the library: " + refusal + ".");
        return false;
    }
    try {
        MergedCommit::merge(inputs, folder, generation);
    } catch (const SegmentMerge::Refused& refused) {
        Log::debug(std::string("The rebuild's switch-in merges with the library: ") + refused.what());
        return false;
    }
    return true;
}

}  // namespace veltaro
