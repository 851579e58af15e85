#pragma once

#include <map>
#include <string>

namespace veltaro {

// Rewrites some fields of documents already in the index, without reading the database:
// every document of one lesson at once (the lesson's own and its comments', which share
// its item_id). Runs on the indexing worker only; no state.
class NodeUpdater {
  public:
    // Index field name -> new text (`contents` is given as HTML and stored as plain text).
    using FieldValues = std::map<std::string, std::string>;

    // Sets `values` in every document whose profile_id and item_id match: finds them,
    // changes the stored copies, deletes the old ones by number and adds the changed ones
    // as one batch. Never fails: a failure is logged at ERROR as "Error in updating", once
    // alone and once with the error. A failure after the delete leaves the lesson's
    // documents missing until it is indexed again.
    static void updateFields(const std::string& profileId, const std::string& itemId,
                             const FieldValues& values);
};

}  // namespace veltaro
