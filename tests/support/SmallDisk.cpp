/*
 * Mounts a size-limited tmpfs with the system's mount command, fills it and measures what is left.
 * The constructor records in mounted_ whether the mount worked; unmount() and the destructor go by
 * that flag.
 */
#include "support/SmallDisk.h"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace veltaro::test {

SmallDisk::SmallDisk(std::filesystem::path directory, std::uintmax_t bytes)
    : directory_(std::move(directory)) {
    // Rounds up to whole KiB: 1 byte gives size=1k, 524288 bytes give size=512k.
    const std::string mount = "mount -t tmpfs -o size=" + std::to_string((bytes + 1023) / 1024) +
                              "k tmpfs '" + directory_.string() + "' 2>/dev/null";
    mounted_ = std::system(mount.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    if (mounted_) {
        [[maybe_unused]] int status = std::system(("umount -l '" + directory_.string() + "'").c_str());
    }
}

void SmallDisk::fill() const {
    std::FILE* filler = std::fopen((directory_ / "filler").c_str(), "wb");
    if (filler == nullptr) {
        throw std::runtime_error("cannot create " + (directory_ / "filler").string());
    }
    // Without buffering, the short count shows at the very write that met the full disk.
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    // Where a whole block no longer fits, single bytes use up what room remains.
    while (std::fputc('x', filler) != EOF) {
    }
    std::fclose(filler);
}

std::uintmax_t SmallDisk::freeBytes() const {
    struct statvfs status {};
    if (::statvfs(directory_.c_str(), &status) != 0) {
        throw std::runtime_error("cannot stat " + directory_.string());
    }
    return static_cast<std::uintmax_t>(status.f_bavail) * status.f_frsize;
}

bool SmallDisk::unmount() {
    // A plain umount fails while the mount is in use; mounted_ then stays true and the destructor
    // detaches it lazily.
    if (mounted_ && std::system(("umount '" + directory_.string() + "'").c_str()) == 0) {
        mounted_ = false;
    }
    return !mounted_;
}

}  // namespace veltaro::test
