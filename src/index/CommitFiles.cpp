/*
 * Parses an index's commit file and works out from it which files on disk belong to that commit.
 * read loads the whole file into a CommitReader and takes the values in stored order; of turns the
 * resulting segments into file names, asking the folder where the commit leaves the choice open.
 * Generation numbers tie the two together: they are base 36 in file names, and small values such
 * as -1 and 0 are markers rather than generations. Nothing is cached, so a call shows the folder
 * as it is at that moment.
 */
#include "index/CommitFiles.h"

#include "base/VeltaroError.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

// Lucene's "generation" markers.
constexpr long long kNo = -1;         // none
// The same 0 is read in two ways: as a compound or norm marker it sends the caller to the folder,
// as a file's generation it gives a name without a suffix.
constexpr long long kCheckDir = 0;    // written before generations: look in the folder
constexpr long long kWithoutGen = 0;  // a file name without a generation

// Commit layouts: lockless commits (-2), one norms file (-3), shared stored fields (-4).
constexpr std::int32_t kLockless = -2;
// Layout numbers fall as layouts get newer, so "format <= kSingleNormFile" in read means this
// layout or a later one.
constexpr std::int32_t kSingleNormFile = -3;
constexpr std::int32_t kSharedDocStore = -4;

const char* const kCompoundExtensions[] = {"fnm", "frq", "prx", "fdx", "fdt", "tii",
                                           "tis", "tvx", "tvd", "tvf", "nrm"};
const char* const kStoreExtensions[] = {"tvx", "tvf", "tvd", "fdx", "fdt"};

}  // namespace

// Digits come out lowest first and are put in front: 46 gives 46 % 36 = 10, "a", then 1, so "1a".
std::string CommitFiles::base36(long long value) {
    if (value == 0) {
        return "0";
    }
    std::string digits;
    while (value > 0) {
        const int digit = static_cast<int>(value % 36);
        digits.insert(digits.begin(), static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
        value /= 36;
    }
    return digits;
}

namespace {

// "<base>_<gen>.<ext>", "<base><ext>" without a generation, empty for kNo.
std::string fileNameFromGeneration(const std::string& base, const std::string& extension,
                                   long long generation) {
    // For base "_3" and extension ".del", generation 37 gives "_3_11.del", 0 gives "_3.del" and -1
    // gives the empty name. The extension brings its own dot.
    if (generation == kNo) {
        return "";
    }
    if (generation == kWithoutGen) {
        return base + extension;
    }
    return base + "_" + CommitFiles::base36(generation) + extension;
}

// The big-endian numbers and the strings of a commit file.
class CommitReader {
  public:
    explicit CommitReader(std::string bytes, std::string path)
        : bytes_(std::move(bytes)), path_(std::move(path)) {}

    // The first byte ends up highest. The bytes FF FF FF FD become 0xFFFFFFFD, which int32 turns
    // into -3 by going through the unsigned type of the same width.
    std::uint64_t unsignedBytes(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            value = (value << 8) | byte();
        }
        return value;
    }
    std::int32_t int32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(unsignedBytes(4))); }
    std::int64_t int64() { return static_cast<std::int64_t>(unsignedBytes(8)); }
    std::int8_t int8() { return static_cast<std::int8_t>(byte()); }
    std::string string() {
        // A variable-length count of characters, then their UTF-8 bytes (names are ASCII).
        std::uint32_t length = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char b = byte();
            length |= static_cast<std::uint32_t>(b & 0x7f) << shift;
            if ((b & 0x80) == 0) {
                break;
            }
            if (shift > 28) {
                fail();
            }
        }
        // Compared with what is left rather than by adding to position_, so a huge damaged length
        // cannot wrap around. byte() never moves position_ past the end, so the subtraction stays
        // at zero or above.
        if (length > bytes_.size() - position_) {
            fail();
        }
        std::string text = bytes_.substr(position_, length);
        position_ += length;
        return text;
    }
    [[noreturn]] void fail() const {
        throw VeltaroError("The commit file [" + path_ + "] ends too early or is damaged.");
    }

  private:
    // Numbers and string lengths are read through here, so a file that is cut short stops at its
    // first absent byte instead of giving made-up values.
    unsigned char byte() {
        if (position_ >= bytes_.size()) {
            fail();
        }
        return static_cast<unsigned char>(bytes_[position_++]);
    }

    std::string bytes_;
    std::string path_;
    std::size_t position_ = 0;
};

}  // namespace

