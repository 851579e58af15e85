#include "index/SegmentMergeInputs.h"

#include "base/VeltaroError.h"
#include "index/CommitFiles.h"
#include "index/IndexFileCursor.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <map>

namespace veltaro {

std::vector<SegmentMergeInputs::Field> SegmentMergeInputs::fieldsOf(const SegmentFolder& files,
                                                                    const std::string& segment) {
    const IndexFileSlice slice = files.find(segment + ".fnm");
    if (!slice.file) {
        throw VeltaroError("The segment [" + segment + "] has no field names.");
    }
    IndexFileCursor cursor(slice, 0);
    const std::int32_t count = cursor.vint();
    if (count < 0 || count > slice.length) {
        throw VeltaroError("The field names of the segment [" + segment + "] are damaged.");
    }
    std::vector<Field> fields(static_cast<std::size_t>(count));
    for (Field& field : fields) {
        field.name = cursor.string();
        field.flags = cursor.byte();
    }
    return fields;
}

std::vector<SegmentMergeInput> SegmentMergeInputs::of(const std::string& folder, long long generation) {
    const CommitFiles::Commit commit = CommitFiles::read(folder, generation);
    const auto plainFiles = std::make_shared<const SegmentFolder>(folder);
    std::map<std::wstring, std::int32_t> merged;
    std::int32_t next = 0;
    std::vector<SegmentMergeInput> inputs;
    for (const CommitFiles::Segment& segment : commit.segments) {
        SegmentMergeInput input;
        input.name = segment.name;
        input.documents = segment.documents;
        input.files = segment.inCompoundFile(folder)
                          ? std::make_shared<const SegmentFolder>(folder, segment.name + ".cfs")
                          : plainFiles;
        for (const Field& field : fieldsOf(*input.files, segment.name)) {
            const auto [at, added] = merged.try_emplace(field.name, static_cast<std::int32_t>(merged.size()));
            input.newFields.push_back(at->second);
        }
        // The deletions file: none (-1), one whose presence the folder decides (0), or one
        // of a generation.
        std::vector<bool> deleted;
        if (segment.deletionsGeneration >= 0) {
            const std::string path =
                folder + "/" + segment.name +
                (segment.deletionsGeneration == 0 ? std::string()
                                                  : CommitFiles::segmentsName(segment.deletionsGeneration)
                                                        .substr(std::string("segments").size())) +
                ".del";
            std::error_code ignored;
            if (segment.deletionsGeneration >= 1 || std::filesystem::exists(path, ignored)) {
                deleted = deletions(path, segment.documents);
            }
        }
        input.newNumbers.resize(static_cast<std::size_t>(segment.documents));
        for (std::size_t doc = 0; doc < input.newNumbers.size(); ++doc) {
            input.newNumbers[doc] = !deleted.empty() && deleted[doc] ? -1 : next++;
        }
        inputs.push_back(std::move(input));
    }
    return inputs;
}

std::vector<std::wstring> SegmentMergeInputs::fieldNames(const std::vector<SegmentMergeInput>& inputs) {
    std::vector<std::wstring> names;
    for (const SegmentMergeInput& input : inputs) {
        const std::vector<Field> fields = fieldsOf(*input.files, input.name);
        for (std::size_t number = 0; number < fields.size() && number < input.newFields.size(); ++number) {
            const auto to = static_cast<std::size_t>(input.newFields[number]);
            if (names.size() <= to) {
                names.resize(to + 1);
            }
            names[to] = fields[number].name;
        }
    }
    return names;
}

std::int32_t SegmentMergeInputs::documents(const std::vector<SegmentMergeInput>& inputs) {
    std::int32_t count = 0;
    for (const SegmentMergeInput& input : inputs) {
        count += static_cast<std::int32_t>(std::count_if(input.newNumbers.begin(), input.newNumbers.end(),
                                                         [](std::int32_t n) { return n >= 0; }));
    }
    return count;
}

std::vector<bool> SegmentMergeInputs::deletions(const std::string& path, std::int32_t documents) {
    const IndexFileSlice slice = SegmentFolder(std::filesystem::path(path).parent_path().string())
                                     .find(std::filesystem::path(path).filename().string());
    if (!slice.file) {
        throw VeltaroError("The deletions file [" + path + "] is not there.");
    }
    IndexFileCursor cursor(slice, 0);
    std::int32_t size = cursor.int32();
    const bool gaps = size == -1;  // only the bytes that have a bit set, after the gap to each
    if (gaps) {
        size = cursor.int32();
    }
    std::int32_t count = cursor.int32();
    if (size < documents || count < 0 || count > size) {
        throw VeltaroError("The deletions file [" + path + "] is damaged.");
    }
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(size >> 3) + 1);
    if (gaps) {
        std::size_t last = 0;
        while (count > 0) {
            last += static_cast<std::size_t>(cursor.vint());
            if (last >= bits.size()) {
                throw VeltaroError("The deletions file [" + path + "] is damaged.");
            }
            bits[last] = cursor.byte();
            count -= std::popcount(bits[last]);
        }
    } else {
        for (std::uint8_t& b : bits) {
            b = cursor.byte();
        }
    }
    std::vector<bool> deleted(static_cast<std::size_t>(documents));
    for (std::size_t doc = 0; doc < deleted.size(); ++doc) {
        deleted[doc] = (bits[doc >> 3] & (1u << (doc & 7))) != 0;
    }
    return deleted;
}

}  // namespace veltaro
