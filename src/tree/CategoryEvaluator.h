#pragma once

#include <string>

namespace veltaro {

// The category lists of lessons (label ids in ascending order joined by single spaces, "0"
// without labels) and the removal of a label from a profile. Class-level functions only.
class CategoryEvaluator {
  public:
    // The lesson's category list, read on the connection "category" (given back in every
    // outcome). Both ids must be decimal digits.
    static std::string getCategoryIds(const std::string& profileId, const std::string& lessonId);

    // Takes the label away from every lesson of the profile, on the connection "category_2":
    // collects the lessons that carry it, deletes the label's rows, and then rewrites
    // `category_ids` of each such lesson (and its comments) with its list read after the
    // delete, so that the index no longer holds the removed id. If collecting or the delete
    // fails, nothing is rewritten; a failed rewrite of one lesson is logged by NodeUpdater
    // and the next lesson follows.
    static void removeLabel(const std::string& profileId, const std::string& labelId);
};

}  // namespace veltaro
