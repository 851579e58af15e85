#pragma once

#include <CLucene.h>
#include <CLucene/store/Lock.h>
#include <CLucene/store/LockFactory.h>

namespace veltaro {

// The lock factory of the index directory: no lock files, nothing is ever waited for.
// CLucene's own NoLockFactory (what FSDirectory::setDisableLocks picks) hands out one
// singleton lock object, and every IndexWriter and deleting IndexReader deletes the lock it
// got when it closes, so the second writer of the process works on a freed lock and crashes.
// This factory makes a fresh do-nothing lock per request. One instance for the process
// (`instance`), never destroyed, because the directory that uses it is never released.
class DisabledLockFactory : public lucene::store::LockFactory {
  public:
    static DisabledLockFactory* instance();

    lucene::store::LuceneLock* makeLock(const char* lockName) override;
    void clearLock(const char* lockName) override;
};

}  // namespace veltaro
