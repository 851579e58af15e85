#include "events/Event.h"

#include "base/Log.h"
#include "base/PropertiesReader.h"
#include "base/VeltaroError.h"

namespace veltaro {

namespace {
std::string orNull(const std::optional<std::string>& text) {
    return text ? *text : "null";
}
}  // namespace

void Event::load(std::optional<std::string> guid, std::optional<std::string> eventType,
                 const std::optional<std::string>& message, std::optional<std::string> entryDateTime) {
    guid_ = std::move(guid);
    eventType_ = std::move(eventType);
    entryDateTime_ = std::move(entryDateTime);
    fields_.clear();
    if (!message) {
        return;
    }
    try {
        // A key given twice keeps its last value.
        PropertiesReader::read(
            *message, [this](const std::string& key, const std::string& value) { fields_[key] = value; });
    } catch (const std::exception&) {
        // The underlying error is deliberately not logged; the fields read so far stay.
        Log::warn("Malformed Message passed to process_events_queue.");
    }
}

std::string Event::getField(const std::string& key) const {
    auto it = fields_.find(key);
    if (it == fields_.end()) {
        throw VeltaroError("The field [" + key + "] does not exist in the message.");
    }
    return it->second;
}

DecimalId Event::getIdField(const std::string& key) const {
    std::string value = getField(key);
    std::optional<DecimalId> id = DecimalId::parse(value);
    if (!id) {
        throw VeltaroError("The field [" + key + "] holds [" + value +
                           "], which is not an id (one or more decimal digits).");
    }
    return *std::move(id);
}

void Event::putField(const std::string& key, const std::string& value) {
    fields_[key] = value;
}

std::string Event::describe() const {
    // The row's values are written escaped: the text form goes into a log line.
    return "\n\t[GUID: " + Log::printable(orNull(guid_)) + "]" +
           "\n\t[EventType: " + Log::printable(orNull(eventType_)) + "]" +
           "\n\t[EntryDateTime: " + Log::printable(orNull(entryDateTime_)) + "]";
}

}  // namespace veltaro
