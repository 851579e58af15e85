#include "index/SegmentPostingsMerge.h"

#include "base/VeltaroError.h"
#include "base/WideText.h"
#include "index/CommitFiles.h"
#include "index/IndexBuilder.h"
#include "index/IndexFileWriter.h"
#include "index/IndexReaderHandle.h"
#include "index/IndexWriterHandle.h"
#include "index/LuceneCall.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

const char* const kPostings[] = {".tis", ".tii", ".frq", ".prx"};
const std::string kScratchExtension = ".postings";

// Removes its folder when it goes.
class ScratchFolder {
  public:
    explicit ScratchFolder(std::string path) : path_(std::move(path)) {
        std::error_code error;
        fs::remove_all(path_, error);
        if (!fs::create_directories(path_, error)) {
            throw VeltaroError("The merge cannot make its scratch directory [" + path_ + "]" +
                               (error ? ": " + error.message() : std::string()) + ".");
        }
    }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Writes the bytes of `from` into the new file `to` (a write the disk refuses fails naming its
// file and cause, LuceneCall).
void copyInto(const IndexFileSlice& from, const std::string& to) {
    LuceneCall::writing([&] {
        std::vector<std::uint8_t> buffer(1 << 16);
        IndexFileWriter output(to);
        for (std::int64_t at = 0; at < from.length;) {
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::int64_t>(from.length - at, buffer.size()));
            if (!from.file->readFully(buffer.data(), piece, from.offset + at)) {
                _CLTHROWA(CL_ERR_IO, "read past EOF");
            }
            output.bytes(buffer.data(), piece);
            at += static_cast<std::int64_t>(piece);
        }
        output.close();
    });
}

// Links (or copies) every file of the newest commit of `from` into `to`; the commit's
// generation.
long long linkCommit(const std::string& from, const std::string& to) {
    const long long generation = CommitFiles::newestGeneration(from);
    if (generation < 0) {
        throw VeltaroError("The folder [" + from + "] holds no index.");
    }
    fs::create_directories(to);
    for (const std::string& name : CommitFiles::of(from, generation)) {
        std::error_code error;
        fs::create_hard_link(fs::path(from) / name, fs::path(to) / name, error);
        if (error) {
            copyInto(SegmentFolder(from).find(name), (fs::path(to) / name).string());
        }
    }
    return generation;
}

}  // namespace

void SegmentPostingsMerge::merge(const std::vector<SegmentMergeInput>& inputs,
                                 const std::vector<std::wstring>& fieldNames, std::int32_t documents,
                                 const std::string& folder, const std::string& segment) {
    // Scratch folders left by a merge that was stopped.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_directory() && entry.path().extension() == kScratchExtension) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
    const ScratchFolder scratch((fs::path(folder) / (segment + kScratchExtension)).string());
    std::vector<std::string> written;
    try {
        // The inputs, commit by commit.
        std::vector<lucene::store::Directory*> copies;
        std::size_t next = 0;
        while (next < inputs.size()) {
            const std::string& from = inputs[next].files->folder();
            const std::string copy = scratch.path() + "/in-" + std::to_string(copies.size());
            const long long generation = linkCommit(from, copy);
            const CommitFiles::Commit commit = CommitFiles::read(copy, generation);
            std::vector<std::int32_t> deleted;
            std::int32_t base = 0;
            for (const CommitFiles::Segment& described : commit.segments) {
                if (next >= inputs.size() || inputs[next].name != described.name ||
                    inputs[next].documents != described.documents) {
                    throw VeltaroError("The postings merge takes whole commits only.");
                }
                for (std::int32_t document = 0; document < described.documents; ++document) {
                    if (inputs[next].newNumbers[static_cast<std::size_t>(document)] < 0) {
                        deleted.push_back(base + document);
                    }
                }
                base += described.documents;
                ++next;
            }
            lucene::store::Directory* directory = IndexBuilder::heldDirectory(copy);
            if (!deleted.empty()) {
                IndexReaderHandle reader = IndexReaderHandle::open(directory);
                LuceneCall::run([&] {
                    for (const std::int32_t document : deleted) {
                        if (!reader.reader().isDeleted(document)) {
                            reader.reader().deleteDocument(document);
                        }
                    }
                });
                reader.close();
            }
            copies.push_back(directory);
        }
        const std::string out = scratch.path() + "/out";
        fs::create_directories(out);
        {
            IndexWriterHandle writer(IndexBuilder::heldDirectory(out), true,
                                     IndexWriterHandle::Commit::OnClose);
            writer.mergeAllAtOnce();
            writer.addIndexes(copies);
            writer.close();
        }
        const CommitFiles::Commit merged = CommitFiles::read(out, CommitFiles::newestGeneration(out));
        if (merged.segments.size() != 1 || merged.segments.front().documents != documents) {
            throw VeltaroError("The postings merge did not make one segment of every document left.");
        }
        const std::string& name = merged.segments.front().name;
        const SegmentFolder files = merged.segments.front().inCompoundFile(out)
                                        ? SegmentFolder(out, name + ".cfs")
                                        : SegmentFolder(out);
        for (const char* extension : kPostings) {
            const IndexFileSlice from = files.find(name + extension);
            if (!from.file) {
                throw VeltaroError("The postings merge wrote no " + std::string(extension) + " file.");
            }
            const std::string to = (fs::path(folder) / (segment + extension)).string();
            written.push_back(to);
            copyInto(from, to);
        }
        static_cast<void>(fieldNames);
    } catch (...) {
        for (const std::string& file : written) {
            std::error_code ignored;
            fs::remove(file, ignored);
        }
        throw;
    }
}

}  // namespace veltaro
