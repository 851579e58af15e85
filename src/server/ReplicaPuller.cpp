/*
 * Keeps a local copy of the source's newest commit. The constructor first serves what is already
 * on disk and then starts the thread, whose `loop` calls `pullOnce` once per period. A pull lists
 * the source, picks the highest generation, copies it into a folder of its own and only then has
 * `ServedCopies` adopt it. Each step reports failure by throwing, and `loop` turns that into a
 * status entry and a log line. `stop_` is shared by the destructor, the loop and the running
 * rsync.
 */
#include "server/ReplicaPuller.h"

#include "base/MutexLock.h"

#include "base/ChildProcess.h"
#include "base/Log.h"
#include "base/ReplicationStatus.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/CommitSnapshots.h"

#include <ctime>
#include <sstream>

namespace veltaro {

namespace {

constexpr const char* kRsync = "rsync";
// rsync's own limit on a connection that sends nothing, and ours on one whole run.
constexpr const char* kIoTimeout = "--timeout=60";
// Applies to each rsync run separately, so the listing and the copy may take an hour each.
constexpr std::chrono::seconds kRunLimit{3600};

// With the trailing slash rsync lists what is in the folder, not the folder itself, and a
// generation can be appended directly: host:/snap becomes host:/snap/ and later host:/snap/12/.
std::string withSlash(std::string source) {
    if (source.empty() || source.back() != '/') {
        source += '/';
    }
    return source;
}

// `stopped` is tested first, because a run that was stopped may carry a signal too. The line ends
// are trimmed so that the message reads like "rsync exited with 23: ..." without a dangling break.
std::string rsyncFailure(const ChildProcess::Result& result) {
    std::string output = result.output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    const std::string how = result.stopped       ? "was stopped"
                            : result.signal != 0 ? "ended by signal " + std::to_string(result.signal)
                                                 : "exited with " + std::to_string(result.exitStatus);
    return std::string(kRsync) + " " + how + (output.empty() ? "" : ": " + Log::printable(output));
}

}  // namespace

ReplicaPuller::ReplicaPuller(const std::string& root)
    : copies_(root),
      source_(Settings::text(kSourceKey)),
      period_(std::chrono::seconds(Settings::number(kPullSecondsKey))) {
    if (const std::optional<long long> served = copies_.start()) {
        ReplicationStatus::served(*served);
        Log::info("Replica: serving commit " + std::to_string(*served) + " from [" + copies_.served() + "].");
    } else {
        Log::info("Replica: no copy of a commit yet; searches wait for the first pull.");
    }
    if (source_.empty()) {
        Log::warn(std::string("Replica: ") + kSourceKey + " is not set; nothing is pulled.");
    }
    // Started last, when the other members are set and the first copy is served, so the code above
    // needs no lock. It starts even with an empty source; each pull then fails and is recorded as
    // failed.
    thread_ = std::thread([this] { loop(); });
}

ReplicaPuller::~ReplicaPuller() {
    {
        // The flag is atomic, yet it is set under the mutex: otherwise the thread could test it,
        // miss the notification just before it sleeps, and hold up the join for a whole period.
        MutexLock lock(mutex_);
        stop_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        // The thread uses the members until it returns, so it has to be joined before they are
        // destroyed.
        thread_.join();
    }
}

ReplicaPuller::Listing ReplicaPuller::parseListing(const std::string& output) {
    Listing listing;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        // "-rw-r--r--          1,234 2026/12/21 11:00:00 12/_0.cfs"
        std::istringstream fields(line);
        std::string mode, size, date, time, name;
        // Only plain files have a mode that starts with "-"; folders, links and lines of another
        // shape are skipped without an error.
        if (!(fields >> mode >> size >> date >> time) || mode.empty() || mode[0] != '-') {
            continue;
        }
        // Takes the rest of the line, so a file name with spaces stays whole.
        std::getline(fields >> std::ws, name);
        const std::size_t slash = name.find('/');
        // Exactly one slash is accepted: 12/_0.cfs passes, while a file at the top level or in a
        // deeper folder is skipped.
        if (slash == std::string::npos || name.find('/', slash + 1) != std::string::npos) {
            continue;
        }
        const long long generation = CommitSnapshots::generationOfFolder(name.substr(0, slash));
        // Grouping marks are dropped, so 1,234 gives 1234. Any other character clears the digits,
        // so a shortened size such as 1.2K skips the line and is not taken for 12.
        std::string digits;
        for (char c : size) {
            if (c >= '0' && c <= '9') {
                digits += c;
            } else if (c != ',' && c != '.') {
                digits.clear();
                break;
            }
        }
        if (generation < 0 || digits.empty()) {
            continue;
        }
        listing[generation][name.substr(slash + 1)] = std::stoull(digits);
    }
    // The files of a folder may be listed in any order, so this check has to wait until all lines
    // are read. `erase` returns the next element, which keeps the iteration valid.
    for (auto it = listing.begin(); it != listing.end();) {
        it = it->second.count(CommitFiles::segmentsName(it->first)) == 0 ? listing.erase(it) : std::next(it);
    }
    return listing;
}

