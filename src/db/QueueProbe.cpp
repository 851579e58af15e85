/*
 * Counts the queue's rows and takes the age of the oldest over a connection opened and closed
 * within each probe. The constructor copies the connection settings or keeps the reason they could
 * not be read, and probe() reports that reason without touching the network. Otherwise query()
 * does the work, and failures come back as the result's error text, including exceptions, which
 * probe() catches.
 */
#include "db/QueueProbe.h"

#include "base/ConfigReader.h"
#include "db/SqlQuery.h"

#include <mysql.h>

#include <algorithm>
#include <memory>

namespace veltaro {

namespace {

constexpr const char* kQueueState =
    "SELECT COUNT(*), TIMESTAMPDIFF(SECOND, MIN(ENTRY_DATE_TIME), NOW()) FROM process_events_queue";

struct ConnectionDeleter {
    void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
struct ResultDeleter {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};

QueueProbe::Result query(const std::string& host, unsigned int port, const std::string& database,
                         const std::string& user, const std::string& password, unsigned int timeoutSeconds) {
    QueueProbe::Result result;
    // Declared before the rows, so the result is freed first and the connection closed last, on
    // each return path.
    std::unique_ptr<MYSQL, ConnectionDeleter> mysql(mysql_init(nullptr));
    if (!mysql) {
        result.error = "Could not initialise a MySQL connection.";
        return result;
    }
    // Without this the client library would use its local socket for "localhost" and ignore the
    // port.
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeoutSeconds);
    mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &timeoutSeconds);
    mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeoutSeconds);
    if (mysql_real_connect(mysql.get(), host.c_str(), user.empty() ? nullptr : user.c_str(),
                           password.empty() ? nullptr : password.c_str(), database.c_str(), port, nullptr,
                           0) == nullptr ||
        mysql_query(mysql.get(), kQueueState) != 0) {
        // The text is copied into the result while the handle that owns it is still open.
        result.error = mysql_error(mysql.get());
        return result;
    }
    std::unique_ptr<MYSQL_RES, ResultDeleter> rows(mysql_store_result(mysql.get()));
    MYSQL_ROW row = rows ? mysql_fetch_row(rows.get()) : nullptr;
    if (row == nullptr || row[0] == nullptr) {
        result.error = rows ? "The queue query returned no row." : mysql_error(mysql.get());
        return result;
    }
    result.reachable = true;
    result.rows = std::stoll(row[0]);
    // On an empty table COUNT(*) gives 0 but MIN gives NULL, so the row is still there and only
    // the age stays unset.
    if (row[1] != nullptr) {
        result.oldestAgeSeconds = std::stoll(row[1]);
    }
    return result;
}

}  // namespace

QueueProbe::QueueProbe() {
    try {
        std::tie(host_, port_) = SqlQuery::splitHost(ConfigReader::get("db.host"));
        database_ = ConfigReader::get("db.name");
        user_ = ConfigReader::get("db.user");
        password_ = ConfigReader::get("db.password");
    } catch (const std::exception& e) {
        // Kept instead of thrown, so construction succeeds and each later probe reports the
        // message.
        configurationError_ = e.what();
    }
}

QueueProbe::Result QueueProbe::probe(std::chrono::seconds timeout) const {
    Result failed;
    if (!configurationError_.empty()) {
        failed.error = configurationError_;
        return failed;
    }
    try {
        // A timeout of 0 becomes 1 second, and a negative one does too instead of wrapping to a
        // huge unsigned value.
        return query(host_, port_, database_, user_, password_,
                     static_cast<unsigned int>(std::max<long long>(timeout.count(), 1)));
    } catch (const std::exception& e) {
        failed.error = e.what();
        return failed;
    }
}

}  // namespace veltaro
