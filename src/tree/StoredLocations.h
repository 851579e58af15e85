#pragma once

#include "db/DecimalId.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltaro {

class SqlQuery;

// The LOC column of a profile's tree table (infobase_<profile>) as a move reads and rewrites
// it: the statements against the profile tables that a move needs, in one place. A location
// is the dotted path of ids from the root ("1.20.120"); a node lies below a location when its
// LOC followed by "." starts with that location and ".".
class StoredLocations {
  public:
    // The lesson's row: `found` is false when the table has no row for `item`; `location` is
    // its LOC (none when the column is NULL).
    struct Lesson {
        bool found = false;
        std::optional<std::string> location;
    };
    static Lesson ofLesson(SqlQuery& connection, const DecimalId& profile, const DecimalId& item);

    // (ID, LOC) of every node whose stored LOC lies below `location`, the node of `location`
    // itself included.
    static std::vector<std::pair<DecimalId, std::string>> below(SqlQuery& connection,
                                                                const DecimalId& profile,
                                                                const std::string& location);

    // Rewrites every occurrence of `from` in the LOC of each node below `from` to `to`, as the
    // database's REPLACE does.
    static void move(SqlQuery& connection, const DecimalId& profile, const std::string& from,
                     const std::string& to);
};

}  // namespace veltaro
