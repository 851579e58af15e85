#include "db/SqlQuery.h"

#include "base/DecimalNumber.h"
#include "base/Interruption.h"
#include "base/Log.h"
#include "base/VeltaroError.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

namespace veltaro {

namespace {

constexpr std::chrono::seconds kRetryInterval{20};
// The liveness check and the connection's character set. MariaDB's 'utf8' is the
// three-byte form, which turns every character outside the Basic Multilingual Plane
// (emoji, many CJK extensions) into "?"; utf8mb4 is the whole of UTF-8.
constexpr const char* kSetNames = "SET NAMES 'utf8mb4'";
// Our string literals escape quotes with a backslash, and the backup's data files use the
// backslash as their escape character (INTO OUTFILE / LOAD DATA defaults). A global
// sql_mode holding NO_BACKSLASH_ESCAPES would make both mean something else: a quote would
// end a literal early, and a NULL would be dumped as the word NULL. Every session of ours
// therefore drops that one flag and keeps the rest of the mode as the server has it.
constexpr const char* kSessionMode =
    "SET SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
    "',NO_BACKSLASH_ESCAPES,', ','))";

// Refusals that only the operator can mend (a wrong account or password, a missing
// database or grant), as against a database that is down or out of reach.
bool isRefusal(unsigned int error) {
    switch (error) {
        case 1044:  // ER_DBACCESS_DENIED_ERROR
        case 1045:  // ER_ACCESS_DENIED_ERROR
        case 1049:  // ER_BAD_DB_ERROR
        case 1698:  // ER_ACCESS_DENIED_NO_PASSWORD_ERROR
            return true;
        default:
            return false;
    }
}

std::atomic<SqlQuery::WaitListener> waitListener{nullptr};

void initialiseClientLibrary() {
    static std::once_flag once;
    static int status = 0;
    std::call_once(once, [] { status = mysql_library_init(0, nullptr, nullptr); });
    if (status != 0) {
        throw VeltaroError("Could not initialise the MySQL client library.");
    }
}

// The client's and the server's errors that say the connection itself is gone.
bool connectionIsGone(unsigned int error) {
    switch (error) {
        case CR_CONNECTION_ERROR:
        case CR_CONN_HOST_ERROR:
        case CR_SERVER_GONE_ERROR:
        case CR_SERVER_LOST:
        case CR_SERVER_LOST_EXTENDED:
        case ER_SERVER_SHUTDOWN:
        case ER_CONNECTION_KILLED:
            return true;
        default:
            return false;
    }
}

[[noreturn]] void throwFailure(unsigned int error, const std::string& message) {
    const std::string text = message.empty() ? "The database reported an error." : message;
    if (connectionIsGone(error)) {
        throw SqlQuery::ConnectionLost(text);
    }
    throw VeltaroError(text);
}

struct ResultDeleter {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
struct StatementDeleter {
    void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};

}  // namespace

SqlQuery::SqlQuery() = default;

SqlQuery::~SqlQuery() {
    close();
}

void SqlQuery::close() {
    if (started_ && mysql_ != nullptr) {
        // The client library is in the middle of the started query's answer: no statement may
        // be closed or quit sent over the link; the server drops them with the connection.
        ::shutdown(static_cast<int>(mysql_get_socket(mysql_)), SHUT_RDWR);
    }
    started_.reset();
    nonBlocking_ = false;
    if (mysql_ != nullptr) {
        mysql_close(mysql_);  // the kept statements stay only to be freed
        mysql_ = nullptr;
    }
    kept_.clear();
    connected_ = false;
    checkSent_ = false;
}

bool SqlQuery::takeWaitRanOut() {
    return std::exchange(waitRanOut_, false);
}

void SqlQuery::sendCheckAhead() {
    if (connected_ && mysql_ != nullptr && !checkSent_ && !lost_ && !started_) {
        checkSent_ = mysql_send_query(mysql_, kSetNames, std::strlen(kSetNames)) == 0;
    }
}

bool SqlQuery::checkedAhead() {
    if (!checkSent_) {
        return false;
    }
    checkSent_ = false;
    if (mysql_read_query_result(mysql_) != 0) {
        fail(kSetNames);
    }
    std::unique_ptr<MYSQL_RES, ResultDeleter> result(mysql_store_result(mysql_));
    // Past the answer the link must be quiet: a server that closed it (a KILL, a restart, an
    // idle time-out) or sent anything else is asked again.
    pollfd link{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
    return ::poll(&link, 1, 0) == 0;
}

std::pair<std::string, unsigned int> SqlQuery::splitHost(const std::string& host) {
    std::string hostName = host;
    unsigned int port = 0;  // the client library's default port
    if (auto colon = host.rfind(':'); colon != std::string::npos) {
        hostName = host.substr(0, colon);
        try {
            port =
                static_cast<unsigned int>(DecimalNumber::parse("db.host", host.substr(colon + 1), 0, 65535));
        } catch (const DecimalNumber::Error&) {
            throw VeltaroError("Invalid database port in [" + host + "].");
        }
    }
    return {hostName, port};
}

void SqlQuery::connect(const std::string& host, const std::string& database, const std::string& user,
                       const std::string& password, std::optional<std::chrono::milliseconds> waitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + waitLimit.value_or(std::chrono::milliseconds(0));
    if (connected_ && waitLimit != waitLimit_) {
        close();  // its time-outs were set for the other kind of wait
    }
    if (started_) {
        close();  // a query was started and never read: the link is in the middle of its answer
    }
    lost_ = false;
    waitRanOut_ = false;
    if (connected_) {
        try {
            if (!checkedAhead()) {
                execute(kSetNames);
            }
            return;
        } catch (const VeltaroError&) {
            connected_ = false;
            Log::info("Reconnecting, setting bConnected to false.");
        }
    }
    initialiseClientLibrary();

    const auto [hostName, port] = splitHost(host);

    auto gaveUp = [&](const std::string& reason) {
        return VeltaroError("The database did not answer within [" + std::to_string(waitLimit->count()) +
                            "] ms" + (reason.empty() ? std::string(".") : ": " + reason));
    };
    waitLimit_ = waitLimit;
    while (!connected_) {
        // The client library counts its time-outs in whole seconds.
        unsigned int seconds = 10;
        if (waitLimit) {
            const auto left =
                std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                throw gaveUp("");
            }
            seconds = static_cast<unsigned int>(left.count());
        }
        close();
        mysql_ = mysql_init(nullptr);
        if (mysql_ == nullptr) {
            throw VeltaroError("Could not initialise a MySQL connection.");
        }
        mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &seconds);
        if (waitLimit) {
            // Also for every statement on this connection: a database that stops answering
            // in the middle fails the statement instead of holding the thread.
            mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &seconds);
            mysql_options(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
        }
        // Always host and port: the client library would take "localhost" as its default
        // socket and ignore the port.
        unsigned int protocol = MYSQL_PROTOCOL_TCP;
        mysql_options(mysql_, MYSQL_OPT_PROTOCOL, &protocol);
        // A silent reconnect by the client library would come back without the session
        // settings below; reconnecting is ours (the liveness check above).
        my_bool reconnect = 0;
        mysql_options(mysql_, MYSQL_OPT_RECONNECT, &reconnect);
        std::string reason;
        unsigned int errorNumber = 0;
        bool opened = mysql_real_connect(mysql_, hostName.c_str(), user.empty() ? nullptr : user.c_str(),
                                         password.empty() ? nullptr : password.c_str(), database.c_str(),
                                         port, nullptr, 0) != nullptr;
        if (opened) {
            connected_ = true;  // the session statements below need a usable connection
            try {
                execute(kSetNames);
                execute(kSessionMode);
            } catch (const VeltaroError& e) {
                connected_ = false;
                reason = e.what();
            }
        } else {
            reason = mysql_error(mysql_);
            errorNumber = mysql_errno(mysql_);
        }
        if (!connected_) {
            close();
            if (waitLimit) {
                throw gaveUp(reason);
            }
            // The client library's own words (wrong password, unknown host, refused port)
            // are what an operator needs to mend it. A refusal waits for the operator: an
            // ERROR on every attempt; a database out of reach may come back by itself.
            const std::string line = "Failed to connect, trying after 20 seconds." +
                                     (reason.empty() ? std::string() : " [" + reason + "]");
            if (isRefusal(errorNumber)) {
                Log::error(line);
            } else {
                Log::warn(line);
            }
            if (WaitListener listener = waitListener.load()) {
                listener(line);
            }
            Interruption::sleepFor(kRetryInterval);
        }
    }
    // A link made afresh: what the failed check noted was of the old one.
    lost_ = false;
    waitRanOut_ = false;
}

void SqlQuery::setWaitListener(WaitListener listener) {
    waitListener.store(listener);
}

void SqlQuery::requireConnected() const {
    if (!connected_ || mysql_ == nullptr) {
        throw VeltaroError("Use connect() first to connect to the database.");
    }
}

void SqlQuery::fail(const std::string& sql) {
    (void)sql;
    throwFailure(mysql_errno(mysql_), mysql_error(mysql_));
}

unsigned long long SqlQuery::execute(const std::string& sql) {
    return watched([&] { return executeText(sql); });
}

unsigned long long SqlQuery::executeText(const std::string& sql) {
    requireConnected();
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
        fail(sql);
    }
    // Drain any result so that the connection is ready for the next statement.
    std::unique_ptr<MYSQL_RES, ResultDeleter> result(mysql_store_result(mysql_));
    return result ? 0 : mysql_affected_rows(mysql_);
}

