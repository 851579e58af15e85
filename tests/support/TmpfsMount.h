#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace veltaro::test {

// A small file system of a test's own: a tmpfs mounted on an existing empty directory (the
// tests run as root; where mounting is not permitted, mounted() is false and the test skips),
// unmounted again when the object goes. It can be filled to a given free space with a filler
// file and remounted read-only, faults that file modes cannot make for root.
//
//   TmpfsMount disk(dir / "index", 4 * 1024 * 1024);
//   if (!disk.mounted()) GTEST_SKIP() << "...";
//   disk.leaveFree(16 * 1024);   // the disk now has 16 KiB free (to the page)
//   disk.emptyFiller();          // all space back
class TmpfsMount {
  public:
    TmpfsMount(std::filesystem::path path, std::uintmax_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return path_; }

    // Bytes the file system still takes.
    std::uintmax_t freeBytes() const;
    // Grows or shrinks the filler file (named by `fillerName`, directly in the mount) until at
    // most `bytes` are free, byte by byte for 0; returns the free space reached.
    std::uintmax_t leaveFree(std::uintmax_t bytes, const std::string& fillerName = ".filler");
    void emptyFiller(const std::string& fillerName = ".filler");
    // mount -o remount,ro / rw; false when the command fails.
    bool remount(bool readOnly);
    // Unmounts now; true when that worked (the directory shows what it held before).
    bool unmount();

  private:
    std::filesystem::path path_;
    bool mounted_ = false;
};

}  // namespace veltaro::test
