#include "index/SnapshotReader.h"

#include "base/WideText.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"
#include "index/PageHits.h"

#include <string>

namespace veltaro {

std::unique_ptr<SnapshotReader> SnapshotReader::open(lucene::store::Directory* directory) {
    std::unique_ptr<SnapshotReader> opened(new SnapshotReader(IndexReaderHandle::open(directory)));
    if (auto* folder = dynamic_cast<lucene::store::FSDirectory*>(directory)) {
        opened->contentsVectors_ = TermVectorFiles::open(folder->getDirName(), opened->version_,
                                                         opened->maxDoc_, LessonSchema::kContents);
        opened->storedFields_ =
            StoredFieldFiles::open(folder->getDirName(), opened->version_, opened->maxDoc_);
    }
    return opened;
}

SnapshotReader::SnapshotReader(IndexReaderHandle reader) : reader_(std::move(reader)) {
    LuceneCall::run([&] {
        lucene::index::IndexReader& r = reader_.reader();
        version_ = r.getVersion();
        maxDoc_ = r.maxDoc();
        searcher_ = std::make_unique<lucene::search::IndexSearcher>(&r);
        warmUp();
    });
}

// Before any search can reach this reader, on this one thread: one search over every field
// of the schema, which makes the reader load what it otherwise loads lazily on the first
// search that needs it (the term index, each field's norms), and the sort data of
// last_modified in the library's field cache, which newest-first searches rank by. Several
// searches starting together on a fresh reader would otherwise build them at the same time,
// and CLucene 2.3 guards neither the lazy loads nor a second build of the same cache entry
// (measured: heap damage when seven searches start right after a commit).
void SnapshotReader::warmUp() {
    lucene::search::BooleanQuery all;
    for (const auto& [name, field] : LessonSchema::schema()) {
        const std::wstring wide = WideText::fromUtf8(name);
        auto* term = _CLNEW lucene::index::Term(wide.c_str(), _T("0"));
        all.add(_CLNEW lucene::search::TermQuery(term), true, lucene::search::BooleanClause::SHOULD);
        _CLDECDELETE(term);
    }
    std::unique_ptr<lucene::search::Hits> hits(searcher_->search(&all));
    hits->length();

    lastModifiedOrder_ = PageHits::newestFirstOrder(reader_.reader());
}

SnapshotReader::~SnapshotReader() {
    if (searcher_) {
        try {
            searcher_->close();
        } catch (CLuceneError&) {
        }
    }
    // The reader only ever searched, so closing it commits nothing; only the close drops its
    // sort data from the library's caches, which are keyed by the reader's address. A reader
    // deleted without it would leave that data behind for the next reader allocated at the
    // same address, which would then sort by another commit's values (or read past them).
    try {
        reader_.close();
    } catch (VeltaroError&) {
    }
}

}  // namespace veltaro
