#pragma once

#include <CLucene.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltaro {

class CommitSegmentFiles;

// The stored fields of one commit of an index, read straight from the commit's files (the
// Lucene 2.3 layout CLucene 2.3 writes: `.fdx` and `.fdt`, alone, in a segment's `.cfs` or in
// a shared store's `.cfx`). CLucene's own reader reads a stored text a byte at a time through
// a virtual call, under the reader's lock; this reader reads a document's bytes with one read
// and decodes them from memory.
//
// It makes the fields IndexReader::document makes for the same document: the same names,
// values and flags, in the same order. It knows stored texts only: a document with a binary or
// compressed field, or with bytes it does not expect, is "not read" and left to the library.
// It does not know deletions: the caller asks for documents a search found. Its files are held
// open from open on, so the commit's files may be deleted meanwhile. Any number of threads may
// read at once: every read names its own place in the file (pread).
class StoredFieldFiles {
  public:
    // The stored fields of the commit of `folder` whose version is `version` and whose
    // segments hold `documents` documents: the commit an IndexReader with that version and
    // maxDoc shows. Null when the folder has no such commit any more or its files cannot be
    // opened; the library's reader is then the one to use.
    static std::unique_ptr<StoredFieldFiles> open(const std::string& folder, std::int64_t version,
                                                  std::int32_t documents);

    ~StoredFieldFiles();
    StoredFieldFiles(const StoredFieldFiles&) = delete;
    StoredFieldFiles& operator=(const StoredFieldFiles&) = delete;

    // Adds the stored fields of document `number` to `document` and answers true; answers
    // false, adding nothing, when it does not read that document (see above). Fails with
    // CLucene's "read error" when the system fails a read.
    bool read(std::int32_t number, lucene::document::Document& document) const;

  private:
    struct Store;

    StoredFieldFiles();

    std::unique_ptr<CommitSegmentFiles> commit_;
    std::vector<Store> stores_;  // one for each of the commit's segments, in their order
};

}  // namespace veltaro
