#include "index/NodeUpdater.h"

#include "base/Log.h"
#include "index/IndexBuilder.h"
#include "index/LessonDocument.h"

#include <exception>
#include <vector>

namespace veltaro {

void NodeUpdater::updateFields(const std::string& profileId, const std::string& itemId,
                               const FieldValues& values) {
    try {
        FoundDocuments found = IndexBuilder::findDocuments({{"profile_id", profileId}, {"item_id", itemId}});
        std::vector<LessonDocument> changed;
        std::vector<int32_t> numbers;
        changed.reserve(found.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            LessonDocument document = found.lessonDocument(i);
            for (const auto& [name, value] : values) {
                document.setField(name, value);
            }
            changed.push_back(std::move(document));
            numbers.push_back(found.number(i));
        }
        // The numbers belong to the searcher's view; it must be closed before the index changes.
        found.release();
        if (changed.empty()) {
            return;
        }
        IndexBuilder::deleteDocumentNumbers(numbers);
        IndexBuilder::addDocuments(changed);
    } catch (const std::exception& error) {
        Log::error("Error in updating");
        Log::error("Error in updating", error);
    }
}

}  // namespace veltaro
