#include "index/CurrentSearcher.h"

#include <atomic>
#include <optional>

#include "base/Log.h"
#include "base/MutexLock.h"
#include "index/CommitSnapshots.h"
#include "index/IndexBuilder.h"
#include "index/LuceneCall.h"

namespace veltaro {

namespace {

struct SearcherState {
    // Commits announced by the index store since the process started.
    std::atomic<std::uint64_t> commits{0};
    Mutex currentMutex;
    std::shared_ptr<IndexSnapshot> current GUARDED_BY(currentMutex);
    // The last full check failed: every search then makes the full check, whose first failure
    // and first success again are logged once each.
    std::atomic<bool> checkFailing{false};
    Mutex openMutex;  // one opening at a time
};

SearcherState& state() {
    static SearcherState* const instance = new SearcherState();  // outlives every static destructor
    return *instance;
}

std::shared_ptr<IndexSnapshot> currentSnapshot() {
    SearcherState& s = state();
    MutexLock lock(s.currentMutex);
    return s.current;
}

// The version of the index's latest commit on disk; empty when it cannot be read. A failure
// is retried once: a read can race with a commit replacing the commit file.
std::optional<std::int64_t> versionOnDisk(lucene::store::Directory* directory, std::string& failure) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            return lucene::index::IndexReader::getCurrentVersion(directory);
        } catch (CLuceneError& error) {
            failure = LuceneCall::message(error);
        }
    }
    return std::nullopt;
}

// The generation that the index's "segments.gen" names; -1 when it cannot be read or does not
// hold one generation twice (it is being written). A writer writes it after each commit file,
// so while it names the same generation no commit has been made since.
std::int64_t namedGeneration(lucene::store::Directory* directory) {
    try {
        std::unique_ptr<lucene::store::IndexInput> input(directory->openInput("segments.gen"));
        const std::int32_t format = input->readInt();
        const std::int64_t first = input->readLong();
        const std::int64_t second = input->readLong();
        input->close();
        return format == -2 && first == second && first >= 0 ? first : -1;
    } catch (CLuceneError&) {
        return -1;
    }
}

// Whether `snapshot` still shows the latest commit. With the version unreadable, a snapshot
// that no announced commit has outdated counts as current. The full check reads the
// directory's listing and the commit file; it is made only when "segments.gen" names another
// generation than at the snapshot's last check.
bool upToDate(const std::shared_ptr<IndexSnapshot>& snapshot, lucene::store::Directory* directory) {
    SearcherState& s = state();
    if (!snapshot || snapshot->directory() != directory || snapshot->commits() != s.commits.load()) {
        return false;
    }
    const std::int64_t generation = namedGeneration(directory);
    if (generation >= 0 && generation == snapshot->checkedGeneration() && !s.checkFailing.load()) {
        return true;
    }
    std::string failure;
    std::optional<std::int64_t> version = versionOnDisk(directory, failure);
    if (!version && !s.checkFailing.exchange(true)) {
        Log::warn(
            "The search index at [" + IndexBuilder::indexDirectory() +
            "] cannot be checked for changes; searches go on with the index as last opened: " + failure);
    }
    if (version && s.checkFailing.load() && s.checkFailing.exchange(false)) {
        Log::info("The search index at [" + IndexBuilder::indexDirectory() + "] can be checked again.");
    }
    if (version && *version == snapshot->version() && generation >= 0) {
        snapshot->setCheckedGeneration(generation);
    }
    return !version || *version == snapshot->version();
}

}  // namespace

std::shared_ptr<IndexSnapshot> CurrentSearcher::acquire() {
    SearcherState& s = state();
    lucene::store::Directory* directory = IndexBuilder::directory();
    std::shared_ptr<IndexSnapshot> snapshot = currentSnapshot();
    if (upToDate(snapshot, directory)) {
        return snapshot;
    }
    MutexLock opening(s.openMutex);
    // Another search may have opened it while this one waited.
    snapshot = currentSnapshot();
    if (upToDate(snapshot, directory)) {
        return snapshot;
    }
    // The count is read before the open: a commit announced during the open makes the next
    // search look again.
    const std::uint64_t commits = s.commits.load();
    const std::int64_t generation = namedGeneration(directory);
    std::shared_ptr<IndexSnapshot> fresh = IndexSnapshot::open(directory, commits);
    // Named before the open: the snapshot shows this commit or a later one, and a later one
    // only makes the next search check in full.
    fresh->setCheckedGeneration(generation);
    {
        MutexLock lock(s.currentMutex);
        s.current = fresh;
    }
    return fresh;
}

void CurrentSearcher::committed() {
    state().commits.fetch_add(1);
    CommitSnapshots::afterCommit();
}

void CurrentSearcher::resetForTests() {
    SearcherState& s = state();
    std::shared_ptr<IndexSnapshot> old;
    MutexLock lock(s.currentMutex);
    old = std::move(s.current);
    s.checkFailing.store(false);
}

}  // namespace veltaro
