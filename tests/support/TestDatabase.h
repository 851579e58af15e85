#pragma once

#include "db/SqlQuery.h"

#include <memory>
#include <string>
#include <vector>

namespace veltaro::test {

// Connection facts of the private MariaDB that scripts/test.sh starts (VELTARO_TEST_DB_*).
struct DatabaseServer {
    std::string host;  // "127.0.0.1:port", as db.host takes it
    std::string user;
    std::string password;
    std::string socket;
    std::string directory;                    // the server's own directory (data, err.log)
    static DatabaseServer fromEnvironment();  // throws when the variables are missing
    static bool available();
};

// A fresh database for one test file, made from sql/schema.sql plus the per-profile tables
// of the given profiles, and dropped at the end. Use one per test suite (SetUpTestSuite),
// not one per test case.
class TestDatabase {
  public:
    explicit TestDatabase(const std::string& prefix, const std::vector<int>& profiles = {});
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    const DatabaseServer& server() const { return server_; }
    // A connection of the test's own on this database (not one of DBCM's).
    SqlQuery& sql() { return *query_; }

    // Puts db.host, db.user, db.password and db.name into ConfigReader.
    void configure() const;
    void addProfileTables(int profile);
    // Runs every statement of a file split at ";" (PID replaced by `profile` when given).
    void runScript(const std::string& path, int profile = -1);
    // Empties every table of the database.
    void truncateAll();

  private:
    DatabaseServer server_;
    std::string name_;
    std::unique_ptr<SqlQuery> query_;
};

}  // namespace veltaro::test
