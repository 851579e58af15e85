/*
 * Reads ZIP archives through libzip: entryNames() and entryText() each open the archive afresh
 * with openZip(), and the ZipHandle closes it on return or throw.
 */
#include "support/ZipFiles.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace veltaro::test {

ZipHandle openZip(const std::filesystem::path& path) {
    int code = 0;
    // On failure libzip returns null and leaves the reason in `code`, which the message below
    // reports.
    ZipHandle archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        throw std::runtime_error("cannot open " + path.string() + " (libzip error " + std::to_string(code) +
                                 ")");
    }
    return archive;
}

std::vector<std::string> entryNames(const std::filesystem::path& path) {
    ZipHandle archive = openZip(path);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive.get(), 0); ++i) {
        names.emplace_back(zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0));
    }
    return names;
}

std::string entryText(const std::filesystem::path& path, const std::string& name) {
    ZipHandle archive = openZip(path);
    zip_stat_t stat;
    if (zip_stat(archive.get(), name.c_str(), 0, &stat) != 0) {
        throw std::runtime_error("no entry " + name + " in " + path.string());
    }
    // stat.size is the uncompressed size, which is also what zip_fread delivers for an entry
    // opened with flags 0.
    std::string data(stat.size, '\0');
    zip_file_t* entry = zip_fopen(archive.get(), name.c_str(), 0);
    if (entry == nullptr) {
        throw std::runtime_error("cannot read " + name + " in " + path.string());
    }
    zip_int64_t read = zip_fread(entry, data.data(), data.size());
    zip_fclose(entry);
    // A short read, or -1 on error, fails the test without stopping it; the text keeps its full
    // size, with zero bytes where nothing arrived.
    EXPECT_EQ(read, static_cast<zip_int64_t>(stat.size));
    return data;
}

}  // namespace veltaro::test
