/*
 * Wraps a libzip handle so that an archive is written or read entry by entry, with libzip's
 * failures turned into VeltaroError. Adding a file only registers a FileSource with the archive;
 * the bytes are pulled through its callback while close() runs, so the source files must stay in
 * place and readable until then. An object starts from create() or openForReading(), and after a
 * successful close() its handle is null, so no further entry call may follow. Without that close()
 * the destructor discards whatever was added.
 */
#include "backup/ZipArchive.h"

#include "base/VeltaroError.h"

#include <zip.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

namespace veltaro {

namespace {

constexpr std::size_t kChunkSize = 1024;

// The end-of-central-directory record alone: a ZIP file without entries. libzip does not
// write a file for an archive that has none, but the backup format wants one.
constexpr std::array<char, 22> kEmptyArchive = {'P', 'K', 5, 6};

// Frees a source that no archive has taken over yet. Freeing it also sends ZIP_SOURCE_FREE to the
// callback, which deletes the FileSource behind it.
struct SourceDeleter {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
struct EntryDeleter {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// zip_open reports only a number, so a temporary zip_error_t is built to get its text. The text
// belongs to that object and has to be copied before zip_error_fini.
std::string libzipMessage(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
}

// A file read for libzip in chunks of 1024 bytes, opened only while libzip copies it (at
// close), so that an archive of many files does not hold many descriptors.
class FileSource {
  public:
    explicit FileSource(std::string path) : path_(std::move(path)) { zip_error_init(&error_); }
    ~FileSource() { zip_error_fini(&error_); }

    // The one entry point libzip uses for a FileSource: `state` is the object, `command` the step
    // wanted. A step that fails stores its reason in error_ and returns -1; libzip then fetches
    // the reason with ZIP_SOURCE_ERROR.
    static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
        auto* self = static_cast<FileSource*>(state);
        switch (command) {
            case ZIP_SOURCE_OPEN:
                self->in_.open(self->path_, std::ios::binary);
                if (!self->in_) {
                    zip_error_set(&self->error_, ZIP_ER_OPEN, errno);
                    return -1;
                }
                return 0;
            case ZIP_SOURCE_READ: {
                // Never more than libzip's buffer holds. A file of 2500 bytes is delivered as
                // 1024, 1024 and 452 bytes, and the next call returns 0, which libzip takes as the
                // end of the data.
                std::size_t wanted = length < kChunkSize ? static_cast<std::size_t>(length) : kChunkSize;
                self->in_.read(static_cast<char*>(data), static_cast<std::streamsize>(wanted));
                // Tests bad() and not the stream as a whole, because a short last read sets eofbit
                // and failbit although its bytes are good.
                if (self->in_.bad()) {
                    zip_error_set(&self->error_, ZIP_ER_READ, errno);
                    return -1;
                }
                return static_cast<zip_int64_t>(self->in_.gcount());
            }
            case ZIP_SOURCE_CLOSE:
                self->in_.close();
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* stat = static_cast<zip_stat_t*>(data);
                zip_stat_init(stat);
                // Only the time is marked valid. The size stays unknown to libzip, so the data
                // ends where a read returns 0.
                stat->mtime = std::time(nullptr);  // entries carry the time of archiving
                stat->valid |= ZIP_STAT_MTIME;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->error_, data, length);
            case ZIP_SOURCE_FREE: {
                // The object deletes itself here, at the end of the block; nothing may touch
                // `self` afterwards.
                std::unique_ptr<FileSource> owned(self);
                return 0;
            }
            case ZIP_SOURCE_SUPPORTS:
                // The list must name the commands handled above and end with -1, which stops the
                // variable argument list.
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&self->error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

  private:
    std::string path_;
    std::ifstream in_;
    zip_error_t error_;
};

}  // namespace

ZipArchive::ZipArchive(zip* archive, std::string path, bool writing)
    : archive_(archive), path_(std::move(path)), writing_(writing) {}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(other.archive_),
      path_(std::move(other.path_)),
      writing_(other.writing_),
      added_(other.added_) {
    // Leaves the moved-from object without a handle, so that only one destructor discards the
    // archive.
    other.archive_ = nullptr;
}

ZipArchive::~ZipArchive() {
    if (archive_ != nullptr) {
        zip_discard(archive_);
    }
}

ZipArchive ZipArchive::create(const std::string& path) {
    int code = 0;
    // ZIP_TRUNCATE makes libzip ignore the entries of an existing file, so the new archive starts
    // empty instead of being extended.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (archive == nullptr) {
        throw VeltaroError("Cannot create the archive [" + path + "]: " + libzipMessage(code));
    }
    return ZipArchive(archive, path, true);
}

ZipArchive ZipArchive::openForReading(const std::string& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
        throw VeltaroError("Cannot open the archive [" + path + "]: " + libzipMessage(code));
    }
    return ZipArchive(archive, path, false);
}

// Takes the reason from the archive handle, so it works only while archive_ is not null, and must
// be called before another libzip call replaces the stored error.
void ZipArchive::fail(const std::string& what) const {
    throw VeltaroError(what + " [" + path_ + "]: " + zip_strerror(archive_));
}

void ZipArchive::addDirectory(const std::string& name) {
    zip_int64_t index = zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) {
        fail("Cannot add the entry " + name + " to the archive");
    }
    // A directory has no FileSource to supply a time, so it is set here by index.
    zip_file_set_mtime(archive_, static_cast<zip_uint64_t>(index), std::time(nullptr), 0);
    ++added_;
}

