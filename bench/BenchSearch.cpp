// bench_search: one search load against one engine, printed as one JSON line.
//
//   bench_search --engine http|tuned|sql|lucene --queries FILE --clients C --seconds S [options]
//
// FILE holds one query per line: qll TAB srt TAB pg. Each client runs the mix in a loop
// (client i starts at line i * lines / C) until S seconds have passed, at least one whole
// pass over the mix in all. Latency is measured per request from the first byte sent to the
// last byte of the answer.
//
// Engines:
//   http    raw HTTP/1.0 to a running qvserver on 127.0.0.1:--port, one connection per request
//           like the front end: /search?qll=..&srt=..&dsp=10&cl=all&typ=0&lub=0&pg=..&ds=0&liu=..&tf=0.
//           The answer counts as complete when all its lines have arrived (the total and page
//           lines say how many hits follow); the server closes the connection 100 ms later,
//           which the client does not wait for.
//   tuned   MariaDB set up as an operator tuning it for this search would: one InnoDB table per
//           profile, search_PID, of its lessons and comments (item type, ids, title, the text
//           without tags, last modified, PRIVATE = 1 below root 2) with FULLTEXT (TITLE, BODY).
//           The user's roles read with a bound query, then one statement: per profile a
//           MATCH ... AGAINST (... IN BOOLEAN MODE) with PRIVATE = 0 for a role without
//           private-section access, UNION ALL when there are several, ORDER BY score or
//           LAST_MODIFIED DESC, LIMIT 10 OFFSET, SQL_CALC_FOUND_ROWS and SELECT FOUND_ROWS() for
//           the total on the same connection. No excerpts.
//   sql     MariaDB on the front end's tables: MATCH ... AGAINST (... IN BOOLEAN MODE) on the
//           lesson and comment tables as they are: the user's
//           roles read with a bound query as the server does, then one UNION of lessons and
//           comments of those profiles with the same access rule (private access: all, else
//           LOC LIKE '.1.%'), ordered by score or date, total by COUNT(*) OVER (), LIMIT 10.
//           Needs the FULLTEXT indexes; MariaDB has no highlighter, so no excerpts.
//   lucene  the server's own search (index/LessonSearch: both parses, access part, sort, page,
//           record lines and highlighted excerpts) without HTTP, with the roles given by
//           --access (PID:T or PID:F, comma-separated) instead of a database read.
//
// Options: --port P, --user ID (default 5001), --db-host H:P --db-user U --db-password W
// --db-name N, --index DIR, --access LIST.

#include "BenchDatabase.h"
#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "index/LessonSearch.h"
#include "protocol/UrlEncoder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Query1 {
    std::string text;
    std::string sort;
    int page = 1;
    std::string kind;  // one, two, prefix or title: the breakdown of the results
};

struct Options {
    std::string engine;
    std::string queries;
    int clients = 1;
    double seconds = 5;
    int port = 0;
    std::string user = "5001";
    veltaro::bench::BenchDatabase db;
    std::string index;
    std::vector<std::pair<std::string, bool>> access;
};

constexpr int kPageSize = 10;

// One client's engine: `run` performs one search and returns the number of hits in total.
struct Engine {
    virtual ~Engine() = default;
    virtual long run(const Query1& query) = 0;
};

// ---- http -----------------------------------------------------------------------------------

struct HttpEngine : Engine {
    const Options& options;
    explicit HttpEngine(const Options& o) : options(o) {}

    // Hits announced so far are known once the "total:" and "page:" lines are in.
    static bool complete(const std::string& body, long& total) {
        if (body.size() >= 5 && body.compare(body.size() - 5, 5, "EMPTY") == 0) {
            return false;  // a failed search: only the close tells the end
        }
        std::size_t lines = 0;
        for (std::size_t i = 0; (i = body.find("\r\n", i)) != std::string::npos; i += 2) {
            ++lines;
        }
        if (lines < 2) {
            return false;
        }
        std::size_t totalAt = body.find("total:");
        std::size_t pageAt = body.find("page:");
        if (totalAt == std::string::npos || pageAt == std::string::npos) {
            return false;
        }
        total = std::stol(body.substr(totalAt + 6));
        long page = std::stol(body.substr(pageAt + 5));
        long shown = std::max(0L, std::min<long>(kPageSize, total - (page - 1) * kPageSize));
        return lines >= static_cast<std::size_t>(2 + 2 * shown);
    }

