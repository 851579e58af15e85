// bench_index: the in-process and MariaDB halves of the indexing and update measures, each
// printed as one JSON line.
//
//   bench_index bulk --profile P --index DIR [db options]
//       Every lesson below the roots and every comment of profile P read from the database
//       (in blocks of 2000 lesson ids), made into the server's index documents (ItemDocuments,
//       as the server makes them; location from LOC as the server wrote it, categories
//       from the label table) and added through ONE writer with the server's writer settings
//       into a new index in DIR, optimized once at the end. Reports the time of the whole load,
//       the part spent in the writer, and the process's peak memory (VmHWM).
//   bench_index sql-updates --profile P --count K [--form tables|tuned] [db options]
//       K single-row UPDATEs of lesson bodies (autocommit) on the FULLTEXT-indexed table: the
//       front end's lesson table (tables, the default) or the tuned search table search_P (a new
//       FTS_DOC_ID with each change, as InnoDB requires of a table that declares it).
//   bench_index store-updates --profile P --count K --index DIR [db options]
//       K lesson updates through the index store as the server makes them (delete the old
//       document, read the row, add the new one, each with a writer of its own), without the
//       queue and its pause.
//
// db options: --db-host H:P --db-user U --db-password W --db-name N

#include "BenchDatabase.h"
#include "base/ConfigReader.h"
#include "db/SqlQuery.h"
#include "index/IndexBuilder.h"
#include "index/IndexWriterHandle.h"
#include "index/ItemDocuments.h"
#include "index/LessonDocument.h"
#include "index/LessonSchema.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using veltaro::LessonDocument;
using veltaro::LessonSchema;
using veltaro::SqlQuery;

struct Options {
    std::string mode;
    std::string profile;
    std::string index;
    int count = 20;
    std::string form = "tables";
    veltaro::bench::BenchDatabase db;
};

long peakKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

const char* kLessonColumns =
    "l.ID, l.CREATED_BY, l.LAST_UPDATE_BY, l.LABEL, l.LESSON_BODY, l.LOC, "
    "DATE_FORMAT(l.CREATED_ON, '%Y%m%d%H%i%S') AS CREATED, DATE_FORMAT(l.LAST_UPDATE_ON, '%Y%m%d%H%i%S') AS "
    "UPDATED, "
    "(SELECT GROUP_CONCAT(b.LABEL_ID ORDER BY b.LABEL_ID SEPARATOR ' ') FROM infobase_labels_";

std::string lessonQuery(const std::string& pid, const std::string& where) {
    return std::string("SELECT ") + kLessonColumns + pid +
           " b WHERE b.LESSON_ID = l.ID) AS CATS FROM infobase_" + pid + " l WHERE " + where +
           " ORDER BY l.ID";
}

// The lesson's document as the server makes it (ItemDocuments), from a row of lessonQuery.
LessonDocument lessonDocument(const std::string& pid, veltaro::ResultSet& row) {
    veltaro::ItemDocuments::Lesson lesson;
    lesson.profileId = pid;
    lesson.lessonId = row.getText("ID");
    lesson.createdBy = row.getText("CREATED_BY");
    lesson.lastUpdateBy = row.getText("LAST_UPDATE_BY");
    lesson.label = row.getText("LABEL");
    lesson.body = row.get("LESSON_BODY");
    lesson.createdOn = row.getText("CREATED");
    lesson.lastModified = row.getText("UPDATED");
    lesson.location = row.get("LOC").value_or("");
    lesson.categoryIds = row.get("CATS").value_or("0");
    return veltaro::ItemDocuments::lesson(lesson);
}

int bulk(const Options& options, SqlQuery& sql) {
    const std::string& pid = SqlQuery::requireId(options.profile, "profile");
    veltaro::ConfigReader::put("directory.search_index", options.index);
    veltaro::IndexBuilder::setup();
    const auto start = Clock::now();
    double writing = 0;
    long lessons = 0;
    long comments = 0;
    veltaro::IndexWriterHandle writer(veltaro::IndexBuilder::directory(), true);
    veltaro::ResultSet range = sql.executeQuery("SELECT MAX(ID) AS top FROM infobase_" + pid);
    range.next();
    const long top = std::stol(range.get("top").value_or("0"));
    constexpr long kBlock = 2000;
    for (long from = 3; from <= top; from += kBlock) {
        const std::string where =
            "l.ID >= " + std::to_string(from) + " AND l.ID < " + std::to_string(from + kBlock);
        veltaro::ResultSet rows = sql.executeQuery(lessonQuery(pid, where));
        while (rows.next()) {
            LessonDocument document = lessonDocument(pid, rows);
            const auto begin = Clock::now();
            writer.addDocument(document.getDocument());
            writing += since(begin);
            ++lessons;
        }
        veltaro::ResultSet notes = sql.executeQuery(
            "SELECT c.ID, c.LESSON_ID, c.POSTED_BY, c.POSTED_COMMENT, "
            "DATE_FORMAT(c.POSTED_DATE_TIME, '%Y%m%d%H%i%S') AS POSTED, "
            "DATE_FORMAT(c.MODIFIED_DATE_TIME, '%Y%m%d%H%i%S') AS MODIFIED, l.LOC, "
            "(SELECT GROUP_CONCAT(b.LABEL_ID ORDER BY b.LABEL_ID SEPARATOR ' ') FROM infobase_labels_" +
            pid + " b WHERE b.LESSON_ID = l.ID) AS CATS FROM comments_" + pid + " c JOIN infobase_" + pid +
            " l ON l.ID = c.LESSON_ID WHERE " + where + " ORDER BY c.LESSON_ID");
        while (notes.next()) {
            veltaro::ItemDocuments::Comment comment;
            comment.profileId = pid;
            comment.lessonId = notes.getText("LESSON_ID");
            comment.commentId = notes.getText("ID");
            comment.postedBy = notes.getText("POSTED_BY");
            comment.text = notes.get("POSTED_COMMENT");
            comment.postedOn = notes.getText("POSTED");
            comment.modifiedOn = notes.getText("MODIFIED");
            comment.location = notes.get("LOC").value_or("");
            comment.categoryIds = notes.get("CATS").value_or("0");
            LessonDocument document = veltaro::ItemDocuments::comment(comment);
            const auto begin = Clock::now();
            writer.addDocument(document.getDocument());
            writing += since(begin);
            ++comments;
        }
    }
    const auto begin = Clock::now();
    writer.optimize();
    writer.close();
    writing += since(begin);
    const double seconds = since(start);
    std::printf(
        "{\"mode\": \"bulk\", \"lessons\": %ld, \"comments\": %ld, \"seconds\": %.3f, \"writer_seconds\": "
        "%.3f, "
        "\"lessons_per_s\": %.1f, \"docs_per_s\": %.1f, \"vmhwm_kb\": %ld}\n",
        lessons, comments, seconds, writing, lessons / seconds, (lessons + comments) / seconds,
        peakKilobytes());
    return 0;
}

