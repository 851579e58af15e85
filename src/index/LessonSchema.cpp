/*
 * Keeps the one table of index fields and serves it by name. LessonDocument takes each field's
 * flags and required mark from it, so a change to a row affects both how documents are written and
 * which ones are accepted.
 */
#include "index/LessonSchema.h"

namespace veltaro {

namespace {

std::map<std::string, LessonSchemaField> buildSchema() {
    using Field = lucene::document::Field;
    constexpr auto kStore = Field::STORE_YES;
    constexpr auto kTokenized = Field::INDEX_TOKENIZED;
    constexpr auto kUntokenized = Field::INDEX_UNTOKENIZED;
    // An untokenized value is indexed as a single term, so a term query must give it whole; a
    // tokenized one goes through the analyzer. Rows marked false may be missing: a lesson has no
    // comment_id, a comment no body_label or created_by.
    const LessonSchemaField rows[] = {
        {LessonSchema::kProfileId, kStore, kUntokenized, true},
        {LessonSchema::kItemId, kStore, kUntokenized, true},
        {LessonSchema::kItemType, kStore, kUntokenized, true},
        {LessonSchema::kCreatedOn, kStore, kUntokenized, true},
        {LessonSchema::kLastModified, kStore, kUntokenized, true},
        // The excerpts of a hit are cut from its term vector instead of a second analysis.
        {LessonSchema::kContents, kStore, kTokenized, true, Field::TERMVECTOR_WITH_POSITIONS_OFFSETS},
        {LessonSchema::kNodeLocation, kStore, kUntokenized, true},
        {LessonSchema::kCategoryIds, kStore, kTokenized, true},
        {LessonSchema::kCommentId, kStore, kUntokenized, false},
        {LessonSchema::kBodyLabel, kStore, kTokenized, false},
        {LessonSchema::kCreatedBy, kStore, kTokenized, false},
        {LessonSchema::kLastUpdateBy, kStore, kTokenized, false},
    };
    std::map<std::string, LessonSchemaField> schema;
    for (const auto& row : rows) {
        // The key is the row's own name; emplace keeps the first row, so a second one of the same
        // name would be dropped silently.
        schema.emplace(row.name(), row);
    }
    return schema;
}

}  // namespace

const std::map<std::string, LessonSchemaField>& LessonSchema::schema() {
    // Never changed after it is built, so the pointers find returns stay valid while the program
    // runs.
    static const std::map<std::string, LessonSchemaField> rows = buildSchema();
    return rows;
}

const LessonSchemaField* LessonSchema::find(const std::string& name) {
    const auto& rows = schema();
    auto found = rows.find(name);
    return found == rows.end() ? nullptr : &found->second;
}

}  // namespace veltaro