    long run(const Query1& query) override {
        const std::string request = "GET /search?qll=" + veltaro::UrlEncoder::encode(query.text) +
                                    "&srt=" + query.sort +
                                    "&dsp=10&cl=all&typ=0&lub=0&pg=" + std::to_string(query.page) +
                                    "&ds=0&liu=" + options.user + "&tf=0 HTTP/1.0\r\n\r\n";
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            throw std::runtime_error("socket failed");
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(options.port));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            throw std::runtime_error("connect failed");
        }
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            ::close(fd);
            throw std::runtime_error("send failed");
        }
        std::string answer;
        char buffer[65536];
        long total = -1;
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(n));
            std::size_t bodyAt = answer.find("\r\n\r\n");
            if (bodyAt != std::string::npos && complete(answer.substr(bodyAt + 4), total)) {
                break;
            }
        }
        ::close(fd);
        if (total < 0) {
            throw std::runtime_error("incomplete or failed answer: " + answer.substr(0, 300));
        }
        return total;
    }
};

// ---- sql ------------------------------------------------------------------------------------

struct SqlEngine : Engine {
    const Options& options;
    veltaro::SqlQuery sql;
    explicit SqlEngine(const Options& o) : options(o) { o.db.connect(sql); }

    static std::string booleanText(const std::string& text) {
        std::istringstream words(text);
        std::string word;
        std::string out;
        while (words >> word) {
            out += (out.empty() ? "+" : " +") + word;
        }
        return out;
    }

    long run(const Query1& query) override {
        veltaro::ResultSet roles = sql.executeQuery(
            "SELECT profile_user_role.PROFILE_ID, roles.PRIVATE_SECTION_ACCESS FROM profile_user_role "
            "JOIN roles ON profile_user_role.ROLE_ID = roles.ID WHERE profile_user_role.USER_ID = ?",
            {options.user});
        const std::string against =
            "AGAINST (" + veltaro::SqlQuery::literal(booleanText(query.text)) + " IN BOOLEAN MODE)";
        std::string parts;
        while (roles.next()) {
            const std::string pid = veltaro::SqlQuery::requireId(roles.getText("PROFILE_ID"), "profile id");
            const bool all = roles.get("PRIVATE_SECTION_ACCESS").value_or("") == "T";
            const std::string lessonMatch = "MATCH(l.LABEL, l.LESSON_BODY) " + against;
            const std::string commentMatch = "MATCH(c.POSTED_COMMENT) " + against;
            const std::string where = all ? "" : " AND l.LOC LIKE '.1.%'";
            if (!parts.empty()) {
                parts += " UNION ALL ";
            }
            parts +=
                "SELECT 1 AS t, " + pid +
                " AS pid, l.ID AS id, NULL AS cid, l.LAST_UPDATE_BY AS lub, "
                "l.CREATED_ON AS created, l.LAST_UPDATE_ON AS modified, l.LOC AS loc, l.LABEL AS label, " +
                lessonMatch + " AS score FROM infobase_" + pid + " l WHERE l.ID >= 3 AND " + lessonMatch +
                where;
            parts += " UNION ALL SELECT 2, " + pid +
                     ", c.LESSON_ID, c.ID, c.POSTED_BY, c.POSTED_DATE_TIME, "
                     "c.MODIFIED_DATE_TIME, l.LOC, NULL, " +
                     commentMatch + " FROM comments_" + pid + " c JOIN infobase_" + pid +
                     " l ON l.ID = c.LESSON_ID WHERE " + commentMatch + where;
        }
        if (parts.empty()) {
            return 0;
        }
        const std::string order = query.sort == "1" ? "modified DESC" : "score DESC";
        veltaro::ResultSet rows = sql.executeQuery(
            "SELECT t, pid, id, cid, lub, created, modified, loc, label, COUNT(*) OVER () AS total FROM (" +
            parts + ") u ORDER BY " + order + " LIMIT " + std::to_string(kPageSize) + " OFFSET " +
            std::to_string((query.page - 1) * kPageSize));
        long total = 0;
        std::string lines;
        while (rows.next()) {
            total = std::stol(rows.getText("total"));
            lines += rows.get("label").value_or("") + rows.get("loc").value_or("");
        }
        if (rows.rowCount() == 0 && query.page > 1) {
            // The page is past the end: the total needs its own count.
            veltaro::ResultSet count = sql.executeQuery("SELECT COUNT(*) AS n FROM (" + parts + ") u");
            count.next();
            total = std::stol(count.getText("n"));
        }
        return total;
    }
};

