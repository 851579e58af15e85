/*
 * Creates a uniquely named scratch directory that lives as long as its object, and offers helpers
 * that write or read a whole file or fill up a file system.
 */
#include "support/TempDir.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace veltaro::test {

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp replaces the six X in place, so `pattern` holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed for " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // A test may have taken away the owner's rights to the directory, without which remove_all
    // could not list or delete its contents. Both calls take an error_code so that a failed
    // clean-up does not throw out of the destructor.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::filesystem::path> TempDir::filesWithExtension(const std::string& extension) const {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
        if (entry.path().extension() == extension) {
            files.push_back(entry.path());
        }
    }
    // directory_iterator yields its entries in no specified order.
    std::sort(files.begin(), files.end());
    return files;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void fillFileSystem(const std::filesystem::path& filler, std::uintmax_t left) {
    std::FILE* file = std::fopen(filler.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + filler.string());
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), file) == block.size()) {
    }
    std::fclose(file);
    // Measured after the close, so a last partial block counts too. With 1048576 bytes written and
    // `left` 4096 the file shrinks to 1044480; a `left` of the whole size or more empties it.
    const std::uintmax_t size = std::filesystem::file_size(filler);
    std::filesystem::resize_file(filler, size > left ? size - left : 0);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    std::ostringstream content;
    // An empty file inserts nothing and sets failbit on `content`; str() still returns an empty
    // string.
    content << in.rdbuf();
    return content.str();
}

}  // namespace veltaro::test
