#include "index/NodeUpdater.h"

#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"

#include <vector>

namespace veltaro {

void NodeUpdater::updateFields(const std::string& profileId, const std::string& itemId,
                               const FieldValues& values) {
    const IndexBuilder::TermSet terms{{LessonSchema::kProfileId, profileId}, {LessonSchema::kItemId, itemId}};
    FoundDocuments found = IndexBuilder::findDocuments(terms);
    std::vector<LessonDocument> changed;
    changed.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        LessonDocument document = found.lessonDocument(i);
        for (const auto& [name, value] : values) {
            document.setField(name, value);
        }
        changed.push_back(std::move(document));
    }
    found.release();
    if (changed.empty()) {
        return;
    }
    // The indexing worker is the only writer, so the same terms still match the same
    // documents.
    IndexBuilder::replaceDocuments(terms, changed, 2);
}

}  // namespace veltaro