// Ownership moves in three steps: `state` holds the FileSource until the source exists, `source`
// holds both until zip_file_add succeeds, then the archive holds them. Each release() comes only
// after the next owner has taken over; releasing earlier would leak on failure, later would free
// twice.
void ZipArchive::addFile(const std::string& name, const std::string& sourcePath) {
    // The callback opens the file only during close(), so this trial open reports an unreadable
    // file early and by its own path.
    if (!std::ifstream(sourcePath, std::ios::binary)) {
        throw VeltaroError("Cannot read the file [" + sourcePath + "].");
    }
    auto state = std::make_unique<FileSource>(sourcePath);
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, SourceDeleter> source(
        zip_source_function_create(&FileSource::callback, state.get(), &error));
    if (!source) {
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw VeltaroError("Cannot read the file [" + sourcePath + "]: " + message);
    }
    zip_error_fini(&error);
    state.release();  // the source frees it (ZIP_SOURCE_FREE)
    // With ZIP_FL_OVERWRITE a name that is already in the archive gets the new data instead of
    // causing an error.
    zip_int64_t index =
        zip_file_add(archive_, name.c_str(), source.get(), ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (index < 0) {
        fail("Cannot add the entry " + name + " to the archive");
    }
    source.release();  // the archive owns it now
    if (zip_set_file_compression(archive_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
        fail("Cannot set the compression of " + name + " in the archive");
    }
    // An overwritten name counts again. That does no harm, since close() only asks whether the
    // number is 0.
    ++added_;
}

// The handle is set to null only after zip_close succeeds, because libzip frees it then and a
// later zip_discard would hit freed memory. The empty ZIP file is written after that, so libzip's
// own handling of the path is finished.
void ZipArchive::close() {
    if (zip_close(archive_) != 0) {
        fail("Cannot write the archive");  // the handle stays open; the destructor discards it
    }
    archive_ = nullptr;
    if (writing_ && added_ == 0) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(kEmptyArchive.data(), kEmptyArchive.size());
        if (!out.flush()) {
            throw VeltaroError("Cannot write the archive [" + path_ + "].");
        }
    }
}

std::int64_t ZipArchive::entryCount() const {
    return zip_get_num_entries(archive_, 0);
}

// Valid indexes run from 0 to entryCount() - 1; another index makes libzip return null, which ends
// in an exception. The name is copied out of libzip's memory.
std::string ZipArchive::entryName(std::int64_t index) const {
    const char* name = zip_get_name(archive_, static_cast<zip_uint64_t>(index), ZIP_FL_ENC_GUESS);
    if (name == nullptr) {
        fail("Cannot read entry " + std::to_string(index) + " of the archive");
    }
    return name;
}

// Opens the entry before the target, so an entry that cannot be opened leaves an existing target
// file untouched. The folder of `targetPath` must exist already, as ofstream creates none.
void ZipArchive::extractEntry(std::int64_t index, const std::string& targetPath) const {
    std::unique_ptr<zip_file_t, EntryDeleter> entry(
        zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0));
    if (!entry) {
        fail("Cannot open entry " + std::to_string(index) + " of the archive");
    }
    std::ofstream out(targetPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw VeltaroError("Cannot create the file [" + targetPath + "].");
    }
    std::array<char, kChunkSize> buffer;
    for (;;) {
        zip_int64_t count = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (count < 0) {
            // Read errors are kept in the entry's handle and not in the archive's, so fail() would
            // give the wrong text here.
            throw VeltaroError("Cannot read entry " + std::to_string(index) + " of the archive [" + path_ +
                               "]: " + zip_file_strerror(entry.get()));
        }
        if (count == 0) {
            break;
        }
        out.write(buffer.data(), static_cast<std::streamsize>(count));
    }
    // A failed write in the loop leaves the stream in its error state, so this one test covers the
    // earlier chunks as well as the bytes flushed now.
    if (!out.flush()) {
        throw VeltaroError("Cannot write the file [" + targetPath + "].");
    }
}

}  // namespace veltaro
