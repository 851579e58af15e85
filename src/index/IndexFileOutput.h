#pragma once

#include <CLucene.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veltaro {

// One index file being written. CLucene's own file output cannot fail cleanly: when a
// write fails (a full disk) or the file cannot be created (a directory it may not write),
// its destructor calls a pure virtual function and the process ends. This one reports every
// failure as a CLuceneError (CL_ERR_IO) from the call that failed, which the library then
// handles as any other write error, and its destructor never throws: it closes the file,
// dropping what was still buffered.
//
// The library closes some of its files from destructors while it unwinds from an earlier
// failure (the fields writer of a merge, say); an exception thrown there would end the
// process. So while an exception is in flight on the thread, a failed write or close drops
// the data without throwing: the library is already failing the operation, and the failure in
// flight is what reaches the caller.
//
// A failure that is a fault of the machine (the disk full, read-only or failing) is also
// counted for the thread (see machineFault), since the library may pass it on in its own words,
// or as a failure of a later step; LuceneCall turns such a failure into IndexUnwritableError.
class IndexFileOutput : public lucene::store::IndexOutput {
  public:
    // Creates `path`, or empties an existing file.
    explicit IndexFileOutput(const std::string& path);
    ~IndexFileOutput() override;
    IndexFileOutput(const IndexFileOutput&) = delete;
    IndexFileOutput& operator=(const IndexFileOutput&) = delete;

    void writeByte(const uint8_t b) override;
    void writeBytes(const uint8_t* b, const int32_t length) override;
    void close() override;
    int64_t getFilePointer() const override;
    void seek(const int64_t pos) override;
    int64_t length() const override;
    void flush() override;

    // The faults of the machine met by index file outputs on the calling thread: how many
    // since the thread began, and the last one.
    struct MachineFault {
        std::uint64_t count = 0;
        std::string message;  // "Could not write the index file [<path>]: No space left on device"
        std::string folder;   // the folder of that file
        int errorNumber = 0;
    };
    static const MachineFault& machineFault();

  private:
    static constexpr std::size_t kBufferSize = 16384;
    // Throws the failure, or only records it while an exception is in flight.
    void fail(const std::string& what, int error) const;
    void writeAt(const uint8_t* bytes, std::size_t size, int64_t position);

    const std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    std::size_t buffered_ = 0;
    int64_t bufferStart_ = 0;  // file position of buffer_[0]
    int64_t end_ = 0;          // length of what has reached the file
};

}  // namespace veltaro
