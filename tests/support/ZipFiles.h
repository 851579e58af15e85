#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace veltaro::test {

// ZIP files read with libzip itself, independently of the code under test.
//
//   std::vector<std::string> names = entryNames(archive);    // in the archive's order
//   std::string text = entryText(archive, "database.sql");

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

// Opens `path` read-only; throws std::runtime_error when libzip cannot open it.
ZipHandle openZip(const std::filesystem::path& path);
// The names of every entry, directory entries ("name/") included.
std::vector<std::string> entryNames(const std::filesystem::path& path);
// The bytes of entry `name`; throws std::runtime_error when there is no such entry or it
// cannot be read, and records a test failure when fewer bytes arrive than the entry holds.
std::string entryText(const std::filesystem::path& path, const std::string& name);

}  // namespace veltaro::test
