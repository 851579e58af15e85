#pragma once

#include "support/EventQueue.h"
#include "support/ServerProcess.h"
#include "support/TestDatabase.h"

#include <map>
#include <string>
#include <vector>

namespace veltaro::test {

// SQL-looking text against the real server, shared by the test files that run it under
// different database settings (the default sql_mode, and one holding NO_BACKSLASH_ESCAPES).
// Each file makes its own database with profile 3 and its own server, then:
//
//   loadHostileFixture(database->sql());
//   events->add("REBUILD_ALL_INDEXES", "");  ...  test::openIndexAt(server->indexDir());
//   expectIdFieldsNeverExecuted(*database, *events, *server);

// What MariaDB says when text reached a statement unescaped.
extern const char* const kSqlSyntaxError;
// Appended to a valid value: if such a value reached a statement as text, the statement
// would run a second command or widen its WHERE clause.
extern const std::vector<std::string> kSqlPayloads;

// Profile 3: 100 and 101 below root 1, 150 below root 2 (private), a comment on 100 and a
// label on 100. User 7 may see the whole profile, user 8 only the part below root 1.
void loadHostileFixture(SqlQuery& sql);

// Every table of `databaseName` but the event queue, with its checksum, so that any change
// shows.
std::map<std::string, std::string> tableChecksums(TestDatabase& database, const std::string& databaseName);

// The index documents of profile 3 ("<type>/<item>/<comment>") with the fields the events
// could change (location, categories, label).
std::map<std::string, std::string> profileDocuments();

// Every route of ProcessEventsTask::dispatchTable() that reads ids, each id field in turn
// carrying each payload: every event is received, none makes a syntax error or an ERROR, and
// no table or document changes.
void expectIdFieldsNeverExecuted(TestDatabase& database, EventQueue& events, ServerProcess& server);

// Every search parameter in turn carrying each payload: refused, or searched with the text
// as data and never more than user 8 may see; no syntax error, no table changes.
void expectSearchParametersAreData(TestDatabase& database, ServerProcess& server);

}  // namespace veltaro::test
