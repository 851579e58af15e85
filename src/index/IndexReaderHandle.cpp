#include "index/IndexReaderHandle.h"

#include <chrono>
#include <cstring>
#include <thread>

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
    if (reader_ && !closed_) {
        try {
            reader_->close();
        } catch (CLuceneError&) {
            // Already failing; nothing more to commit.
        }
    }
}

void IndexReaderHandle::close() {
    if (closed_) {
        return;
    }
    LuceneCall::run([&] { reader_->close(); });
    closed_ = true;
}

}  // namespace veltaro
