#include "tree/LocationUtility.h"

#include "tree/InfoBaseTree.h"
#include "tree/NodeValueCollector.h"

namespace veltaro {

std::string LocationUtility::lastNodeId_;
std::string LocationUtility::lastLocation_;
std::string LocationUtility::lastProfileId_;

std::string LocationUtility::computeLocation(const std::string& nodeId, const std::string& profileId) {
    NodeValueCollector parents("PID");
    parents.setProfileID(profileId);
    InfoBaseTree::walkUpToRoot(parents, nodeId, profileId);
    const std::vector<std::string>& ids = parents.getValues();
    std::string location;
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
        location += "." + *it;
    }
    return location + "." + nodeId;
}

std::string LocationUtility::getLocation(const std::string& nodeId, const std::string& profileId) {
    // An empty node id never matches the empty initial memo: it is no node, so it is
    // computed (and refused) like any other miss.
    if (!nodeId.empty() && nodeId == lastNodeId_ && profileId == lastProfileId_) {
        return lastLocation_;
    }
    std::string location = computeLocation(nodeId, profileId);
    lastNodeId_ = nodeId;
    lastProfileId_ = profileId;
    lastLocation_ = location;
    return location;
}

void LocationUtility::clearMemo() {
    lastNodeId_.clear();
    lastLocation_.clear();
    lastProfileId_.clear();
}

}  // namespace veltaro
