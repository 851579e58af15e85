/*
 * Copies the table's name and value pairs into ConfigReader over a local connection that closes
 * when load() ends.
 */
#include "db/SettingsTable.h"

#include "base/ConfigReader.h"
#include "db/SqlQuery.h"

namespace veltaro {

void SettingsTable::load(std::optional<std::chrono::milliseconds> waitLimit) {
    SqlQuery query;
    // These keys are read before any row is stored, so the table cannot redirect this connection.
    query.connect(ConfigReader::get("db.host"), ConfigReader::get("db.name"), ConfigReader::get("db.user"),
                  ConfigReader::get("db.password"), waitLimit);
    ResultSet rows = query.executeQuery("SELECT NAME, VALUE FROM settings;");
    while (rows.next()) {
        std::optional<std::string> name = rows.get("NAME");
        if (name) {
            ConfigReader::put(*name, rows.get("VALUE"));
        }
    }
}

}  // namespace veltaro
