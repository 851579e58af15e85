#pragma once

#include "db/DecimalId.h"

#include <string>

namespace veltaro {

// Locations: a node's path from its root, each id preceded by "." (.1, .2.40, .1.5.17).
// The one-entry memo is process-wide and unguarded; it is used only from the indexing
// worker, where all indexing runs.
class LocationUtility {
  public:
    // The node's location, always read from the database (one query per node below the root).
    static std::string computeLocation(const DecimalId& nodeId, const DecimalId& profileId);
    // The same, answered from the memo when node id and profile id equal the remembered
    // ones; a miss computes and replaces the memo, a failure leaves it unchanged.
    static std::string getLocation(const DecimalId& nodeId, const DecimalId& profileId);
    // Forgets the remembered location (after a node moved, its remembered location is stale).
    static void clearMemo();

  private:
    static std::string lastNodeId_;
    static std::string lastLocation_;
    static std::string lastProfileId_;
};

}  // namespace veltaro
