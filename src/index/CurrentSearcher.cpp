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
    bool checkFailing GUARDED_BY(currentMutex) = false;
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

// Whether `snapshot` still shows the latest commit. With the version unreadable, a snapshot
// that no announced commit has outdated counts as current.
bool upToDate(const std::shared_ptr<IndexSnapshot>& snapshot, lucene::store::Directory* directory) {
    SearcherState& s = state();
    if (!snapshot || snapshot->directory() != directory || snapshot->commits() != s.commits.load()) {
        return false;
    }
    std::string failure;
    std::optional<std::int64_t> version = versionOnDisk(directory, failure);
    bool logFailure = false;
    bool logRecovery = false;
    {
        MutexLock lock(s.currentMutex);
        if (!version && !s.checkFailing) {
            s.checkFailing = logFailure = true;
        } else if (version && s.checkFailing) {
            s.checkFailing = false;
            logRecovery = true;
        }
    }
    if (logFailure) {
        Log::warn(
            "The search index at [" + IndexBuilder::indexDirectory() +
            "] cannot be checked for changes; searches go on with the index as last opened: " + failure);
    }
    if (logRecovery) {
        Log::info("The search index at [" + IndexBuilder::indexDirectory() + "] can be checked again.");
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
    std::shared_ptr<IndexSnapshot> fresh = IndexSnapshot::open(directory, commits);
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
    s.checkFailing = false;
}

}  // namespace veltaro