// ---- tuned ----------------------------------------------------------------------------------

struct TunedEngine : Engine {
    const Options& options;
    veltaro::SqlQuery sql;
    explicit TunedEngine(const Options& o) : options(o) { o.db.connect(sql); }

    long run(const Query1& query) override {
        veltaro::ResultSet roles = sql.executeQuery(
            "SELECT profile_user_role.PROFILE_ID, roles.PRIVATE_SECTION_ACCESS FROM profile_user_role "
            "JOIN roles ON profile_user_role.ROLE_ID = roles.ID WHERE profile_user_role.USER_ID = ?",
            {options.user});
        const std::string match = "MATCH(TITLE, BODY) AGAINST (" +
                                  veltaro::SqlQuery::literal(SqlEngine::booleanText(query.text)) +
                                  " IN BOOLEAN MODE)";
        std::vector<std::string> parts;
        while (roles.next()) {
            const std::string pid = veltaro::SqlQuery::requireId(roles.getText("PROFILE_ID"), "profile id");
            const bool all = roles.get("PRIVATE_SECTION_ACCESS").value_or("") == "T";
            parts.push_back(std::string("SELECT ") + (parts.empty() ? "SQL_CALC_FOUND_ROWS " : "") +
                            "ITEM_TYPE, PROFILE_ID, ITEM_ID, COMMENT_ID, TITLE, LAST_MODIFIED, " + match +
                            " AS score FROM search_" + pid + " WHERE " + match +
                            (all ? "" : " AND PRIVATE = 0"));
        }
        if (parts.empty()) {
            return 0;
        }
        std::string statement;
        if (parts.size() == 1) {
            statement = parts.front();
        } else {
            for (const std::string& part : parts) {
                statement += (statement.empty() ? "(" : " UNION ALL (") + part + ")";
            }
        }
        statement += std::string(" ORDER BY ") + (query.sort == "1" ? "LAST_MODIFIED DESC" : "score DESC") +
                     " LIMIT " + std::to_string(kPageSize) + " OFFSET " +
                     std::to_string((query.page - 1) * kPageSize);
        veltaro::ResultSet rows = sql.executeQuery(statement);
        std::string lines;
        while (rows.next()) {
            lines += rows.get("TITLE").value_or("") + rows.getText("ITEM_ID");
        }
        veltaro::ResultSet found = sql.executeQuery("SELECT FOUND_ROWS() AS n");
        found.next();
        return std::stol(found.getText("n"));
    }
};

// ---- lucene ---------------------------------------------------------------------------------

struct LuceneEngine : Engine {
    const Options& options;
    std::vector<veltaro::LessonSearch::ProfileAccess> access;
    explicit LuceneEngine(const Options& o) : options(o) {
        for (const auto& [pid, all] : o.access) {
            access.push_back({pid, all});
        }
    }

    long run(const Query1& query) override {
        veltaro::LessonSearch::Page page;
        page.number = query.page;
        page.size = kPageSize;
        page.newestFirst = query.sort == "1";
        veltaro::LessonSearch search({query.text, {}, page});
        std::ostringstream body;
        return static_cast<long>(search.write(body, access));
    }
};

// ---------------------------------------------------------------------------------------------

std::vector<Query1> readQueries(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::vector<Query1> queries;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Query1 query;
        std::string page;
        if (std::getline(fields, query.text, '\t') && std::getline(fields, query.sort, '\t') &&
            std::getline(fields, page, '\t')) {
            query.page = std::stoi(page);
            std::getline(fields, query.kind);
            queries.push_back(query);
        }
    }
    if (queries.empty()) {
        throw std::runtime_error("no queries in " + path);
    }
    return queries;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--engine")
            options.engine = value;
        else if (key == "--queries")
            options.queries = value;
        else if (key == "--clients")
            options.clients = std::stoi(value);
        else if (key == "--seconds")
            options.seconds = std::stod(value);
        else if (key == "--port")
            options.port = std::stoi(value);
        else if (key == "--user")
            options.user = value;
        else if (options.db.take(key, value))
            continue;
        else if (key == "--index")
            options.index = value;
        else if (key == "--access") {
            std::istringstream list(value);
            std::string item;
            while (std::getline(list, item, ',')) {
                std::size_t colon = item.find(':');
                options.access.emplace_back(item.substr(0, colon),
                                            colon != std::string::npos && item.substr(colon + 1) == "T");
            }
        } else {
            throw std::runtime_error("unknown option " + key);
        }
    }
    if (options.engine.empty() || options.queries.empty()) {
        throw std::runtime_error(
            "usage: bench_search --engine http|tuned|sql|lucene --queries FILE [options]");
    }
    return options;
}

