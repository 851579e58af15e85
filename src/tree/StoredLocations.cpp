#include "tree/StoredLocations.h"

#include "db/ResultSet.h"
#include "db/SqlQuery.h"

namespace veltaro {

namespace {

// `text` as the body of a quoted LIKE pattern that matches it literally: the pattern
// characters "%" and "_" and the pattern escape "\" get a backslash, then the whole is
// escaped as an SQL string. Locations are made of digits and dots, for which this changes
// nothing; a LOC written by someone else cannot widen the selection.
std::string likeLiteralBody(const std::string& text) {
    std::string pattern;
    pattern.reserve(text.size());
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') {
            pattern += '\\';
        }
        pattern += c;
    }
    return SqlQuery::escape(pattern);
}

}  // namespace

StoredLocations::Lesson StoredLocations::ofLesson(SqlQuery& connection, const DecimalId& profile,
                                                  const DecimalId& item) {
    ResultSet lesson = connection.executeQuery("SELECT LOC FROM infobase_" + profile.str() +
                                               " WHERE ID=" + item.str() + ";");
    Lesson result;
    if (lesson.next()) {
        result.found = true;
        result.location = lesson.get("LOC");
    }
    return result;
}

std::vector<std::pair<DecimalId, std::string>> StoredLocations::below(SqlQuery& connection,
                                                                      const DecimalId& profile,
                                                                      const std::string& location) {
    ResultSet rows =
        connection.executeQuery("SELECT ID, LOC FROM infobase_" + profile.str() +
                                " WHERE CONCAT(LOC,'.') LIKE '" + likeLiteralBody(location) + ".%';");
    std::vector<std::pair<DecimalId, std::string>> nodes;
    while (rows.next()) {
        nodes.emplace_back(DecimalId(rows.getText("ID"), "node id"), rows.getText("LOC"));
    }
    return nodes;
}

void StoredLocations::move(SqlQuery& connection, const DecimalId& profile, const std::string& from,
                           const std::string& to) {
    connection.execute("UPDATE infobase_" + profile.str() + " SET LOC=REPLACE(LOC,'" +
                       SqlQuery::escape(from) + "','" + SqlQuery::escape(to) +
                       "') WHERE CONCAT(LOC,'.') LIKE  ('" + likeLiteralBody(from) + ".%');");
}

}  // namespace veltaro
