/*
 * Hands out locks that are granted at once and never report being held, so they keep no two
 * writers apart: whoever opens a writer on the directory has to see to that.
 */
#include "index/DisabledLockFactory.h"

#include <string>

namespace veltaro {

namespace {

class DisabledLock : public lucene::store::LuceneLock {
  public:
    bool obtain() override { return true; }
    void release() override {}
    bool isLocked() override { return false; }
    std::string toString() override { return "DisabledLock"; }
    const char* getObjectName() const override { return "DisabledLock"; }
};

}  // namespace

DisabledLockFactory* DisabledLockFactory::instance() {
    static DisabledLockFactory* const factory = new DisabledLockFactory();  // see the header
    return factory;
}

lucene::store::LuceneLock* DisabledLockFactory::makeLock(const char*) {
    return _CLNEW DisabledLock();
}

// Nothing to clear: a lock from here leaves no trace.
void DisabledLockFactory::clearLock(const char*) {}

}  // namespace veltaro
