/*
 * Gives a test a database of its own on the server that environment variables describe. The
 * constructor connects, creates and selects a uniquely named database and runs the schema script,
 * then the per-profile script for each requested profile; the destructor drops the database.
 * Scripts and truncation use the one connection in query_, so the USE made at the start decides
 * which database they act on.
 */
#include "support/TestDatabase.h"

#include "base/ConfigReader.h"
#include "support/TempDir.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace veltaro::test {

namespace {
// A variable that is set but empty counts as present; an optional one that is unset reads as
// empty.
std::string env(const char* name, bool required = true) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        if (required) {
            throw std::runtime_error(std::string("missing environment variable ") + name +
                                     " (run the tests through scripts/test.sh)");
        }
        return "";
    }
    return value;
}
}  // namespace

bool DatabaseServer::available() {
    // Looks at the port alone, while fromEnvironment also requires host and user.
    return std::getenv("VELTARO_TEST_DB_PORT") != nullptr;
}

DatabaseServer DatabaseServer::fromEnvironment() {
    DatabaseServer server;
    server.host = env("VELTARO_TEST_DB_HOST") + ":" + env("VELTARO_TEST_DB_PORT");
    server.user = env("VELTARO_TEST_DB_USER");
    server.password = env("VELTARO_TEST_DB_PASSWORD", false);
    server.socket = env("VELTARO_TEST_DB_SOCKET", false);
    server.directory = env("VELTARO_TEST_DB_DIR", false);
    return server;
}

TestDatabase::TestDatabase(const std::string& prefix, const std::vector<int>& profiles)
    : server_(DatabaseServer::fromEnvironment()) {
    static std::atomic<int> counter{0};
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The process id keeps parallel test processes apart and the counter keeps instances within
    // one process apart: prefix "e2e" may give t_e2e_4242_0_73519.
    name_ = "t_" + prefix + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
            std::to_string(random() % 100000);
    // The name goes unquoted into CREATE, USE and DROP, so a character such as '-' becomes '_'.
    for (char& c : name_) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    }
    query_ = std::make_unique<SqlQuery>();
    query_->connect(server_.host, "", server_.user, server_.password);
    query_->execute("CREATE DATABASE " + name_ + " CHARACTER SET utf8mb4");
    query_->execute("USE " + name_);
    runScript(std::string(VELTARO_SOURCE_DIR) + "/sql/schema.sql");
    for (int profile : profiles) {
        addProfileTables(profile);
    }
}

TestDatabase::~TestDatabase() {
    try {
        // An exception leaving a destructor would end the process, so a failed drop is swallowed.
        query_->execute("DROP DATABASE IF EXISTS " + name_);
    } catch (...) {
    }
}

void TestDatabase::configure() const {
    ConfigReader::put("db.host", server_.host);
    ConfigReader::put("db.user", server_.user);
    ConfigReader::put("db.password", server_.password);
    ConfigReader::put("db.name", name_);
}

void TestDatabase::addProfileTables(int profile) {
    runScript(std::string(VELTARO_SOURCE_DIR) + "/sql/profile-tables.sql", profile);
}

void TestDatabase::runScript(const std::string& path, int profile) {
    std::string text = readFile(path);
    if (profile >= 0) {
        const std::string id = std::to_string(profile);
        // With profile 3, infobase_PID becomes infobase_3, while a column called plain PID stays.
        // The search resumes behind each hit, so it moves on whether or not the text was replaced.
        for (std::size_t at = text.find("PID"); at != std::string::npos; at = text.find("PID", at)) {
            // Only the placeholder suffix: "_PID" at the end of a table name.
            if (at > 0 && text[at - 1] == '_') {
                text.replace(at, 3, id);
                at += id.size();
            } else {
                at += 3;
            }
        }
    }
    std::size_t start = 0;
    while (start < text.size()) {
        // The split is purely textual, so a script may use ';' only to end a statement. Text after
        // the last one is still run.
        std::size_t end = text.find(';', start);
        if (end == std::string::npos)
            end = text.size();
        std::string statement = text.substr(start, end - start);
        start = end + 1;
        // Drop comment lines.
        std::string cleaned;
        std::size_t lineStart = 0;
        while (lineStart < statement.size()) {
            std::size_t lineEnd = statement.find('\n', lineStart);
            if (lineEnd == std::string::npos)
                lineEnd = statement.size();
            std::string line = statement.substr(lineStart, lineEnd - lineStart);
            std::size_t first = line.find_first_not_of(" \t\r");
            // Drops only lines that begin with -- after blanks; a comment behind SQL stays in the
            // statement.
            if (first != std::string::npos && line.compare(first, 2, "--") != 0) {
                cleaned += line + "\n";
            }
            lineStart = lineEnd + 1;
        }
        // Skips pieces with nothing to run, such as the line break after the final ';'.
        if (cleaned.find_first_not_of(" \t\r\n") != std::string::npos) {
            query_->execute(cleaned);
        }
    }
}

void TestDatabase::truncateAll() {
    // The list is read afresh at each call, so tables added later by addProfileTables or a script
    // are emptied too.
    ResultSet tables = query_->executeQuery("SHOW TABLES");
    while (tables.next()) {
        query_->execute("TRUNCATE TABLE " + SqlQuery::identifier(*tables.get(std::size_t{0})));
    }
}

}  // namespace veltaro::test
