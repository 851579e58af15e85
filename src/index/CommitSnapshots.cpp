/*
 * Keeps recent commits of an index as folders of hard links, named by generation in decimal. take
 * links the newest commit's files into a partial folder, renames it to its number when complete,
 * then removes snapshots that are newer than the index or beyond the number to keep. afterCommit
 * runs this with the configured folders and reports the generations left.
 */
#include "index/CommitSnapshots.h"

#include "base/ConfigReader.h"
#include "base/Log.h"
#include "base/ReplicationStatus.h"
#include "base/Settings.h"
#include "base/VeltaroError.h"
#include "index/CommitFiles.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

}  // namespace

// At most 18 digits, so that stoll cannot overflow. These names are decimal, unlike commit files:
// generation 46 is the folder "46" but the file segments_1a.
long long CommitSnapshots::generationOfFolder(const std::string& name) {
    if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return std::stoll(name);
}

std::vector<long long> CommitSnapshots::list(const std::string& snapshots) {
    std::vector<long long> generations;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(snapshots, error)) {
        std::error_code ignored;
        const long long generation = generationOfFolder(entry.path().filename().string());
        // An entry that vanishes during the listing simply counts as no folder; its error is kept
        // apart from the listing's own.
        if (generation >= 0 && entry.is_directory(ignored)) {
            generations.push_back(generation);
        }
    }
    if (error) {
        throw VeltaroError("The snapshot folder [" + snapshots + "] cannot be listed: " + error.message());
    }
    std::sort(generations.begin(), generations.end());
    return generations;
}

std::vector<long long> CommitSnapshots::take(const std::string& index, const std::string& snapshots,
                                             long long keep) {
    const long long generation = CommitFiles::newestGeneration(index);
    if (generation < 0) {
        throw VeltaroError("The index at [" + index + "] holds no commit.");
    }
    const fs::path done = fs::path(snapshots) / std::to_string(generation);
    std::error_code error;
    if (!fs::is_directory(done, error)) {
        const fs::path partial = fs::path(snapshots) / (kPartialPrefix + std::to_string(generation));
        // Clears what an interrupted attempt left behind, since create_directory returns false for
        // a folder that exists. It makes no parents either, so the snapshot folder itself must be
        // there.
        fs::remove_all(partial, error);
        if (!fs::create_directory(partial, error)) {
            throw VeltaroError("The snapshot [" + partial.string() + "] cannot be made: " + error.message());
        }
        for (const std::string& file : CommitFiles::of(index, generation)) {
            const fs::path from = fs::path(index) / file;
            const fs::path to = partial / file;
            // A hard link shares the file's data and keeps it after the index deletes its own
            // name, which suits files that are not rewritten.
            if (::link(from.c_str(), to.c_str()) != 0) {
                // Saved first, because remove_all may change errno.
                const int code = errno;
                fs::remove_all(partial, error);
                throw VeltaroError(
                    "[" + from.string() + "] cannot be linked into the snapshot [" + partial.string() +
                    "]: " + std::strerror(code) +
                    (code == EXDEV ? " (the snapshot folder must be on the index's file system)" : ""));
            }
        }
        // The numbered name appears only after every link is made, so the is_directory test above
        // can take it as a complete snapshot.
        fs::rename(partial, done, error);
        if (error) {
            const std::string message = error.message();
            fs::remove_all(partial, error);
            throw VeltaroError("The snapshot [" + done.string() + "] cannot be named: " + message);
        }
    }
    std::vector<long long> kept = list(snapshots);
    // Snapshots of higher generations belong to an index that has been replaced since (a
    // restore brings back an older commit): they go first, so the newest commit stays newest.
    while (!kept.empty() && kept.back() > generation) {
        fs::remove_all(fs::path(snapshots) / std::to_string(kept.back()), error);
        kept.pop_back();
    }
    // The list is ascending, so the oldest go first. With keep 2, generation 9 and the folders 5,
    // 8, 9 and 12, the loop above drops 12, this one drops 5, and 8 and 9 are returned.
    while (kept.size() > static_cast<std::size_t>(keep)) {
        fs::remove_all(fs::path(snapshots) / std::to_string(kept.front()), error);
        if (error) {
            Log::warn("The old snapshot [" + (fs::path(snapshots) / std::to_string(kept.front())).string() +
                      "] cannot be removed: " + error.message());
        }
        // Dropped from the list even when the removal failed, or the loop would not end; a later
        // call lists the folder again and retries.
        kept.erase(kept.begin());
    }
    return kept;
}

// An empty folder setting turns snapshots off. A failed snapshot is logged and not passed on, as
// the commit itself is already made.
void CommitSnapshots::afterCommit() {
    const std::string snapshots = Settings::text(kFolderKey);
    if (snapshots.empty()) {
        return;
    }
    try {
        ReplicationStatus::kept(
            take(ConfigReader::get("directory.search_index"), snapshots, Settings::number(kKeepKey)));
    } catch (const std::exception& e) {
        Log::warn("The commit could not be linked as a snapshot in [" + snapshots + "]:", e);
    }
}

}  // namespace veltaro
