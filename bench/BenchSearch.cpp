// bench_search: one search load against one engine, printed as one JSON line.
//
//   bench_search --engine http|sql|lucene --queries FILE --clients C --seconds S [options]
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
//   sql     the same search as MATCH ... AGAINST (... IN BOOLEAN MODE) on MariaDB: the user's
//           roles read with a bound query as the server does, then one UNION of lessons and
//           comments of those profiles with the same access rule (private access: all, else
//           LOC LIKE '.1.%'), ordered by score or date, total by COUNT(*) OVER (), LIMIT 10.
//           Needs the FULLTEXT indexes; MariaDB has no highlighter, so no excerpts.
//   lucene  the server's own query (both parses, access part, sort, page, highlighted
//           excerpts) on an IndexSearcher per client opened once and kept open; the roles
//           given by --access (PID:T or PID:F, comma-separated) instead of a database read.
//
// Options: --port P, --user ID (default 5001), --db-host H:P --db-user U --db-password W
// --db-name N, --index DIR, --access LIST.

#include "BenchDatabase.h"
#include "base/ConfigReader.h"
#include "base/WideText.h"
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "index/LessonSchema.h"
#include "index/LuceneCall.h"
#include "index/VeltaroAnalyzer.h"

#include <CLucene.h>
#include <CLucene/highlighter/Highlighter.h>
#include <CLucene/highlighter/QueryScorer.h>
#include <CLucene/highlighter/SimpleHTMLFormatter.h>
#include <CLucene/search/ConstantScoreQuery.h>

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
using namespace lucene::search;
using lucene::index::Term;
using lucene::queryParser::QueryParser;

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

std::string urlEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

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
        const std::string request = "GET /search?qll=" + urlEncode(query.text) + "&srt=" + query.sort +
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

// ---- lucene ---------------------------------------------------------------------------------

class TermRef {
  public:
    TermRef(const char* field, const std::string& text)
        : term_(_CLNEW Term(veltaro::WideText::fromUtf8(field).c_str(),
                            veltaro::WideText::fromUtf8(text).c_str())) {}
    ~TermRef() { _CLDECDELETE(term_); }
    TermRef(const TermRef&) = delete;
    TermRef& operator=(const TermRef&) = delete;
    Term* get() const { return term_; }

  private:
    Term* term_;
};

struct FreeText {
    void operator()(TCHAR* text) const { _CLDELETE_LCARRAY(text); }
};

struct LuceneEngine : Engine {
    const Options& options;
    veltaro::IndexSearcherHandle searcher;
    explicit LuceneEngine(const Options& o) : options(o), searcher(veltaro::IndexBuilder::openSearcher()) {}

    static std::unique_ptr<lucene::search::Query> parse(const std::wstring& text, const TCHAR* field) {
        veltaro::VeltaroAnalyzer analyzer;
        QueryParser parser(field, &analyzer);
        parser.setDefaultOperator(QueryParser::AND_OPERATOR);
        lucene::search::Query* query = parser.parse(text.c_str());
        return std::unique_ptr<lucene::search::Query>(query ? query : _CLNEW BooleanQuery());
    }

    static void own(BooleanQuery& query, lucene::search::Query* clause, BooleanClause::Occur occur) {
        query.add(clause, true, occur);
    }

    static std::string stored(lucene::document::Document& document, const char* field) {
        const TCHAR* value = document.get(veltaro::WideText::fromUtf8(field).c_str());
        return value == nullptr ? std::string("null") : veltaro::WideText::toUtf8(value);
    }

    long search(const Query1& query) {
        std::wstring text = veltaro::WideText::fromUtf8(query.text);
        std::unique_ptr<lucene::search::Query> contents = parse(text, _T("contents"));
        BooleanQuery main;
        auto* textPart = _CLNEW BooleanQuery();
        textPart->add(contents.get(), false, BooleanClause::SHOULD);
        own(*textPart, parse(text, _T("body_label")).release(), BooleanClause::SHOULD);
        own(main, textPart, BooleanClause::MUST);
        auto* access = _CLNEW BooleanQuery();
        for (const auto& [pid, all] : options.access) {
            TermRef profile(veltaro::LessonSchema::kProfileId, pid);
            if (all) {
                own(*access, _CLNEW TermQuery(profile.get()), BooleanClause::SHOULD);
                continue;
            }
            auto* publicPart = _CLNEW BooleanQuery();
            own(*publicPart, _CLNEW TermQuery(profile.get()), BooleanClause::MUST);
            // Below root 1 as the server asks for it: a constant-score range over the locations
            // from ".1." up to ".1/", not a wildcard (one clause per location, past 1024 a failure).
            own(*publicPart,
                _CLNEW ConstantScoreRangeQuery(_T("node_location"), _T(".1."), _T(".1/"), true, false),
                BooleanClause::MUST);
            own(*access, publicPart, BooleanClause::SHOULD);
        }
        own(main, access, BooleanClause::MUST);
        std::unique_ptr<Sort> sort;
        if (query.sort == "1") {
            SortField* fields[] = {_CLNEW SortField(_T("last_modified"), SortField::STRING, true),
                                   _CLNEW SortField(nullptr, SortField::DOC, false), nullptr};
            sort = std::make_unique<Sort>(fields);
        }
        std::unique_ptr<Hits> hits(sort ? searcher.searcher().search(&main, sort.get())
                                        : searcher.searcher().search(&main));
        const long total = static_cast<long>(hits->length());
        const long first = static_cast<long>(query.page - 1) * kPageSize;
        const long end = std::min<long>(static_cast<long>(query.page) * kPageSize, total);
        if (first >= end) {
            return total;
        }
        lucene::search::Query* rewritten = contents->rewrite(&searcher.reader());
        std::unique_ptr<lucene::search::Query> ownedRewritten(rewritten == contents.get() ? nullptr
                                                                                          : rewritten);
        std::string out;
        for (long position = first; position < end; ++position) {
            lucene::document::Document& document = hits->doc(static_cast<int32_t>(position));
            for (const char* field :
                 {veltaro::LessonSchema::kItemType, veltaro::LessonSchema::kProfileId,
                  veltaro::LessonSchema::kItemId, veltaro::LessonSchema::kLastModified,
                  veltaro::LessonSchema::kNodeLocation, veltaro::LessonSchema::kBodyLabel}) {
                out += stored(document, field) + "#";
            }
            const TCHAR* body = document.get(_T("contents"));
            if (body == nullptr) {
                continue;
            }
            lucene::search::highlight::SimpleHTMLFormatter formatter(_T("[{_yElLoW_}]"), _T("[{/_yElLoW_}]"));
            lucene::search::highlight::QueryScorer scorer(rewritten);
            lucene::search::highlight::Highlighter highlighter(&formatter, &scorer);
            veltaro::VeltaroAnalyzer analyzer;
            lucene::util::StringReader reader(body);
            std::unique_ptr<lucene::analysis::TokenStream> tokens(
                analyzer.tokenStream(_T("contents"), &reader));
            std::unique_ptr<TCHAR, FreeText> fragments(
                highlighter.getBestFragments(tokens.get(), body, 4, _T("...")));
            if (fragments) {
                out += veltaro::WideText::toUtf8(fragments.get());
            }
        }
        return total;
    }

    long run(const Query1& query) override {
        return veltaro::LuceneCall::run([&] { return search(query); });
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
        throw std::runtime_error("usage: bench_search --engine http|sql|lucene --queries FILE [options]");
    }
    return options;
}

std::unique_ptr<Engine> makeEngine(const Options& options) {
    if (options.engine == "http")
        return std::make_unique<HttpEngine>(options);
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
