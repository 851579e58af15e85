#pragma once

#include <cstdint>
#include <memory>

#include "index/IndexSnapshot.h"

namespace veltaro {

// The searcher of the index's latest commit, shared by all searches of the process.
//
// A search takes the current snapshot and keeps it for as long as it runs. The snapshot is
// replaced when the server's own index store announces a commit (`committed`), or when a
// search finds the version on disk changed (a cheap read of the commit file, so a change
// made outside the process is seen too). The new snapshot is opened once, by the first
// search that needs it, under a lock; searches that began earlier go on with the old one,
// which closes when the last of them ends. A search that starts after a commit has been
// announced therefore always sees that commit, and never a change half made: a snapshot
// only ever shows one whole commit.
//
// When the version cannot be read (the directory gone or unreadable), searches go on with
// the snapshot they have, which stays complete and readable; the first such failure is
// logged at WARN, and the next successful read is logged at INFO.
//
// Process-wide, all static; safe from any thread. Requires IndexBuilder::setup.
class CurrentSearcher {
  public:
    // The snapshot to search; throws VeltaroError when no snapshot can be opened.
    static std::shared_ptr<IndexSnapshot> acquire();

    // Called by the index store after each commit it makes: the next search opens the new
    // commit, and the commit is linked as a snapshot for the replicas when that is set up
    // (CommitSnapshots). Cheap; never blocks on searches.
    static void committed();

    // Tests only: lets go of the current snapshot (in-flight searches keep theirs).
    static void resetForTests();
};

}  // namespace veltaro