ResultSet SqlQuery::executeQuery(const std::string& sql) {
    return watched([&] { return queryText(sql); });
}

ResultSet SqlQuery::queryText(const std::string& sql) {
    requireConnected();
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) {
        fail(sql);
    }
    std::unique_ptr<MYSQL_RES, ResultDeleter> result(mysql_store_result(mysql_));
    if (!result) {
        if (mysql_field_count(mysql_) != 0) {
            fail(sql);
        }
        return ResultSet();
    }
    unsigned int fieldCount = mysql_num_fields(result.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(result.get());
    std::vector<std::string> columns;
    columns.reserve(fieldCount);
    for (unsigned int i = 0; i < fieldCount; ++i) {
        columns.emplace_back(fields[i].name);
    }
    std::vector<ResultSet::Row> rows;
    rows.reserve(mysql_num_rows(result.get()));
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        unsigned long* lengths = mysql_fetch_lengths(result.get());
        ResultSet::Row values;
        values.reserve(fieldCount);
        for (unsigned int i = 0; i < fieldCount; ++i) {
            if (row[i] == nullptr) {
                values.emplace_back(std::nullopt);
            } else {
                values.emplace_back(std::string(row[i], lengths[i]));
            }
        }
        rows.push_back(std::move(values));
    }
    return ResultSet(std::move(columns), std::move(rows));
}

