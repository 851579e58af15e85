#include "index/IndexDirectory.h"

#include "index/DisabledLockFactory.h"
#include "index/IndexFileOutput.h"

namespace veltaro {

IndexDirectory::IndexDirectory(const std::string& path) {
    init(path.c_str(), DisabledLockFactory::instance());
}

lucene::store::IndexOutput* IndexDirectory::createOutput(const char* name) {
    return _CLNEW IndexFileOutput(std::string(getDirName()) + "/" + name);
}

}  // namespace veltaro