std::vector<std::string> someLessons(SqlQuery& sql, const std::string& pid, int count) {
    veltaro::ResultSet rows =
        sql.executeQuery("SELECT ID FROM infobase_" + pid + " WHERE ID >= 100 ORDER BY ID");
    std::vector<std::string> ids;
    while (rows.next()) {
        ids.push_back(rows.getText("ID"));
    }
    if (ids.empty()) {
        throw std::runtime_error("no lessons in profile " + pid);
    }
    std::mt19937 random(7);
    std::vector<std::string> picked;
    for (int i = 0; i < count; ++i) {
        picked.push_back(ids[random() % ids.size()]);
    }
    return picked;
}

int sqlUpdates(const Options& options, SqlQuery& sql) {
    const std::string& pid = SqlQuery::requireId(options.profile, "profile");
    const std::vector<std::string> ids = someLessons(sql, pid, options.count);
    // The tuned table declares InnoDB's full-text document id itself, so a change of an indexed
    // column must give the row a new, larger one.
    unsigned long long nextDocId = 0;
    if (options.form == "tuned") {
        veltaro::ResultSet top = sql.executeQuery("SELECT MAX(FTS_DOC_ID) AS top FROM search_" + pid);
        top.next();
        nextDocId = std::stoull(top.get("top").value_or("0")) + 1;
    }
    const auto start = Clock::now();
    for (const std::string& id : ids) {
        if (options.form == "tuned") {
            sql.execute("UPDATE search_" + pid +
                        " SET BODY = CONCAT(BODY, ' '), LAST_MODIFIED = NOW(), FTS_DOC_ID = " +
                        std::to_string(nextDocId++) + " WHERE ITEM_TYPE = 1 AND ITEM_ID = " + id +
                        " AND COMMENT_ID = 0");
        } else {
            sql.execute(
                "UPDATE infobase_" + pid +
                " SET LESSON_BODY = CONCAT(LESSON_BODY, ' '), LAST_UPDATE_ON = NOW() WHERE ID = " + id);
        }
    }
    const double seconds = since(start);
    std::printf(
        "{\"mode\": \"sql-updates\", \"form\": \"%s\", \"updates\": %d, \"seconds\": %.3f, "
        "\"updates_per_s\": %.1f}\n",
        options.form.c_str(), options.count, seconds, options.count / seconds);
    return 0;
}

int storeUpdates(const Options& options, SqlQuery& sql) {
    const std::string& pid = SqlQuery::requireId(options.profile, "profile");
    veltaro::ConfigReader::put("directory.search_index", options.index);
    veltaro::IndexBuilder::setup();
    const std::vector<std::string> ids = someLessons(sql, pid, options.count);
    const auto start = Clock::now();
    for (const std::string& id : ids) {
        veltaro::IndexBuilder::deleteDocuments(
            {{LessonSchema::kProfileId, pid}, {LessonSchema::kItemId, id}, {LessonSchema::kItemType, "1"}});
        veltaro::ResultSet rows = sql.executeQuery(lessonQuery(pid, "l.ID = " + id));
        if (rows.next()) {
            LessonDocument document = lessonDocument(pid, rows);
            veltaro::IndexBuilder::addDocument(document);
        }
    }
    const double seconds = since(start);
    std::printf(
        "{\"mode\": \"store-updates\", \"updates\": %d, \"seconds\": %.3f, \"updates_per_s\": %.1f}\n",
        options.count, seconds, options.count / seconds);
    return 0;
}

int run(int argc, char** argv) {
    if (argc < 2) {
        throw std::runtime_error("usage: bench_index bulk|sql-updates|store-updates --profile P [options]");
    }
    Options options;
    options.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--profile")
            options.profile = value;
        else if (key == "--index")
            options.index = value;
        else if (key == "--count")
            options.count = std::stoi(value);
        else if (key == "--form" && (value == "tables" || value == "tuned"))
            options.form = value;
        else if (options.db.take(key, value))
            continue;
        else
            throw std::runtime_error("unknown option " + key);
    }
    SqlQuery sql;
    options.db.connect(sql);
    if (options.mode == "bulk")
        return bulk(options, sql);
    if (options.mode == "sql-updates")
        return sqlUpdates(options, sql);
    if (options.mode == "store-updates")
        return storeUpdates(options, sql);
    throw std::runtime_error("unknown mode " + options.mode);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << "bench_index: " << error.what() << "\n";
        return 1;
    }
}