namespace {

// `sql` prepared on `mysql`.
std::unique_ptr<MYSQL_STMT, StatementDeleter> prepared(MYSQL* mysql, const std::string& sql) {
    std::unique_ptr<MYSQL_STMT, StatementDeleter> statement(mysql_stmt_init(mysql));
    if (!statement) {
        throw VeltaroError("Could not create a prepared statement.");
    }
    if (mysql_stmt_prepare(statement.get(), sql.data(), sql.size()) != 0) {
        throwFailure(mysql_stmt_errno(statement.get()), mysql_stmt_error(statement.get()));
    }
    return statement;
}

[[noreturn]] void failStatement(MYSQL_STMT* statement) {
    throwFailure(mysql_stmt_errno(statement), mysql_stmt_error(statement));
}

// Binds text parameters to a prepared statement. `lengths` must outlive the statement's run.
void bindParameters(MYSQL_STMT* statement, const std::vector<std::string>& parameters,
                    std::vector<unsigned long>& lengths) {
    if (mysql_stmt_param_count(statement) != parameters.size()) {
        throw VeltaroError("The statement expects " + std::to_string(mysql_stmt_param_count(statement)) +
                           " parameters, " + std::to_string(parameters.size()) + " were given.");
    }
    std::vector<MYSQL_BIND> binds(parameters.size());
    lengths.assign(parameters.size(), 0);
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
        lengths[i] = parameters[i].size();
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        binds[i].buffer = const_cast<char*>(parameters[i].data());
        binds[i].buffer_length = parameters[i].size();
        binds[i].length = &lengths[i];
    }
    // The client library copies the binds themselves; the values and lengths it reads at the run.
    if (!binds.empty() && mysql_stmt_bind_param(statement, binds.data()) != 0) {
        failStatement(statement);
    }
    bool updateMaxLength = true;
    mysql_stmt_attr_set(statement, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
}

// After a run of a prepared statement: fills `out` with its rows when it returns a result;
// returns the number of affected rows otherwise.
unsigned long long readRows(MYSQL_STMT* statement, ResultSet* out) {
    std::unique_ptr<MYSQL_RES, ResultDeleter> metadata(mysql_stmt_result_metadata(statement));
    if (!metadata) {
        return mysql_stmt_affected_rows(statement);
    }
    if (mysql_stmt_store_result(statement) != 0) {
        failStatement(statement);
    }
    unsigned int fieldCount = mysql_num_fields(metadata.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(metadata.get());
    std::vector<std::string> columns;
    std::vector<MYSQL_BIND> results(fieldCount);
    std::vector<std::vector<char>> buffers(fieldCount);
    std::vector<unsigned long> resultLengths(fieldCount);
    std::vector<my_bool> nulls(fieldCount);
    for (unsigned int i = 0; i < fieldCount; ++i) {
        columns.emplace_back(fields[i].name);
        buffers[i].resize(fields[i].max_length + 1);
        std::memset(&results[i], 0, sizeof(MYSQL_BIND));
        results[i].buffer_type = MYSQL_TYPE_STRING;
        results[i].buffer = buffers[i].data();
        results[i].buffer_length = buffers[i].size();
        results[i].length = &resultLengths[i];
        results[i].is_null = &nulls[i];
    }
    if (fieldCount > 0 && mysql_stmt_bind_result(statement, results.data()) != 0) {
        failStatement(statement);
    }
    std::vector<ResultSet::Row> rows;
    for (;;) {
        int status = mysql_stmt_fetch(statement);
        if (status == MYSQL_NO_DATA)
            break;
        if (status == 1)
            failStatement(statement);
        ResultSet::Row row;
        for (unsigned int i = 0; i < fieldCount; ++i) {
            if (nulls[i]) {
                row.emplace_back(std::nullopt);
            } else {
                std::size_t length = std::min<std::size_t>(resultLengths[i], buffers[i].size());
                row.emplace_back(std::string(buffers[i].data(), length));
            }
        }
        rows.push_back(std::move(row));
    }
    mysql_stmt_free_result(statement);
    if (out != nullptr) {
        *out = ResultSet(std::move(columns), std::move(rows));
    }
    return 0;
}

// Runs a prepared statement with text parameters; fills `out` with the rows when the
// statement returns a result.
unsigned long long runStatement(MYSQL_STMT* statement, const std::vector<std::string>& parameters,
                                ResultSet* out) {
    std::vector<unsigned long> lengths;
    bindParameters(statement, parameters, lengths);
    if (mysql_stmt_execute(statement) != 0) {
        failStatement(statement);
    }
    return readRows(statement, out);
}

}  // namespace

unsigned long long SqlQuery::execute(const std::string& sql, const std::vector<std::string>& parameters) {
    return watched([&] {
        requireConnected();
        return runStatement(prepared(mysql_, sql).get(), parameters, nullptr);
    });
}

ResultSet SqlQuery::executeQuery(const std::string& sql, const std::vector<std::string>& parameters) {
    return watched([&] { return queryBound(sql, parameters); });
}

ResultSet SqlQuery::queryBound(const std::string& sql, const std::vector<std::string>& parameters) {
    requireConnected();
    ResultSet result;
    if (auto kept = kept_.find(sql); kept != kept_.end()) {
        try {
            runStatement(kept->second.get(), parameters, &result);
            return result;
        } catch (const ConnectionLost&) {
            kept_.erase(kept);
            throw;
        } catch (const VeltaroError&) {
            // Prepared afresh below; a query only reads, so running it again changes nothing.
            kept_.erase(kept);
        }
    }
    MYSQL_STMT* statement = keptStatement(sql);
    try {
        runStatement(statement, parameters, &result);
    } catch (...) {
        kept_.erase(sql);  // kept only once it has run
        throw;
    }
    return result;
}

MYSQL_STMT* SqlQuery::keptStatement(const std::string& sql) {
    if (auto kept = kept_.find(sql); kept != kept_.end()) {
        return kept->second.get();
    }
    if (kept_.size() >= kMaxKeptStatements) {
        kept_.clear();
    }
    return kept_.emplace(sql, Statement(prepared(mysql_, sql).release())).first->second.get();
}

// A bound query sent by startQuery and not read yet: what its run reads from, and where it stands.
struct SqlQuery::StartedQuery {
    std::string sql;
    std::vector<std::string> parameters;
    std::vector<unsigned long> lengths;
    MYSQL_STMT* statement = nullptr;  // kept in kept_ under `sql`
    int status = 0;                   // what the client library waits for; 0 when the run ended
    int failed = 0;                   // the run's outcome once it ended: non-zero for an error
};

void SqlQuery::startQuery(const std::string& sql, const std::vector<std::string>& parameters) {
    watched([&] {
        requireConnected();
        if (started_) {
            throw VeltaroError("A query started on this connection has not been read.");
        }
        if (!nonBlocking_) {
            // The blocking calls keep working as before; the waits of started queries are ours.
            if (mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr) != 0) {
                throw VeltaroError("Could not start statements without waiting on this connection.");
            }
            nonBlocking_ = true;
        }
        auto query = std::make_unique<StartedQuery>();
        query->sql = sql;
        query->parameters = parameters;
        query->statement = keptStatement(sql);
        bindParameters(query->statement, query->parameters, query->lengths);
        query->status = mysql_stmt_execute_start(&query->failed, query->statement);
        started_ = std::move(query);
    });
}

