/*
 * Keeps a replica's index folders on disk and picks the one that searches read. A pull is written
 * under a prefixed name, checked against the source's sizes and its own commit, then renamed to
 * its bare generation number and handed to IndexBuilder, so a half-written folder never bears a
 * plain number. The generation being served is the state that start, adopt and sweep share: sweep
 * spares that folder and deletes other copies once no descriptor points into them.
 */
#include "index/ServedCopies.h"

#include "base/Log.h"
#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/CommitSnapshots.h"
#include "index/IndexBuilder.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

// The folders that an open descriptor of this process lies in.
std::set<std::string> foldersInUse() {
    // Each entry in /proc/self/fd is a link to what the descriptor has open, so the target's
    // parent is the folder in use. An entry that cannot be read as a link is skipped.
    std::set<std::string> folders;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        const fs::path target = fs::read_symlink(entry.path(), ignored);
        if (!ignored) {
            folders.insert(target.parent_path().string());
        }
    }
    return folders;
}

}  // namespace

std::string ServedCopies::copyPath(long long generation) const {
    return (fs::path(root_) / std::to_string(generation)).string();
}

// The path is absolute because rsync takes a relative --link-dest from the destination folder, not
// from the working directory.
std::string ServedCopies::served() const {
    return servedGeneration_ ? fs::absolute(copyPath(*servedGeneration_)).string() : "";
}

// Checks presence, not sizes; a commit that CommitFiles cannot read counts as incomplete.
bool ServedCopies::complete(const std::string& copy, long long generation) {
    try {
        for (const std::string& file : CommitFiles::of(copy, generation)) {
            std::error_code error;
            if (!fs::is_regular_file(fs::path(copy) / file, error)) {
                return false;
            }
        }
        return true;
    } catch (const VeltaroError&) {
        return false;
    }
}

void ServedCopies::serve(long long generation) {
    IndexBuilder::serve(copyPath(generation));
    servedGeneration_ = generation;
}

std::optional<long long> ServedCopies::start() {
    std::error_code error;
    fs::create_directories(root_, error);
    std::vector<long long> generations = CommitSnapshots::list(root_);
    // Takes generations from the back, so the list must be ascending for the newest to win. With
    // 5, 7 and 9 where 9 lacks a file, 9 is deleted, 7 is served and the loop ends; 5 is left to
    // the sweep.
    while (!generations.empty() && !servedGeneration_) {
        const long long generation = generations.back();
        generations.pop_back();
        const std::string copy = copyPath(generation);
        if (CommitFiles::newestGeneration(copy) == generation && complete(copy, generation)) {
            serve(generation);
        } else {
            Log::warn("The copy [" + copy + "] is not complete and is removed.");
            fs::remove_all(copy, error);
        }
    }
    sweep();
    return servedGeneration_;
}

std::string ServedCopies::incoming(long long generation) {
    const fs::path path = fs::path(root_) / (kIncomingPrefix + std::to_string(generation));
    std::error_code error;
    fs::remove_all(path, error);
    // Creates the root but not the returned folder, which does not exist until the pull writes it.
    fs::create_directories(root_, error);
    return path.string();
}

void ServedCopies::discard(long long generation) {
    std::error_code error;
    fs::remove_all(fs::path(root_) / (kIncomingPrefix + std::to_string(generation)), error);
}

void ServedCopies::adopt(long long generation, const std::map<std::string, unsigned long long>& sizes) {
    const fs::path pulled = fs::path(root_) / (kIncomingPrefix + std::to_string(generation));
    // Always throws, so the checks below need no return after calling it.
    auto refuse = [&](const std::string& why) {
        discard(generation);
        throw VeltaroError("The copy of commit " + std::to_string(generation) + " is not complete: " + why);
    };
    for (const auto& [file, size] : sizes) {
        std::error_code error;
        const std::uintmax_t found = fs::file_size(pulled / file, error);
        if (error) {
            refuse("[" + file + "] is missing");
        }
        if (found != size) {
            refuse("[" + file + "] holds " + std::to_string(found) + " bytes, not " + std::to_string(size));
        }
    }
    if (CommitFiles::newestGeneration(pulled.string()) != generation) {
        refuse("its commit file [" + CommitFiles::segmentsName(generation) + "] is not the newest one in it");
    }
    try {
        for (const std::string& file : CommitFiles::of(pulled.string(), generation)) {
            std::error_code error;
            if (!fs::is_regular_file(pulled / file, error)) {
                refuse("[" + file + "], which its commit names, is missing");
            }
        }
    } catch (const VeltaroError& e) {
        // A refusal raised inside the try lands here too; its opening words identify it, so it is
        // not wrapped twice. This text must match the one in refuse.
        if (std::string(e.what()).rfind("The copy of commit", 0) == 0) {
            throw;
        }
        refuse(e.what());
    }
    const fs::path done = copyPath(generation);
    std::error_code error;
    // A rename cannot replace a folder that has files in it, so an earlier copy of this generation
    // goes first.
    fs::remove_all(done, error);
    fs::rename(pulled, done, error);
    if (error) {
        refuse("it cannot be named [" + done.string() + "]: " + error.message());
    }
    serve(generation);
}

void ServedCopies::sweep() {
    const std::set<std::string> inUse = foldersInUse();
    std::error_code error;
    // Paths are gathered first and deleted afterwards, so the folder does not change while it is
    // being iterated.
    std::vector<fs::path> removable;
    for (const fs::directory_entry& entry : fs::directory_iterator(root_, error)) {
        const std::string name = entry.path().filename().string();
        // Pulls are removed without looking at open descriptors, so a sweep must not run during
        // one.
        if (name.rfind(kIncomingPrefix, 0) == 0) {
            removable.push_back(entry.path());
            continue;
        }
        std::error_code ignored;
        const bool isCopy = CommitSnapshots::generationOfFolder(name) >= 0 && entry.is_directory(ignored);
        if (!isCopy || (servedGeneration_ && name == std::to_string(*servedGeneration_))) {
            continue;
        }
        // The links in /proc hold resolved absolute paths, while the root may be relative or pass
        // through a symlink. An entry "data/7" has to become, say, "/srv/data/7" to match the
        // parent of an open "/srv/data/7/_3.frq".
        std::error_code unresolved;
        const fs::path resolved = fs::weakly_canonical(entry.path(), unresolved);
        if (inUse.count(unresolved ? entry.path().string() : resolved.string()) == 0) {
            removable.push_back(entry.path());  // no search reads it any more
        }
    }
    for (const fs::path& path : removable) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace veltaro
