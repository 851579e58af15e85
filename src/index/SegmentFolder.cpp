/*
 * Finds a segment's files by name and gives each as a slice: an open file with an offset and a
 * length. The compound constructor reads the directory at the front of the file once into
 * entries_, whose slices share that one open file; find then answers from the map, or opens a
 * plain file on each call.
 */
#include "index/SegmentFolder.h"

#include "base/VeltaroError.h"
#include "index/IndexFileCursor.h"

#include <cstring>
#include <filesystem>

namespace veltaro {

SegmentFolder::SegmentFolder(std::string folder) : folder_(std::move(folder)) {}

SegmentFolder::SegmentFolder(const std::string& folder, const std::string& name) : folder_(folder) {
    const IndexFileSlice whole = plain(folder + "/" + name);
    IndexFileCursor cursor(whole, 0);
    const std::int32_t count = cursor.vint();
    if (count < 0) {
        throw VeltaroError("The compound file [" + name + "] is damaged.");
    }
    std::string previous;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int64_t offset = cursor.int64();
        const std::wstring entry = cursor.string();
        std::string ascii(entry.begin(), entry.end());
        if (!previous.empty()) {
            // The directory holds offsets but no lengths, so an entry ends where the next begins:
            // offsets 100 and 160 in a file of 200 bytes give lengths 60 and 40.
            entries_[previous].length = offset - entries_[previous].offset;
        }
        entries_[ascii] = IndexFileSlice{whole.file, offset, whole.length - offset};
        previous = ascii;
    }
    compound_ = true;
}

IndexFileSlice SegmentFolder::find(const std::string& name) const {
    if (compound_) {
        const auto entry = entries_.find(name);
        return entry == entries_.end() ? IndexFileSlice{} : entry->second;
    }
    // An error while asking counts as the file not being there.
    std::error_code ignored;
    const std::string path = folder_ + "/" + name;
    return std::filesystem::exists(path, ignored) ? plain(path) : IndexFileSlice{};
}

IndexFileSlice SegmentFolder::plain(const std::string& path) {
    int error = 0;
    std::shared_ptr<const IndexFile> file = IndexFile::open(path, error);
    if (!file) {
        throw VeltaroError("The index file [" + path + "] cannot be opened: " + std::strerror(error));
    }
    return IndexFileSlice{file, 0, file->length()};
}

}  // namespace veltaro