ResultSet SqlQuery::finishQuery() {
    return watched([&] {
        if (!started_) {
            throw VeltaroError("No query was started on this connection.");
        }
        std::unique_ptr<StartedQuery> query = std::move(started_);
        while (query->status != 0) {
            pollfd link{static_cast<int>(mysql_get_socket(mysql_)), 0, 0};
            if ((query->status & MYSQL_WAIT_READ) != 0) {
                link.events |= POLLIN;
            }
            if ((query->status & MYSQL_WAIT_WRITE) != 0) {
                link.events |= POLLOUT;
            }
            if ((query->status & MYSQL_WAIT_EXCEPT) != 0) {
                link.events |= POLLPRI;
            }
            // The connection's read and write time-outs, as its blocking statements have them.
            const int timeout = (query->status & MYSQL_WAIT_TIMEOUT) != 0
                                    ? static_cast<int>(mysql_get_timeout_value_ms(mysql_))
                                    : -1;
            const int ready = ::poll(&link, 1, timeout);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            int happened = 0;
            if (ready <= 0) {
                happened = MYSQL_WAIT_TIMEOUT;
            } else {
                if ((link.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    happened |= MYSQL_WAIT_READ;
                }
                if ((link.revents & POLLOUT) != 0) {
                    happened |= MYSQL_WAIT_WRITE;
                }
                if ((link.revents & POLLPRI) != 0) {
                    happened |= MYSQL_WAIT_EXCEPT;
                }
            }
            query->status = mysql_stmt_execute_cont(&query->failed, query->statement, happened);
        }
        if (query->failed != 0) {
            const unsigned int error = mysql_stmt_errno(query->statement);
            const std::string message = mysql_stmt_error(query->statement);
            kept_.erase(query->sql);
            if (connectionIsGone(error)) {
                throwFailure(error, message);
            }
            // A kept statement that no longer fits (a table changed since): prepared afresh and
            // run again, waiting this time; a query only reads, so that changes nothing.
            return queryBound(query->sql, query->parameters);
        }
        ResultSet rows;
        readRows(query->statement, &rows);
        return rows;
    });
}

void SqlQuery::StatementCloser::operator()(st_mysql_stmt* statement) const {
    mysql_stmt_close(statement);
}

unsigned long SqlQuery::threadId() const {
    requireConnected();
    return mysql_thread_id(mysql_);
}

}  // namespace veltaro
