#pragma once

#include "db/DecimalId.h"

#include <map>
#include <string>
#include <vector>

namespace veltaro {

// The category lists of lessons (label ids in ascending order joined by single spaces, "0"
// without labels) and the removal of a label's rows from a profile. Class-level functions
// only.
class CategoryEvaluator {
  public:
    // The lesson's category list, read on the connection "category" (given back in every
    // outcome).
    static std::string getCategoryIds(const DecimalId& profileId, const DecimalId& lessonId);
    // The category lists of many lessons in one statement, by lesson id; a lesson without
    // labels is not in the map (its list is "0").
    static std::map<std::string, std::string> getCategoryLists(const DecimalId& profileId,
                                                               const std::vector<DecimalId>& lessonIds);

    // On the connection "category_2": collects the lessons that carry the label, deletes the
    // label's rows and returns those lessons, whose category lists have now changed. If
    // collecting or the delete fails, it throws and nothing is returned.
    static std::vector<DecimalId> deleteLabel(const DecimalId& profileId, const DecimalId& labelId);
};

}  // namespace veltaro
