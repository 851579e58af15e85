#include "db/QueueProbe.h"

#include "base/ConfigReader.h"
#include "db/SqlQuery.h"

#include <mysql.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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
    std::unique_ptr<MYSQL, ConnectionDeleter> mysql(mysql_init(nullptr));
    if (!mysql) {
        result.error = "Could not initialise a MySQL connection.";
        return result;
    }
    unsigned int protocol = MYSQL_PROTOCOL_TCP;
    mysql_options(mysql.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_options(mysql.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeoutSeconds);
    mysql_options(mysql.get(), MYSQL_OPT_READ_TIMEOUT, &timeoutSeconds);
    mysql_options(mysql.get(), MYSQL_OPT_WRITE_TIMEOUT, &timeoutSeconds);
    if (mysql_real_connect(mysql.get(), host.c_str(), user.empty() ? nullptr : user.c_str(),
                           password.empty() ? nullptr : password.c_str(), database.c_str(), port, nullptr,
                           0) == nullptr ||
        mysql_query(mysql.get(), kQueueState) != 0) {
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
    if (row[1] != nullptr) {
        result.oldestAgeSeconds = std::stoll(row[1]);
    }
    return result;
}

}  // namespace

QueueProbe::Result QueueProbe::probe(std::chrono::milliseconds budget) {
    Result failed;
    std::string host;
    unsigned int port = 0;
    std::string database;
    std::string user;
    std::string password;
    try {
        std::tie(host, port) = SqlQuery::splitHost(ConfigReader::get("db.host"));
        database = ConfigReader::get("db.name");
        user = ConfigReader::get("db.user");
        password = ConfigReader::get("db.password");
    } catch (const std::exception& e) {
        failed.error = e.what();
        return failed;
    }
    // The client library counts its time-outs in whole seconds and may take a few of them
    // (a connect is retried per address); the answer must not wait for that. The probe runs
    // on a thread of its own, which finishes on its own when the answer has gone without it.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, host, port, database, user, password] {
            Result result = query(host, port, database, user, password, 1);
            std::lock_guard<std::mutex> guard(shared->mutex);
            shared->result = std::move(result);
            shared->done.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        failed.error = e.what();
        return failed;
    }
    std::unique_lock<std::mutex> guard(shared->mutex);
    if (!shared->done.wait_for(guard, budget, [&] { return shared->result.has_value(); })) {
        failed.error = "No answer within " + std::to_string(budget.count()) + " ms.";
        return failed;
    }
    return *shared->result;
}

}  // namespace veltaro
