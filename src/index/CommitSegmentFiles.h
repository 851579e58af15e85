#pragma once

#include <CLucene.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/CommitFiles.h"
#include "index/IndexFileSlice.h"
#include "index/SegmentFolder.h"

namespace veltaro {

// Where the files of each segment of one commit are (the Lucene 2.3 layout CLucene 2.3
// writes): the commit an IndexReader shows, found by the reader's version and document count
// among the folder's `segments_N`; each segment's fields by number (its `.fnm`), and the files
// of its store (stored fields and term vectors), which are its own, inside its `.cfs`, or
// shared with other segments (plain, or inside the store's `.cfx`) from an offset on.
class CommitSegmentFiles {
  public:
    // A field's flags in `.fnm`.
    static constexpr std::uint8_t kIndexed = 0x1;
    static constexpr std::uint8_t kHasVector = 0x2;
    static constexpr std::uint8_t kVectorPositions = 0x4;
    static constexpr std::uint8_t kVectorOffsets = 0x8;
    static constexpr std::uint8_t kOmitNorms = 0x10;
    static constexpr std::uint8_t kPayloads = 0x20;

    struct Field {
        std::wstring name;
        std::uint8_t flags = 0;
    };

    struct Segment {
        std::int32_t base = 0;       // the reader's number of its first document
        std::int32_t documents = 0;  // how many it holds
        std::vector<Field> fields;   // by number
        // The first entry of its documents in the store's files.
        std::int32_t storeOffset = 0;

        // The store's file with `extension` ("fdx", "tvx"...); no file when it is not there.
        // Throws VeltaroError when it is there but cannot be opened.
        IndexFileSlice storeFile(const std::string& extension) const;

        std::shared_ptr<const SegmentFolder> store;
        std::string storeName;  // the store's files are named by it
    };

    // A segment's files as the commit in `folder` describes it (`base` left 0): its fields from
    // its `.fnm`, and where its stored fields and term vectors are; `own` receives its own
    // files, the entries of its compound file or `plainFiles`. Throws VeltaroError when its
    // field names are missing or damaged, CLuceneError when they are cut short.
    static Segment describe(const std::string& folder, const CommitFiles::Segment& described,
                            const std::shared_ptr<const SegmentFolder>& plainFiles,
                            std::shared_ptr<const SegmentFolder>& own);
    // The fields of `segment` by number, from its `.fnm` in `files`. Throws as describe does.
    static std::vector<Field> fieldsOf(const SegmentFolder& files, const std::string& segment);

    // The segments of the commit of `folder` whose version is `version` and whose segments
    // hold `documents` documents, in the order of their documents. Null when the folder has
    // no such commit any more, or its files cannot be read.
    static std::unique_ptr<CommitSegmentFiles> open(const std::string& folder, std::int64_t version,
                                                    std::int32_t documents);

    // What `open` makes of the commit's files, or null when they cannot be read: damaged,
    // cut short, or gone.
    template <typename Open>
    static auto orNull(Open open) -> decltype(open()) {
        try {
            return open();
        } catch (CLuceneError&) {
            return nullptr;
        } catch (const std::exception&) {
            return nullptr;
        }
    }

    const std::vector<Segment>& segments() const { return segments_; }
    // The segment holding document `number`; null when none does.
    const Segment* segmentOf(std::int32_t number) const;

  private:
    CommitSegmentFiles() = default;

    std::vector<Segment> segments_;
};

}  // namespace veltaro
