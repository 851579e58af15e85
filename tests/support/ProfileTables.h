#pragma once

#include "db/SqlQuery.h"

#include <cstddef>
#include <map>
#include <string>

namespace veltaro::test {

// What a profile's tables (infobase_PID, infobase_labels_PID) hold, read over a test's own
// connection. `profile` and `label` are ids written by the test itself.
//
//   EXPECT_EQ(locations(sql, "3")["25"], ".1.7.25");
//   EXPECT_EQ(labelRows(sql, "3", "12"), 0u);

// LOC of every row of infobase_<profile> by ID ("NULL" for a NULL LOC).
std::map<std::string, std::string> locations(SqlQuery& sql, const std::string& profile);

// Rows of infobase_labels_<profile> with LABEL_ID `label`.
std::size_t labelRows(SqlQuery& sql, const std::string& profile, const std::string& label);

}  // namespace veltaro::test