// Inverse of segmentsName: "segments_1a" gives 1 * 36 + 10 = 46. At most 12 digits are accepted,
// because 36 to the 12th is about 4.7e18 and still fits a long long. Capital letters and a bare
// "segments_" give -1.
long long CommitFiles::generationOf(const std::string& name) {
    const std::string prefix = "segments_";
    if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size() || name.size() > prefix.size() + 12) {
        return -1;
    }
    long long generation = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        const char c = name[i];
        int digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 10;
        } else {
            return -1;
        }
        generation = generation * 36 + digit;
    }
    return generation;
}

std::string CommitFiles::segmentsName(long long generation) {
    return "segments_" + base36(generation);
}

long long CommitFiles::newestGeneration(const std::string& folder) {
    std::error_code error;
    long long newest = -1;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        newest = std::max(newest, generationOf(entry.path().filename().string()));
    }
    // When the folder cannot be opened the loop has no entries, so without this test the failure
    // would look like a folder without commits.
    if (error) {
        throw VeltaroError("The folder [" + folder + "] cannot be listed: " + error.message());
    }
    return newest;
}

// The reader can only go forward, so the order of the reads is the file's layout: a field that is
// skipped or read for the wrong format shifts everything after it.
CommitFiles::Commit CommitFiles::read(const std::string& folder, long long generation) {
    const fs::path commitPath = fs::path(folder) / segmentsName(generation);
    std::ifstream in(commitPath, std::ios::binary);
    if (!in) {
        throw VeltaroError("The commit file [" + commitPath.string() + "] cannot be read.");
    }
    CommitReader reader(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
                        commitPath.string());
    const std::int32_t format = reader.int32();
    if (format > kLockless || format < kSharedDocStore) {
        throw VeltaroError("The commit file [" + commitPath.string() + "] has the layout " +
                           std::to_string(format) + ", which this server does not read.");
    }
    Commit commit;
    commit.format = format;
    commit.version = reader.int64();
    commit.counter = reader.int32();
    const std::int32_t count = reader.int32();
    if (count < 0) {
        reader.fail();
    }
    for (std::int32_t i = 0; i < count; ++i) {
        Segment segment;
        segment.name = reader.string();
        segment.documents = reader.int32();
        segment.deletionsGeneration = reader.int64();
        segment.storeSegment = segment.name;
        if (format <= kSharedDocStore) {
            segment.storeOffset = reader.int32();
            // The store's name and compound flag are in the file only when the offset is not -1.
            // Otherwise they must not be read, and storeSegment keeps the segment's own name set
            // above.
            if (segment.storeOffset != -1) {
                segment.storeSegment = reader.string();
                segment.storeIsCompound = reader.int8() == 1;
            }
        }
        if (format <= kSingleNormFile) {
            segment.hasSingleNormFile = reader.int8() == 1;
        }
        const std::int32_t normCount = reader.int32();
        // A count of -1 leaves the loop unentered and the list empty, which of() takes as no norm
        // files to name.
        for (std::int32_t j = 0; j < normCount; ++j) {
            segment.normGenerations.push_back(reader.int64());
        }
        segment.compound = reader.int8();
        commit.segments.push_back(std::move(segment));
    }
    return commit;
}

