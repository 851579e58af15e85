/*
 * Finds the commit an open reader shows and describes, segment by segment, where its field names
 * and stored data lie. open tries the folder's commits from newest to oldest until the version
 * matches, then has describe build the segments and gives them running document bases. segmentOf
 * relies on those bases being in ascending order. A segment holds its store's SegmentFolder by
 * shared pointer, so storeFile works after open has returned.
 */
#include "index/CommitSegmentFiles.h"

#include <CLucene.h>

#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/IndexFileCursor.h"

#include <algorithm>
#include <filesystem>

namespace veltaro {

namespace fs = std::filesystem;

// The lookup uses the store's name, not the segment's: if "_7" shares the store of "_5", "fdx"
// means "_5.fdx", and document 3 of a segment with storeOffset 120 is entry 123 there.
IndexFileSlice CommitSegmentFiles::Segment::storeFile(const std::string& extension) const {
    return store->find(storeName + "." + extension);
}

std::unique_ptr<CommitSegmentFiles> CommitSegmentFiles::open(const std::string& folder, std::int64_t version,
                                                             std::int32_t documents) {
    return orNull([&]() -> std::unique_ptr<CommitSegmentFiles> {
        // The reader's commit is the newest one at its opening, or one just before a newer.
        std::vector<long long> generations;
        std::error_code error;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
            const long long generation = CommitFiles::generationOf(entry.path().filename().string());
            if (generation >= 0) {
                generations.push_back(generation);
            }
        }
        // Sorting through reverse iterators puts the highest generation first.
        std::sort(generations.rbegin(), generations.rend());
        for (const long long generation : generations) {
            CommitFiles::Commit commit;
            try {
                commit = CommitFiles::read(folder, generation);
            } catch (const VeltaroError&) {
                continue;  // a newer commit being written, or one deleted meanwhile
            }
            if (commit.version != version) {
                continue;
            }
            std::unique_ptr<CommitSegmentFiles> files(new CommitSegmentFiles());
            // One object for the plain files of the folder serves the segments that have loose
            // files.
            const auto plainFiles = std::make_shared<const SegmentFolder>(folder);
            std::int32_t base = 0;
            for (const CommitFiles::Segment& described : commit.segments) {
                std::shared_ptr<const SegmentFolder> own;
                Segment segment = describe(folder, described, plainFiles, own);
                segment.base = base;
                // Segments of 5, 0 and 3 documents get the bases 0, 5 and 5, and the sum 8 must
                // equal the reader's document count.
                base += described.documents;
                files->segments_.push_back(std::move(segment));
            }
            // The version has matched by now, so a different total ends the search with null
            // instead of trying an older commit.
            if (base != documents) {
                return nullptr;
            }
            return files;
        }
        return nullptr;
    });
}

CommitSegmentFiles::Segment CommitSegmentFiles::describe(
    const std::string& folder, const CommitFiles::Segment& described,
    const std::shared_ptr<const SegmentFolder>& plainFiles, std::shared_ptr<const SegmentFolder>& own) {
    // Set before anything else, because the field names are read from the segment's own files even
    // when its store is shared.
    own = described.inCompoundFile(folder)
              ? std::make_shared<const SegmentFolder>(folder, described.name + ".cfs")
              : plainFiles;
    Segment segment;
    segment.documents = described.documents;
    segment.fields = fieldsOf(*own, described.name);
    const bool shared = described.storeOffset != -1;
    segment.store = !shared ? own
                    : described.storeIsCompound
                        ? std::make_shared<const SegmentFolder>(folder, described.storeSegment + ".cfx")
                        : plainFiles;
    segment.storeName = shared ? described.storeSegment : described.name;
    segment.storeOffset = shared ? described.storeOffset : 0;
    return segment;
}

std::vector<CommitSegmentFiles::Field> CommitSegmentFiles::fieldsOf(const SegmentFolder& files,
                                                                    const std::string& segment) {
    const IndexFileSlice names = files.find(segment + ".fnm");
    if (!names.file) {
        throw VeltaroError("The field names of the segment [" + segment + "] are missing.");
    }
    IndexFileCursor cursor(names, 0);
    const std::int32_t count = cursor.vint();
    if (count < 0) {
        throw VeltaroError("The field names of the segment [" + segment + "] are damaged.");
    }
    std::vector<Field> fields;
    // A field's number is its position in the file, so entries are kept in order and none may be
    // left out.
    for (std::int32_t number = 0; number < count; ++number) {
        Field field;
        field.name = cursor.string();
        field.flags = cursor.byte();
        fields.push_back(std::move(field));
    }
    return fields;
}

// With the bases 0, 5 and 5, document 5 gives the third segment, stepping over the empty second
// one. Document 8 lands there too, but 8 - 5 is not below its 3 documents, so the result is null.
const CommitSegmentFiles::Segment* CommitSegmentFiles::segmentOf(std::int32_t number) const {
    // The last segment that begins at or before the document (a segment without documents
    // begins where the next does).
    const auto after = std::upper_bound(segments_.begin(), segments_.end(), number,
                                        [](std::int32_t n, const Segment& s) { return n < s.base; });
    if (after == segments_.begin() || number < 0) {
        return nullptr;
    }
    const Segment& segment = *(after - 1);
    return number - segment.base < segment.documents ? &segment : nullptr;
}

}  // namespace veltaro
