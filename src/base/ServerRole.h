#pragma once

namespace veltaro {

// What this server is: the indexer (drains the queue, owns and writes the index: the server as
// it always was) or a replica (answers searches from copies of the indexer's commits, never
// writes the index or the database). Read from `qvserver.role`; settled once on the main thread
// after the file and the `settings` rows are loaded, read-only afterwards.
class ServerRole {
  public:
    static constexpr const char* kKey = "qvserver.role";
    static constexpr const char* kIndexer = "indexer";
    static constexpr const char* kReplica = "replica";

    // Decides the role: the file's `qvserver.role` when the file holds it, otherwise the
    // `settings` row, otherwise the indexer (an empty value is the indexer too). A replica reads
    // the front end's `settings` through a database replica, so that each instance keeps its
    // own folders the file's `directory.search_index` and `directory.logs` win over those rows
    // on a replica. Throws for any other role.
    static void settle();
    static bool replica();

    // Tests only.
    static void resetForTests();
};

}  // namespace veltaro
