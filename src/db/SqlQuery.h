#pragma once

#include "base/VeltaroError.h"
#include "db/ResultSet.h"
#include "db/SqlText.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct st_mysql;
struct st_mysql_stmt;

namespace veltaro {

// One connection to the MySQL/MariaDB server. Used by one thread at a time.
class SqlQuery {
  public:
    // A statement that failed because the connection to the server was lost or cut (the
    // server stopped, restarted, killed the connection, or could not be reached), as opposed
    // to an error of the statement itself. The statement may or may not have taken effect.
    class ConnectionLost : public VeltaroError {
      public:
        using VeltaroError::VeltaroError;
    };

    SqlQuery();
    ~SqlQuery();
    SqlQuery(const SqlQuery&) = delete;
    SqlQuery& operator=(const SqlQuery&) = delete;

    // If connected, tests the link with "SET NAMES 'utf8mb4'" and returns when it answers;
    // otherwise (re)connects, retrying every 20 seconds without limit (each failure logged:
    // at ERROR when the database refuses the account or does not know the database, at
    // WARN when it cannot be reached). The wait ends early
    // with InterruptedError when the calling worker is asked to stop. `host` may carry
    // ":" and a port. The password is never logged. Each new session sets its character set
    // and drops NO_BACKSLASH_ESCAPES from its sql_mode, so that escape() below means what it
    // says whatever the server's global mode.
    //
    // With a `waitLimit` the whole call waits at most that long (in whole seconds, rounded
    // up) and fails with "The database did not answer within [" + ms + "] ms: " + reason
    // instead of retrying; the connection's statements then also fail after that long
    // without an answer. For threads that must not be held by an outage.
    void connect(const std::string& host, const std::string& database, const std::string& user,
                 const std::string& password,
                 std::optional<std::chrono::milliseconds> waitLimit = std::nullopt);
    void close();
    // Sends the liveness check for the connection's next connect() now, without waiting for
    // its answer; that connect() then reads the answer (by then usually there) instead of
    // making the round trip itself, and makes the check afresh when the server has closed
    // the link or sent anything else meanwhile. For a connection given back between
    // statements whose next borrowing should not wait for the database; does nothing when
    // not connected.
    void sendCheckAhead();
    // Whether a statement since the last connect() failed because the connection's limited
    // wait ran out (the database stopped answering); asking clears it.
    bool takeWaitRanOut();
    // Called on the waiting thread with the logged line each time a connect without a limit
    // fails and waits for its next attempt (the start-up hands it to the service manager);
    // nullptr for none.
    using WaitListener = void (*)(const std::string& line);
    static void setWaitListener(WaitListener listener);
    // "host" or "host:port" as db.host holds it; port 0 for the client library's default.
    // Throws VeltaroError for a port that is not a number from 0 to 65535.
    static std::pair<std::string, unsigned int> splitHost(const std::string& host);
    bool isConnected() const { return connected_; }

    // Statements throw ConnectionLost when the connection is gone, VeltaroError for other
    // errors.
    // A statement that returns no rows; returns the number of affected rows.
    unsigned long long execute(const std::string& sql);
    ResultSet executeQuery(const std::string& sql);
    // The same with "?" placeholders bound to text parameters (a prepared statement). A query
    // keeps its prepared statement on the connection for the next run of the same text (one
    // round trip instead of two); a kept statement that fails for any reason but a lost
    // connection (a table changed or dropped since) is prepared once more and run again.
    unsigned long long execute(const std::string& sql, const std::vector<std::string>& parameters);
    ResultSet executeQuery(const std::string& sql, const std::vector<std::string>& parameters);

    // The same bound query in two steps, for a caller with other work to do while the database
    // answers: startQuery sends it and returns, finishQuery waits for the answer (as long as
    // a blocking statement would) and reads it. Nothing else may run on the connection in
    // between; a connection lent again with a started query unread is made afresh.
    void startQuery(const std::string& sql, const std::vector<std::string>& parameters);
    ResultSet finishQuery();

    // The server's id of this connection (for KILL in tests).
    unsigned long threadId() const;

    // The text of statements (written in SqlText, named here as well for the callers).
    static std::string escape(const std::string& text) { return SqlText::escape(text); }
    static std::string literal(const std::string& text) { return SqlText::literal(text); }
    static std::string identifier(const std::string& name) { return SqlText::identifier(name); }
    static const std::string& requireId(const std::string& id, const std::string& what) {
        return SqlText::requireId(id, what);
    }
    static bool isId(const std::string& id) { return SqlText::isId(id); }

  private:
    struct StartedQuery;
    struct StatementCloser {
        void operator()(st_mysql_stmt* statement) const;
    };
    using Statement = std::unique_ptr<st_mysql_stmt, StatementCloser>;
    // The most statements kept on one connection; past it they are all closed.
    static constexpr std::size_t kMaxKeptStatements = 32;

    void requireConnected() const;
    // Runs a statement; a lost connection is noted (`lost_`, and `waitRanOut_` when it took
    // the whole limited wait) before it is thrown on.
    template <typename Run>
    auto watched(Run run) -> decltype(run()) {
        const auto start = std::chrono::steady_clock::now();
        try {
            return run();
        } catch (const ConnectionLost&) {
            lost_ = true;
            if (waitLimit_ && std::chrono::steady_clock::now() - start >= *waitLimit_) {
                waitRanOut_ = true;
            }
            throw;
        }
    }
    unsigned long long executeText(const std::string& sql);
    ResultSet queryText(const std::string& sql);
    ResultSet queryBound(const std::string& sql, const std::vector<std::string>& parameters);
    // The statement kept for `sql`, prepared now and kept when there is none (all kept ones are
    // closed first when there are kMaxKeptStatements).
    st_mysql_stmt* keptStatement(const std::string& sql);
    // Reads the answer to sendCheckAhead's statement: true when it passed and the link is
    // quiet, false when there was none to read or the link is not quiet. Throws as a
    // statement does.
    bool checkedAhead();
    [[noreturn]] void fail(const std::string& sql);

    st_mysql* mysql_ = nullptr;
    std::map<std::string, Statement> kept_;  // statements of executeQuery, by their text
    bool connected_ = false;
    bool checkSent_ = false;                 // sendCheckAhead's statement waits to be answered
    bool nonBlocking_ = false;               // the client library may start statements without waiting
    std::unique_ptr<StartedQuery> started_;  // startQuery's, until finishQuery reads it
    bool lost_ = false;                      // a statement found the connection gone since the last connect()
    bool waitRanOut_ = false;                // ... after waiting the whole limited wait
    std::optional<std::chrono::milliseconds> waitLimit_;  // the one the connection was made with
};

}  // namespace veltaro
