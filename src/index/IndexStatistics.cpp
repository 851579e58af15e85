/*
 * Gathers figures about the index from two sources. The document count and version come from a
 * reader opened for the purpose and closed before the directory is listed; the size and segment
 * count come from the files themselves. One pass over the directory both sums the sizes and picks
 * the commit file with the highest generation, whose header is then parsed for its segment count.
 */
#include "index/IndexStatistics.h"

#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/IndexBuilder.h"
#include "index/LuceneCall.h"

#include <filesystem>
#include <fstream>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

std::int64_t readBigEndian(std::istream& in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        const int c = in.get();
        if (c == std::char_traits<char>::eof()) {
            throw VeltaroError("The commit file ends too early.");
        }
        value = (value << 8) | static_cast<unsigned char>(c);
    }
    // Narrowing to 32 bits first restores the sign: FF FF FF FF gathers as 4294967295 and becomes
    // -1, which is how segmentsIn can see a negative format.
    if (bytes == 4) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

std::int64_t IndexStatistics::segmentsIn(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw VeltaroError("The commit file [" + path + "] cannot be read.");
    }
    // Lucene 2.x: a negative format number, the version (8 bytes), the name counter, then the
    // number of segments. A format of 0 or more is the oldest layout, where the count follows
    // the counter at once.
    const std::int64_t format = readBigEndian(in, 4);
    if (format < 0) {
        // Read only to move the stream on, since the fields have no markers and are found by
        // position.
        readBigEndian(in, 8);  // version
    }
    readBigEndian(in, 4);  // name counter
    return readBigEndian(in, 4);
}

IndexStatistics::Snapshot IndexStatistics::read() {
    IndexBuilder::checkSetup();
    Snapshot snapshot;
    IndexReaderHandle handle = IndexBuilder::openReader();
    LuceneCall::run([&] {
        snapshot.documents = handle.reader().numDocs();
        snapshot.version = handle.reader().getVersion();
    });
    handle.close();

    std::error_code error;
    long long newest = -1;
    std::string commit;
    for (const fs::directory_entry& entry : fs::directory_iterator(IndexBuilder::indexDirectory(), error)) {
        std::error_code ignored;
        if (!entry.is_regular_file(ignored)) {
            continue;
        }
        const std::uintmax_t size = entry.file_size(ignored);
        // A failed file_size returns the largest uintmax_t, which must not enter the sum.
        if (!ignored) {
            snapshot.sizeBytes += size;
        }
        const long long generation = CommitFiles::generationOf(entry.path().filename().string());
        // Starting from -1, a generation of 0 is enough to be chosen.
        if (generation > newest) {
            newest = generation;
            commit = entry.path().string();
        }
    }
    if (error) {
        throw VeltaroError("The index directory [" + IndexBuilder::indexDirectory() +
                           "] cannot be listed: " + error.message());
    }
    if (!commit.empty()) {
        snapshot.segments = segmentsIn(commit);
    }
    return snapshot;
}

}  // namespace veltaro