std::unique_ptr<Engine> makeEngine(const Options& options) {
    if (options.engine == "http")
        return std::make_unique<HttpEngine>(options);
    if (options.engine == "tuned")
        return std::make_unique<TunedEngine>(options);
    if (options.engine == "sql")
        return std::make_unique<SqlEngine>(options);
    if (options.engine == "lucene")
        return std::make_unique<LuceneEngine>(options);
    throw std::runtime_error("unknown engine " + options.engine);
}

double percentile(std::vector<double>& sorted, double p) {
    if (sorted.empty()) {
        return 0;
    }
    std::size_t at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

int run(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    const std::vector<Query1> queries = readQueries(options.queries);
    if (options.engine == "lucene") {
        veltaro::ConfigReader::put("directory.search_index", options.index);
        veltaro::IndexBuilder::setup();
    }
    // Engines are made before the clock starts: connections and searchers stay open.
    std::vector<std::unique_ptr<Engine>> engines;
    for (int c = 0; c < options.clients; ++c) {
        engines.push_back(makeEngine(options));
    }
    // One untimed pass warms caches (page cache, MariaDB buffer pool, the searcher's norms).
    for (const Query1& query : queries) {
        try {
            engines[0]->run(query);
        } catch (const std::exception&) {
        }
    }
    std::mutex mutex;
    std::vector<double> latencies;
    std::map<std::string, std::vector<double>> byClass;
    std::atomic<long> errors{0};
    std::atomic<long> done{0};
    std::atomic<long long> hitSum{0};
    std::string firstError;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration<double>(options.seconds);
    const long minimum = static_cast<long>(queries.size());
    std::vector<std::thread> threads;
    for (int c = 0; c < options.clients; ++c) {
        threads.emplace_back([&, c] {
            std::vector<double> mine;
            std::map<std::string, std::vector<double>> mineByClass;
            std::size_t next =
                static_cast<std::size_t>(c) * queries.size() / static_cast<std::size_t>(options.clients);
            while (Clock::now() < deadline || done.load() < minimum) {
                const Query1& query = queries[next++ % queries.size()];
                const auto begin = Clock::now();
                try {
                    hitSum += engines[static_cast<std::size_t>(c)]->run(query);
                    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
                    mine.push_back(ms);
                    mineByClass[query.kind + (query.sort == "1" ? "/date" : "/score")].push_back(ms);
                } catch (const std::exception& error) {
                    if (errors++ == 0) {
                        std::lock_guard<std::mutex> lock(mutex);
                        firstError = error.what();
                    }
                }
                ++done;
            }
            std::lock_guard<std::mutex> lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
            for (auto& [name, values] : mineByClass) {
                byClass[name].insert(byClass[name].end(), values.begin(), values.end());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    const double ok = static_cast<double>(latencies.size());
    std::string escaped;
    for (char ch : firstError.substr(0, 200)) {
        if (ch == '"' || ch == '\\')
            escaped += '\\';
        escaped += (ch == '\n' || ch == '\r' || ch == '\t') ? ' ' : ch;
    }
    // p50 per kind of query and sort, for the breakdown table.
    std::string classes;
    for (auto& [name, values] : byClass) {
        std::sort(values.begin(), values.end());
        char item[160];
        std::snprintf(item, sizeof item, "%s\"%s\": %.3f", classes.empty() ? "" : ", ", name.c_str(),
                      percentile(values, 0.50));
        classes += item;
    }
    std::printf(
        "{\"engine\": \"%s\", \"clients\": %d, \"requests\": %ld, \"errors\": %ld, \"seconds\": %.3f, "
        "\"throughput\": %.2f, \"p50_ms\": %.3f, \"p99_ms\": %.3f, \"mean_ms\": %.3f, \"mean_total\": %.1f, "
        "\"first_error\": \"%s\", \"classes\": {%s}}\n",
        options.engine.c_str(), options.clients, done.load(), errors.load(), seconds, ok / seconds,
        percentile(latencies, 0.50), percentile(latencies, 0.99),
        ok > 0 ? [&] { double s = 0; for (double l : latencies) s += l; return s / ok; }() : 0.0,
        ok > 0 ? static_cast<double>(hitSum.load()) / ok : 0.0, escaped.c_str(), classes.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "bench_search: " << error.what() << "\n";
        return 1;
    }
}