void ReplicaPuller::loop() {
    while (!stop_.load()) {
        try {
            // Inside the `try`, so a failing sweep counts as a failed pull and is retried like
            // one.
            copies_.sweep();
            pullOnce();
            if (failing_) {
                failing_ = false;
                Log::info("Replica: pulling from [" + source_ + "] works again.");
            }
        } catch (const std::exception& e) {
            ReplicationStatus::pullFailed(e.what());
            // An rsync ended by the destructor also lands here; the test of `stop_` keeps a normal
            // shutdown from being logged as a failure.
            if (!failing_ && !stop_.load()) {
                failing_ = true;
                Log::warn("Replica: the pull from [" + source_ +
                              "] failed; the served copy stays and the pull is retried:",
                          e);
            }
        }
        // Locked only for the wait, so the destructor can set `stop_` during a long pull. The wait
        // tests the flag before it sleeps, and the period counts from the end of a pull, not from
        // its start.
        MutexLock lock(mutex_);
        wake_.wait_for(lock, period_, [this] { return stop_.load(); });
    }
}

void ReplicaPuller::pullOnce() {
    if (source_.empty()) {
        throw VeltaroError(std::string(kSourceKey) + " is not set.");
    }
    const std::string source = withSlash(source_);
    const ChildProcess::Result list = ChildProcess::run(
        {kRsync, "--list-only", "--recursive", "--no-human-readable", kIoTimeout, source}, stop_, kRunLimit);
    if (list.exitStatus != 0) {
        throw VeltaroError("The snapshots at the source cannot be listed: " + rsyncFailure(list));
    }
    const Listing listing = parseListing(list.output);
    if (listing.empty()) {
        throw VeltaroError("The source holds no snapshot.");
    }
    // The map is ordered by generation, so its last entry is the highest. Both names refer into
    // `listing`, which must live until `adopt` has used the sizes.
    const auto& [newest, sizes] = *listing.rbegin();
    // Recorded before the copy starts, so the status knows the newer commit even when copying it
    // fails.
    ReplicationStatus::seen(newest, std::time(nullptr));
    const std::optional<long long> served = copies_.servedGeneration();
    // Any other generation is pulled, a lower one too: the indexer's index has been replaced.
    if (served && *served == newest) {
        ReplicationStatus::pulled(std::time(nullptr));
        return;
    }
    const std::string target = copies_.incoming(newest);
    std::vector<std::string> arguments{kRsync, "--archive", kIoTimeout};
    if (served) {
        // Linked files share their data with the served folder, so a file in either must not be
        // changed in place. Without a served copy everything is transferred.
        arguments.push_back("--link-dest=" + copies_.served());
    }
    // The slash at the end makes rsync copy the contents of the folder into the target, not a
    // folder 12 inside it.
    arguments.push_back(source + std::to_string(newest) + "/");
    arguments.push_back(target + "/");
    const ChildProcess::Result copy = ChildProcess::run(arguments, stop_, kRunLimit);
    if (copy.exitStatus != 0) {
        copies_.discard(newest);
        throw VeltaroError("Commit " + std::to_string(newest) +
                           " could not be copied: " + rsyncFailure(copy));
    }
    // The sizes from the listing go along as the measure for the copied files. If this throws, the
    // status lines below are skipped, so they do not name a commit that was not adopted.
    copies_.adopt(newest, sizes);
    ReplicationStatus::served(newest);
    ReplicationStatus::pulled(std::time(nullptr));
    Log::info("Replica: serving commit " + std::to_string(newest) + ".");
}

}  // namespace veltaro
