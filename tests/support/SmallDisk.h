#pragma once

#include <cstdint>
#include <filesystem>

namespace veltaro::test {

// A small file system of its own (a tmpfs) mounted over an existing directory, for tests of a
// full disk; unmounted (lazily, so that a failed assertion leaves no mount behind) when it
// goes. Mounting needs root: a test checks mounted() and skips without it.
//
//   test::SmallDisk disk(directory, 512 * 1024);
//   if (!disk.mounted()) GTEST_SKIP() << "no tmpfs here";
//   disk.fill();                       // 0 bytes free
//   EXPECT_EQ(disk.freeBytes(), 0u);
class SmallDisk {
  public:
    SmallDisk(std::filesystem::path directory, std::uintmax_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    // Writes the file "filler" until not one byte more fits.
    void fill() const;
    std::uintmax_t freeBytes() const;
    // Unmounts now; true when that worked (the directory shows what it held before).
    bool unmount();

  private:
    std::filesystem::path directory_;
    bool mounted_ = false;
};

}  // namespace veltaro::test
