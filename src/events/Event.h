#pragma once

#include "db/DecimalId.h"

#include <map>
#include <optional>
#include <string>

namespace veltaro {

// One row of process_events_queue as the event task uses it: the GUID, the type, the entry
// time and the fields of its MESSAGE. Belongs to one event task on the indexing worker; not
// shared, so not locked.
//
// MESSAGE is in the properties format of PropertiesReader, read from its UTF-8 bytes one
// byte per character (so "é" typed directly arrives as "Ã©", while \u00e9 gives "é").
class Event {
  public:
    // Stores the GUID, type and entry time (each may be null), replaces the fields by the
    // ones of `message`. Never fails: a malformed message is logged at WARN without its
    // error, and the fields read before the fault are kept. A null message gives no fields.
    void load(std::optional<std::string> guid, std::optional<std::string> eventType,
              const std::optional<std::string>& message, std::optional<std::string> entryDateTime);

    // The value of `key`, possibly empty; throws VeltaroError
    // "The field [" + key + "] does not exist in the message." when it is absent.
    std::string getField(const std::string& key) const;
    // Like getField; the value must also be one or more ASCII digits (it goes into SQL):
    // "The field [" + key + "] holds [" + value + "], which is not an id (one or more decimal
    // digits)." otherwise.
    DecimalId getIdField(const std::string& key) const;
    void putField(const std::string& key, const std::string& value);

    // "\n\t[GUID: g]\n\t[EventType: t]\n\t[EntryDateTime: d]", a null member as null, the
    // values with their control characters escaped (Log::printable).
    std::string describe() const;

    const std::optional<std::string>& guid() const { return guid_; }
    const std::optional<std::string>& eventType() const { return eventType_; }
    const std::optional<std::string>& entryDateTime() const { return entryDateTime_; }
    const std::map<std::string, std::string>& fields() const { return fields_; }

  private:
    std::optional<std::string> guid_;
    std::optional<std::string> eventType_;
    std::optional<std::string> entryDateTime_;
    std::map<std::string, std::string> fields_;
};

}  // namespace veltaro