// A generation of 1 or more is trusted to name a file and is returned without a look at the
// folder; 0 counts only when the plain ".del" file is there, and -1 gives no name.
std::string CommitFiles::deletionsFile(const std::string& folder, const Segment& segment) {
    const long long generation = segment.deletionsGeneration;
    const std::string name = fileNameFromGeneration(segment.name, ".del", generation);
    std::error_code ignored;
    return !name.empty() && (generation >= 1 || fs::is_regular_file(fs::path(folder) / name, ignored)) ? name
                                                                                                       : "";
}

bool CommitFiles::Segment::inCompoundFile(const std::string& folder) const {
    std::error_code ignored;
    return compound == 1 ||
           (compound == kCheckDir && fs::is_regular_file(fs::path(folder) / (name + ".cfs"), ignored));
}

// Names the commit states outright are listed unchecked, so that a copy made from the list fails
// on an absent file instead of silently leaving it out. Names that are only possible go through
// exists first.
std::vector<std::string> CommitFiles::of(const std::string& folder, long long generation) {
    const Commit commit = read(folder, generation);
    auto exists = [&](const std::string& name) {
        std::error_code ignored;
        return fs::is_regular_file(fs::path(folder) / name, ignored);
    };

    std::vector<std::string> files{segmentsName(generation)};
    // The files `base`.<extension> of `extensions` that are there.
    auto addPresent = [&](const std::string& base, const auto& extensions) {
        for (const char* extension : extensions) {
            const std::string file = base + "." + extension;
            if (exists(file)) {
                files.push_back(file);
            }
        }
    };
    for (const Segment& segment : commit.segments) {
        const std::string& name = segment.name;
        const bool hasSingleNormFile = segment.hasSingleNormFile;
        const std::vector<long long>& normGen = segment.normGenerations;
        const bool compound = segment.inCompoundFile(folder);
        if (compound) {
            files.push_back(name + ".cfs");
        } else {
            addPresent(name, kCompoundExtensions);
        }
        // Stored fields and vectors have three places: another store's ".cfx", loose files, or the
        // segment's own ".cfs", which is listed already and needs nothing more here.
        if (segment.storeOffset != -1) {
            if (segment.storeIsCompound) {
                files.push_back(segment.storeSegment + ".cfx");
            } else {
                addPresent(segment.storeSegment, kStoreExtensions);
            }
        } else if (!compound) {
            addPresent(name, kStoreExtensions);
        }
        const std::string deletions = deletionsFile(folder, segment);
        if (!deletions.empty()) {
            files.push_back(deletions);
        }
        // The position in the list is the field number. For segment "_3", field 1 with generation
        // 2 is "_3_2.s1"; with -1 it is a loose "_3.f1" if there is one, unless the norms are in
        // the single norms file or the compound file.
        for (std::size_t field = 0; field < normGen.size(); ++field) {
            const long long gen = normGen[field];
            const std::string separate = ".s" + std::to_string(field);
            if (gen >= 1) {
                files.push_back(fileNameFromGeneration(name, separate, gen));
            } else if (gen == kNo) {
                const std::string plain = name + ".f" + std::to_string(field);
                if (!hasSingleNormFile && !compound && exists(plain)) {
                    files.push_back(plain);
                }
            } else if (gen == kCheckDir) {
                // With 0 the folder decides: "_3.s1" is looked for beside a compound file, "_3.f1"
                // for loose files, and nothing when the segment has a single norms file.
                const std::string file = compound             ? name + separate
                                         : !hasSingleNormFile ? name + ".f" + std::to_string(field)
                                                              : "";
                if (!file.empty() && exists(file)) {
                    files.push_back(file);
                }
            }
        }
    }
    // Shared stored-field files appear once per segment that uses them.
    std::vector<std::string> unique;
    // Loose store files also come twice from one segment, since both extension lists contain them.
    // CommitSnapshots::take links each name into one folder, where a second link of the same name
    // would fail. Keeping the first occurrence leaves segments_N in front.
    for (const std::string& file : files) {
        if (std::find(unique.begin(), unique.end(), file) == unique.end()) {
            unique.push_back(file);
        }
    }
    return unique;
}

}  // namespace veltaro
