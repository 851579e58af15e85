#include "index/IndexReaderHandle.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "index/IndexFileOutput.h"
#include "index/LuceneCall.h"

namespace veltaro {

namespace {
constexpr int kOpenAttempts = 5;
constexpr auto kRetryPause = std::chrono::milliseconds(20);

bool isCommitRace(CLuceneError& error) {
    const char* text = error.what();
    return text != nullptr && std::strstr(text, "No segments* file found") != nullptr;
}
}  // namespace

IndexReaderHandle IndexReaderHandle::open(lucene::store::Directory* directory) {
    for (int attempt = 1;; ++attempt) {
        try {
            return IndexReaderHandle(lucene::index::IndexReader::open(directory, false));
        } catch (CLuceneError& error) {
            if (attempt >= kOpenAttempts || !isCommitRace(error)) {
                throw VeltaroError(LuceneCall::message(error));
            }
        }
        std::this_thread::sleep_for(kRetryPause);
    }
}

IndexReaderHandle::~IndexReaderHandle() {
    // Closing would commit the deletions made so far by an operation that failed. A reader
    // deleted without close writes nothing and still releases its files.
    try {
        reader_.reset();
    } catch (...) {
        // Already failing; nothing is written either way.
    }
}

void IndexReaderHandle::close() {
    if (closed_) {
        return;
    }
    // Closing commits the deletions: it writes index files.
    IndexFileOutput::writing([&] { reader_->close(); });
    closed_ = true;
}

}  // namespace veltaro
