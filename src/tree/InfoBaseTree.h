#pragma once

#include "db/DecimalId.h"
#include "tree/NodeProcessor.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltaro {

// The two walks over a profile's tree table infobase_<pid>, which hangs under the roots "1"
// and "2" (recognised by text equality). Class-level functions only; all state lives in the
// call, and the connections are the calling thread's own, so threads may walk at once.
//
// The walk up borrows the connection "parentsbranch", the walk down "infobase"; each gives
// its connection back in every outcome. A processor may walk up from inside a walk down,
// never start the kind of walk that is calling it (the second borrowing is refused).
//
// Ids that go into the SQL text are decimal digits: the arguments by their type, the ID/PID
// values read on the way by a check; any other value fails the walk before it reaches a
// statement.
class InfoBaseTree {
  public:
    // Hands the start node and then each ancestor below the root to the processor, one
    // query per node, start node first; from a root nothing is read. Fails with
    // "Was not able to reach the parent id of 1 or 2." when a node is missing, with the
    // infinite-loop message when the chain of parents returns to a visited node, and when a
    // node's PID is NULL (that row is not handed over).
    static void walkUpToRoot(NodeProcessor& processor, const DecimalId& nodeId, const DecimalId& profileId);
    // Hands every node below the start node (not the start node) to the processor, level by
    // level with one `PID IN (...)` query per level, descending only through rows whose C_C
    // is non-zero. A node reached a second time (a cycle in the table) fails the walk before
    // that row is handed over, naming the node.
    static void walkDownFrom(NodeProcessor& processor, const DecimalId& nodeId, const DecimalId& profileId);

    // A node met on a walk by levels, with its location: its parent's location, ".", its id.
    struct Node {
        DecimalId id;
        std::string location;
        std::optional<std::string> storedLocation;  // LOC as the table holds it
    };
    // Walks down from the start node (whose location is `location`) level by level: one
    // query per level reads ID, PID, C_C and LOC of all its nodes, each node's location is
    // its parent's plus its own id (nothing is walked up), and each level goes to `visit`
    // whole, in query order, before the next is read. Descends only through rows whose C_C
    // is non-zero; a node reached a second time fails the walk as walkDownFrom does. Borrows
    // "infobase" for the walk.
    static void walkLevelsFrom(const DecimalId& profileId, const DecimalId& nodeId,
                               const std::string& location,
                               const std::function<void(const std::vector<Node>&)>& visit);

    // The ancestors' ids, parent first and root last; empty for a root.
    static std::vector<std::string> getParentIds(const DecimalId& nodeId, const DecimalId& profileId);
    // All descendants' ids, level by level.
    static std::vector<std::string> getDescendantIds(const DecimalId& nodeId, const DecimalId& profileId);

    static bool isRoot(const std::string& nodeId) { return nodeId == "1" || nodeId == "2"; }
};

}  // namespace veltaro
