/*
 * Creates a database account with its grants on construction and drops it on destruction. Both go
 * through the connection of the TestDatabase, which is held by reference and must outlive the
 * account.
 */
#include "support/GuideAccount.h"

#include "support/TestDatabase.h"

namespace veltaro::test {

GuideAccount::GuideAccount(TestDatabase& database, const std::string& name, const std::string& password)
    : database_(database), name_(name), password_(password) {
    const std::string ownDatabase = database.name();
    // The backslashes make the underscores of the name literal in the grant's pattern.
    std::string pattern;
    // For a database t_1 this gives t\_1\_restore\_, and the % in the grant then covers any suffix
    // passed to restoreName.
    for (char c : ownDatabase + "_restore_") {
        pattern += c == '_' ? std::string("\\_") : std::string(1, c);
    }
    const std::string user = "'" + name_ + "'@'localhost'";
    for (const std::string& statement :
         {"CREATE USER " + user + " IDENTIFIED BY '" + password_ + "'",
          "GRANT SELECT, UPDATE, DELETE ON `" + ownDatabase + "`.* TO " + user,
          "GRANT FILE ON *.* TO " + user,
          "GRANT CREATE, DROP, INSERT, SELECT, UPDATE ON `" + pattern + "%`.* TO " + user}) {
        database_.sql().execute(statement);
    }
}

GuideAccount::~GuideAccount() {
    // An exception that left the destructor would end the test process, so a failed drop is
    // ignored.
    try {
        database_.sql().execute("DROP USER IF EXISTS '" + name_ + "'@'localhost'");
    } catch (...) {
    }
}

std::string GuideAccount::restoreName(const std::string& suffix) const {
    return database_.name() + "_restore_" + suffix;
}

}  // namespace veltaro::test
