#pragma once

#include <CLucene.h>

#include "index/LuceneCall.h"

#include <cstdint>
#include <string>
#include <vector>

namespace veltaro {

// One index file being written. CLucene's own file output cannot fail cleanly: when a
// write fails (a full disk) or the file cannot be created (a directory it may not write),
// its destructor calls a pure virtual function and the process ends. This one reports a
// failure as a CLuceneError (CL_ERR_IO) from the call that failed, which the library then
// handles as any other write error, and its destructor never throws: it closes the file,
// dropping what was still buffered.
//
// A failure is reported once, and never while another exception is on its way. The
// library's failure paths close the same file again (a retry of the failed write there
// throws again, and CLucene 2.3 then ends the process on an assertion in
// DocumentsWriter::files), and some write and close files in destructors while the first
// error unwinds (a throw there is std::terminate). So once a write has failed, flush and
// close drop the buffer and release the file quietly, and a later write throws the first
// error again; while an exception unwinds, a failure is only remembered. The same holds for
// the close of another file on the same thread after one has failed (the library's clean-up
// after the failed write closes every file of the segment, and a second error there ends the
// process on the same assertion): that file is released quietly, its buffer dropped.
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

    // The message of the first write failure of the calling thread since the last call, and
    // forgets it ("" when none). CLucene's own failure path may replace the error an output
    // threw with one of its own that no longer names the cause (a std::logic_error
    // "basic_string: construction from null is not valid" when the deletions file of a merge
    // cannot be written on a full disk): a writer reports this instead.
    static std::string takeFailure();

    // Runs `action`, a call of the library that writes index files (a writer's, or the close
    // of a reader that deleted), as one operation: a failure of an earlier one does not count
    // in it, and when a file could not be written the operation fails naming that write,
    // whatever the library threw on its way out, also when the library let the error pass.
    template <typename Action>
    static void writing(Action&& action) {
        takeFailure();
        try {
            LuceneCall::run(std::forward<Action>(action));
        } catch (const std::exception&) {
            const std::string cause = takeFailure();
            if (!cause.empty()) {
                throw VeltaroError(cause);
            }
            throw;
        }
        const std::string cause = takeFailure();
        if (!cause.empty()) {
            throw VeltaroError(cause);
        }
    }

  private:
    static constexpr std::size_t kBufferSize = 16384;
    // Throws, except while an exception unwinds (then it returns, the failure remembered).
    void fail(const std::string& what, int error);
    // False when the write failed (and the failure was only remembered).
    bool writeAt(const uint8_t* bytes, std::size_t size, int64_t position);

    const std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    std::size_t buffered_ = 0;
    int64_t bufferStart_ = 0;  // file position of buffer_[0]
    int64_t end_ = 0;          // length of what has reached the file
    bool failed_ = false;      // a failure has been reported
    bool closing_ = false;     // within close
    int failedError_ = 0;      // its errno, for the writes after it
};

}  // namespace veltaro
