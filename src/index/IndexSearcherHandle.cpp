/*
 * Opens the reader first and builds the CLucene searcher over it, so when the searcher cannot be
 * built reader_ is still destroyed normally.
 */
#include "index/IndexSearcherHandle.h"

#include "index/LuceneCall.h"

namespace veltaro {

IndexSearcherHandle IndexSearcherHandle::open(lucene::store::Directory* directory) {
    return IndexSearcherHandle(IndexReaderHandle::open(directory));
}

IndexSearcherHandle::IndexSearcherHandle(IndexReaderHandle reader) : reader_(std::move(reader)) {
    LuceneCall::run([&] { searcher_ = std::make_unique<lucene::search::IndexSearcher>(&reader_.reader()); });
}

IndexSearcherHandle::~IndexSearcherHandle() {
    // A moved-from handle has a null searcher_ and skips this.
    if (searcher_ && !closed_) {
        try {
            searcher_->close();
        } catch (CLuceneError&) {
        }
    }
    // reader_ closes itself afterwards (members go in reverse order).
}

void IndexSearcherHandle::close() {
    if (!closed_) {
        LuceneCall::run([&] { searcher_->close(); });
        // Set only once the close has returned, so after a throw the destructor tries again.
        closed_ = true;
    }
    reader_.close();
}

}  // namespace veltaro
