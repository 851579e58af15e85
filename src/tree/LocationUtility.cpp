/*
 * Builds a node's dotted location from the parent ids met on a walk up to the root, and remembers
 * the latest one looked up.
 */
#include "tree/LocationUtility.h"

#include "tree/InfoBaseTree.h"
#include "tree/NodeValueCollector.h"

namespace veltaro {

std::string LocationUtility::lastNodeId_;
std::string LocationUtility::lastLocation_;
std::string LocationUtility::lastProfileId_;

std::string LocationUtility::computeLocation(const DecimalId& nodeId, const DecimalId& profileId) {
    NodeValueCollector parents("PID");
    parents.setProfileID(profileId.str());
    InfoBaseTree::walkUpToRoot(parents, nodeId, profileId);
    const std::vector<std::string>& ids = parents.getValues();
    std::string location;
    // The walk hands over the nearest parent first, so the ids are read backwards: 5 then 1 for
    // node 17 gives .1.5.17.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        location += "." + *it;
    }
    return location + "." + nodeId.str();
}

std::string LocationUtility::getLocation(const DecimalId& nodeId, const DecimalId& profileId) {
    // An id is never empty, so it never matches the empty initial memo.
    if (nodeId.str() == lastNodeId_ && profileId.str() == lastProfileId_) {
        return lastLocation_;
    }
    std::string location = computeLocation(nodeId, profileId);
    // Reached only once the location is computed, so a throw above leaves the old entry whole.
    lastNodeId_ = nodeId.str();
    lastProfileId_ = profileId.str();
    lastLocation_ = location;
    return location;
}

void LocationUtility::clearMemo() {
    lastNodeId_.clear();
    lastLocation_.clear();
    lastProfileId_.clear();
}

}  // namespace veltaro
