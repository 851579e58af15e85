#include "backup/ScratchPaths.h"

#include "base/VeltaroError.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

namespace veltaro {

namespace fs = std::filesystem;

bool ScratchPaths::endsWithSeparator(const std::string& path) {
    return !path.empty() && path.back() == kSeparator;
}

std::string ScratchPaths::withSeparator(const std::string& path) {
    return endsWithSeparator(path) ? path : path + kSeparatorText;
}

std::string ScratchPaths::replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return text;
    }
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The platform's normalised form of a path: no doubled and no trailing separators.
std::string ScratchPaths::normalised(const std::string& path) {
    std::string out;
    for (char c : path) {
        if (c == kSeparator && !out.empty() && out.back() == kSeparator) {
            continue;
        }
        out += c;
    }
    if (out.size() > 1 && out.back() == kSeparator) {
        out.pop_back();
    }
    return out;
}

// Normalised like the paths that collectFiles lists, so that the scratch directory's text is
// found in them and the entry names come out relative to it.
std::string ScratchPaths::temporaryDirectory() {
    return withSeparator(normalised(fs::temp_directory_path().string()));
}

bool ScratchPaths::isPlainName(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// True when `name`, joined to a directory, stays inside it: not absolute, no drive, no
// parent-directory component.
bool ScratchPaths::staysInside(const std::string& name) {
    if (name.empty()) {
        return true;
    }
    if (name.front() == '/' || name.front() == '\\') {
        return false;
    }
    if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') {
        return false;
    }
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// Creates `path` itself, one level, and fails when anything already exists there: a
// directory, a file or a symbolic link (mkdir does not follow a link in the last component).
// The scratch folders are predictable names in a shared directory; a folder that someone
// else made first, or a link planted in its place, would have the database server write
// every table's rows where that someone chose. The folder gets exactly `mode`: the umask
// (0027 under the unit) would take away the group's bits that the database server needs.
void ScratchPaths::createFreshDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode & 0777) == 0) {
        // Only narrower than `mode` until here (mkdir applies the umask), never wider.
        if (::chmod(path.c_str(), mode) != 0) {
            const int error = errno;
            throw VeltaroError("Cannot set the mode of the directory [" + path + "] (" +
                               std::strerror(error) + ").");
        }
        return;
    }
    const int error = errno;
    if (error == EEXIST) {
        throw VeltaroError("The scratch path [" + path +
                           "] exists already; a backup or restore works only in folders it has "
                           "just created itself.");
    }
    throw VeltaroError("Cannot create the directory [" + path + "] (" + std::strerror(error) + ").");
}

// The group the scratch folders belong to, by name, for the message that tells the operator
// whom the database server's user must join.
std::string ScratchPaths::serviceGroup() {
    const gid_t id = ::getegid();
    if (const group* entry = ::getgrgid(id)) {
        return entry->gr_name;
    }
    return std::to_string(id);
}

// A database error of INTO OUTFILE or LOAD DATA INFILE that comes from the file system: the
// database server could not reach the scratch folder (realpath failing is reported as the
// --secure-file-priv refusal) or write or read in it.
std::string ScratchPaths::withFolderHint(const std::string& message, const std::string& folder) {
    if (message.find("Errcode: 13") == std::string::npos &&
        message.find("secure-file-priv") == std::string::npos &&
        message.find("Permission denied") == std::string::npos) {
        return message;
    }
    return message + " The database server's user must reach [" + folder + "] through the group [" +
           serviceGroup() +
           "] (add it to that group and restart the database server), and secure_file_priv, " +
           "when set, must name the temporary directory that holds the scratch folders.";
}

// Gives the unpacked copy of a restore the modes the database server reads it with, whatever
// the umask.
void ScratchPaths::openToGroup(const std::string& directory) {
    fs::permissions(directory, kCopyFolderPerms);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_symlink()) {
            continue;
        }
        fs::permissions(entry.path(), entry.is_directory() ? kCopyFolderPerms : kCopyFilePerms);
    }
}

void ScratchPaths::createDirectory(const std::string& path) {
    std::error_code error;
    fs::create_directories(path, error);
    if (error || !fs::is_directory(path)) {
        throw VeltaroError("Cannot create the directory [" + path + "].");
    }
}

void ScratchPaths::requireEmptyDirectory(const std::string& directory) {
    if (!fs::is_directory(directory)) {
        throw VeltaroError("Directory [" + directory + "] does not exist.");
    }
    if (fs::directory_iterator(directory) != fs::directory_iterator()) {
        throw VeltaroError("The directory [" + directory + "] must be empty.");
    }
}

std::string ScratchPaths::restoreScratchDirectory() {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    // A name that is taken (by an earlier restore, or planted by someone else) is passed
    // over; the one returned was created here and now, exclusively.
    for (int attempt = 0;; ++attempt) {
        auto number = static_cast<int>(uniform(random) * 100000);
        std::string scratch = temporaryDirectory() + "QVS_" + std::to_string(std::min(number, 99999));
        if (::mkdir(scratch.c_str(), kScratchMode) == 0) {
            fs::permissions(scratch, kCopyFolderPerms);
            return scratch;
        }
        const int error = errno;
        if (error != EEXIST || attempt >= 1000) {
            throw VeltaroError("Cannot create a scratch directory in [" + temporaryDirectory() + "] (" +
                               std::strerror(error) + ").");
        }
    }
}

void ScratchPaths::removeScratch(const std::string& scratchDirectory) {
    const std::string folders[] = {scratchDirectory + kSeparatorText + "sql",
                                   scratchDirectory + kSeparatorText + "files", scratchDirectory};
    for (const std::string& folder : folders) {
        // A link is not one of our folders: nothing is deleted through it.
        if (!fs::is_directory(fs::symlink_status(folder))) {
            throw VeltaroError(folder + " is not a directory.");
        }
    }
    std::error_code ignored;
    for (const std::string& folder : folders) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, ignored)) {
            fs::remove(entry.path(), ignored);  // not recursive: a non-empty folder stays
        }
    }
    fs::remove(scratchDirectory, ignored);
}

}  // namespace veltaro
