#pragma once

#include <map>
#include <string>

#include "index/LessonSchemaField.h"

namespace veltaro {

// The twelve fields of an index document (every lesson and every comment is one). Built on
// first use, read-only afterwards, safe from any thread.
class LessonSchema {
  public:
    static constexpr const char* kProfileId = "profile_id";
    static constexpr const char* kItemId = "item_id";
    static constexpr const char* kItemType = "item_type";
    static constexpr const char* kCreatedOn = "created_on";
    static constexpr const char* kLastModified = "last_modified";
    static constexpr const char* kContents = "contents";
    static constexpr const char* kNodeLocation = "node_location";
    static constexpr const char* kCategoryIds = "category_ids";
    static constexpr const char* kCommentId = "comment_id";
    static constexpr const char* kBodyLabel = "body_label";
    static constexpr const char* kCreatedBy = "created_by";
    static constexpr const char* kLastUpdateBy = "last_update_by";

    // The row of `name`, or nullptr for a name outside the schema.
    static const LessonSchemaField* find(const std::string& name);
    // All rows, ordered by name.
    static const std::map<std::string, LessonSchemaField>& schema();
};

}  // namespace veltaro
