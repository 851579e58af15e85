#pragma once

#include <map>
#include <string>

#include "index/IndexFileSlice.h"

namespace veltaro {

// The files a segment sees: the plain files of the index's folder, or those inside one
// compound file of it (a segment's `.cfs`, a shared store's `.cfx`).
class SegmentFolder {
  public:
    // The plain files of `folder`.
    explicit SegmentFolder(std::string folder);
    // The files inside the compound file `name` of `folder`. Throws VeltaroError when it
    // cannot be opened or is damaged, CLuceneError when it is cut short.
    SegmentFolder(const std::string& folder, const std::string& name);

    // The file `name`; its slice has no file when it is not there. Throws VeltaroError when a
    // plain file is there but cannot be opened.
    IndexFileSlice find(const std::string& name) const;
    // The index's folder (the one holding the compound file).
    const std::string& folder() const { return folder_; }

  private:
    static IndexFileSlice plain(const std::string& path);

    std::string folder_;
    bool compound_ = false;
    std::map<std::string, IndexFileSlice> entries_;
};

}  // namespace veltaro
