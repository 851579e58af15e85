/*
 * Changes some fields of documents already in the index without going back to the database. Each
 * item's documents are found by profile and item id, copied, given the new values, and collected,
 * so that all items are replaced in one call.
 */
#include "index/NodeUpdater.h"

#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"

#include <vector>

namespace veltaro {

void NodeUpdater::updateFields(const DecimalId& profileId, const DecimalId& itemId,
                               const FieldValues& values) {
    updateItems(profileId, {{itemId, values}});
}

void NodeUpdater::updateItems(const DecimalId& profileId, const std::vector<ItemValues>& items) {
    std::vector<IndexBuilder::Replacement> batch;
    batch.reserve(items.size());
    for (const auto& [itemId, values] : items) {
        IndexBuilder::Replacement replacement;
        replacement.terms = {{LessonSchema::kProfileId, profileId.str()},
                             {LessonSchema::kItemId, itemId.str()}};
        FoundDocuments found = IndexBuilder::findDocuments(replacement.terms);
        // An item id can match several documents, since comments carry their lesson's id. Each
        // gets the same values, and its other fields go back as they were found.
        for (std::size_t i = 0; i < found.size(); ++i) {
            LessonDocument document = found.lessonDocument(i);
            for (const auto& [name, value] : values) {
                document.setField(name, value);
            }
            replacement.documents.push_back(std::move(document));
        }
        found.release();
        // An item not in the index is left out, so an update never creates a document.
        if (!replacement.documents.empty()) {
            batch.push_back(std::move(replacement));
        }
    }
    if (batch.empty()) {
        return;
    }
    // The indexing worker is the only writer, so the same terms still match the same
    // documents.
    IndexBuilder::replaceDocuments(batch, 2);
}

}  // namespace veltaro
