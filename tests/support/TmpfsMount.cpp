/*
 * Mounts, fills and unmounts a tmpfs through shell commands and statvfs. Whether mounting
 * succeeded is kept in mounted_, which the destructor and unmount() consult. leaveFree() measures
 * the free space before each filler block.
 */
#include "support/TmpfsMount.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace veltaro::test {

namespace fs = std::filesystem;

TmpfsMount::TmpfsMount(fs::path path, std::uintmax_t bytes) : path_(std::move(path)) {
    std::error_code ignored;
    fs::create_directories(path_, ignored);
    // Rounds up to whole KiB, so 4097 bytes ask for 5k rather than 4k.
    const std::string command = "mount -t tmpfs -o size=" + std::to_string((bytes + 1023) / 1024) +
                                "k tmpfs '" + path_.string() + "' 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
}

TmpfsMount::~TmpfsMount() {
    if (mounted_) {
        [[maybe_unused]] int status = std::system(("umount -l '" + path_.string() + "' 2>/dev/null").c_str());
    }
}

std::uintmax_t TmpfsMount::freeBytes() const {
    struct statvfs facts {};
    if (::statvfs(path_.c_str(), &facts) != 0) {
        return 0;
    }
    return static_cast<std::uintmax_t>(facts.f_bavail) * facts.f_frsize;
}

std::uintmax_t TmpfsMount::leaveFree(std::uintmax_t bytes, const std::string& fillerName) {
    const fs::path filler = path_ / fillerName;
    emptyFiller(fillerName);
    std::FILE* file = std::fopen(filler.c_str(), "wb");
    if (file == nullptr) {
        return freeBytes();
    }
    // Without buffering, each block reaches the file system before freeBytes() measures again.
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    // Stops before a block would take the free space below `bytes`: for 16384, a block is written
    // at 20480 free and none at 16384.
    while (freeBytes() >= bytes + block.size() &&
           std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    if (bytes == 0) {
        while (std::fwrite(block.data(), 1, 1, file) == 1) {
        }
    }
    std::fclose(file);
    return freeBytes();
}

void TmpfsMount::emptyFiller(const std::string& fillerName) {
    std::error_code ignored;
    fs::remove(path_ / fillerName, ignored);
}

bool TmpfsMount::unmount() {
    // Without -l this fails on a busy mount, and mounted_ then stays true for the destructor to
    // try again.
    if (mounted_ && std::system(("umount '" + path_.string() + "' 2>/dev/null").c_str()) == 0) {
        mounted_ = false;
    }
    return !mounted_;
}

bool TmpfsMount::remount(bool readOnly) {
    return std::system(("mount -o remount," + std::string(readOnly ? "ro" : "rw") + " '" + path_.string() +
                        "' 2>/dev/null")
                           .c_str()) == 0;
}

}  // namespace veltaro::test
