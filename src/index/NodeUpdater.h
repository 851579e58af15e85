#pragma once

#include "db/DecimalId.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veltaro {

// Rewrites some fields of documents already in the index, without reading the database:
// every document of one lesson at once (the lesson's own and its comments', which share
// its item_id). Runs on the indexing worker only; no state.
class NodeUpdater {
  public:
    // Index field name -> new text (`contents` is given as HTML and stored as plain text).
    using FieldValues = std::map<std::string, std::string>;

    // Sets `values` in every document whose profile_id and item_id match: finds them,
    // changes the stored copies and replaces the old ones with them in one commit
    // (IndexBuilder::replaceDocuments), two counted changes per document. Any failure (a
    // stored document without a required field, a field outside the schema, an index write)
    // throws, and the documents stay exactly as they were committed.
    static void updateFields(const DecimalId& profileId, const DecimalId& itemId, const FieldValues& values);
    // The same for several items of one profile, all in one commit.
    using ItemValues = std::pair<DecimalId, FieldValues>;
    static void updateItems(const DecimalId& profileId, const std::vector<ItemValues>& items);
};

}  // namespace veltaro
