/*
 * Turns one health snapshot and one copy of the process counters into the text of a scrape. `body`
 * writes family after family into a local `Exposition`, each header directly before its samples,
 * with `label` escaping label values and `number` printing fractions. Values that are unknown are
 * mostly left out together with their header instead of being printed as 0, so a reader can tell
 * "none" from "not known". The replication families come ready-made from `ReplicationReport` and
 * are appended last.
 */
#include "server/MetricsReport.h"

#include "base/Metrics.h"
#include "events/RebuildProgress.h"
#include "index/IndexStatistics.h"
#include "protocol/RequestRoutes.h"
#include "server/ReplicationReport.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace veltaro {

namespace {

// A label value: backslash, double quote and line feed escaped.
std::string label(const std::string& value) {
    // Works in one pass, so a backslash added here is not escaped a second time: a"b becomes a\"b.
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Nine significant digits without trailing zeros: 0.25 stays 0.25, and 1234567890 becomes
// 1.23456789e+09, which the format accepts. The longest result is far below 64 characters. The
// decimal sign follows the process's C locale, which must be one that uses a point.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Collects the text in call order and checks nothing. The caller must call `family` once per
// metric name and then add that name's samples together, because the format wants the lines of a
// metric in one group.
class Exposition {
  public:
    // `help` is written as it stands, so it must hold no line feed or backslash.
    void family(const char* name, const char* type, const char* help) {
        out_ << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
    }
    // `labels` arrives joined and already escaped. Name x, labels le="0.5" and value 3 give
    // x{le="0.5"} 3, and empty labels drop the braces. No timestamp is written, so the scraper
    // uses its own time.
    void sample(const std::string& name, const std::string& labels, const std::string& value) {
        out_ << name;
        if (!labels.empty()) {
            out_ << "{" << labels << "}";
        }
        out_ << " " << value << "\n";
    }
    std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
};

// Resident and virtual size from /proc/self/statm; false when it cannot be read.
bool memory(unsigned long long& resident, unsigned long long& virtualSize) {
    // The first two fields are the total and the resident size, in that order and in pages. If the
    // file cannot be opened the extraction fails as well, and both out parameters keep their
    // values.
    std::ifstream statm("/proc/self/statm");
    unsigned long long pages = 0;
    unsigned long long residentPages = 0;
    if (!(statm >> pages >> residentPages)) {
        return false;
    }
    // Pages become bytes with the page size of the running system: at 4096 bytes, 300 resident
    // pages are 1228800.
    const unsigned long long page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    resident = residentPages * page;
    virtualSize = pages * page;
    return true;
}

}  // namespace

std::string MetricsReport::body(const HealthState::Snapshot& state) {
    // The counters below are read from this copy; what is counted while the text is built shows up
    // in a later scrape.
    const Metrics::Snapshot metrics = Metrics::snapshot();
    Exposition out;

    out.family("veltaro_requests_total", "counter",
               "Requests read, by command path (other paths as \"other\").");
    // Every label of the route table, also those not counted yet.
    std::map<std::string, std::uint64_t> requests = metrics.requests;
    for (const std::string& name : RequestRoutes::labels()) {
        // `emplace` leaves an existing entry alone: a path counted 7 times keeps its 7, and only a
        // missing one starts at 0. With the series present from the start, its first increase is
        // visible as one.
        requests.emplace(name, 0);
    }
    for (const auto& [path, count] : requests) {
        out.sample("veltaro_requests_total", "path=\"" + label(path) + "\"", std::to_string(count));
    }

    out.family("veltaro_search_duration_seconds", "histogram", "Time to answer /search.");
    // The format wants each bucket to include all smaller ones, while the stored buckets count
    // separately: 3, 2, 1 are printed as 3, 5, 6.
    std::uint64_t cumulative = 0;
    const auto& bounds = Metrics::latencyBounds();
    for (std::size_t i = 0; i < bounds.size(); ++i) {
        cumulative += metrics.latencyBuckets[i];
        out.sample("veltaro_search_duration_seconds_bucket", "le=\"" + number(bounds[i]) + "\"",
                   std::to_string(cumulative));
    }
    // The +Inf bucket and the _count sample must be equal, so both print the same field. Searches
    // slower than the last bound show only as the difference between this line and the bucket
    // before it.
    out.sample("veltaro_search_duration_seconds_bucket", "le=\"+Inf\"", std::to_string(metrics.searches));
    out.sample("veltaro_search_duration_seconds_sum", "", number(metrics.latencySum));
    out.sample("veltaro_search_duration_seconds_count", "", std::to_string(metrics.searches));

    out.family("veltaro_search_empty_total", "counter", "Searches that answered EMPTY.");
    out.sample("veltaro_search_empty_total", "", std::to_string(metrics.emptySearches));

    out.family("veltaro_events_total", "counter", "Queue events taken, by type and outcome.");
    // Unlike the request paths, event types are not filled in with zeros: a type appears once the
    // map has an entry for it, then with both outcomes, even if one is 0.
    for (const auto& [type, count] : metrics.events) {
        out.sample("veltaro_events_total", "type=\"" + label(type) + "\",outcome=\"handled\"",
                   std::to_string(count.handled));
        out.sample("veltaro_events_total", "type=\"" + label(type) + "\",outcome=\"failed\"",
                   std::to_string(count.failed));
    }

    const QueueProbe::Result& queue = state.database;
    out.family("veltaro_database_up", "gauge",
               "1 when the database answered its last probe within its budget.");
    out.sample("veltaro_database_up", "", queue.reachable ? "1" : "0");
    out.family("veltaro_database_probe_age_seconds", "gauge",
               "Age of the database probe that veltaro_database_up and the queue samples show.");
    // Dividing by 1000.0 and not by 1000 keeps the fraction: a count of 1500 gives 1.5 seconds.
    out.sample("veltaro_database_probe_age_seconds", "", number(state.databaseAge.count() / 1000.0));
    // A 0 printed here for an unreachable database would read as an empty queue.
    if (queue.reachable) {
        out.family("veltaro_queue_rows", "gauge", "Rows in process_events_queue.");
        out.sample("veltaro_queue_rows", "", std::to_string(queue.rows));
        out.family("veltaro_queue_oldest_age_seconds", "gauge",
                   "Age of the oldest queued row (0 when empty).");
        out.sample("veltaro_queue_oldest_age_seconds", "",
                   std::to_string(queue.oldestAgeSeconds.value_or(0)));
    }

    if (state.index) {
        const IndexStatistics::Snapshot& index = *state.index;
        out.family("veltaro_index_documents", "gauge", "Documents in the search index.");
        out.sample("veltaro_index_documents", "", std::to_string(index.documents));
        out.family("veltaro_index_segments", "gauge", "Segments of the index's last commit.");
        out.sample("veltaro_index_segments", "", std::to_string(index.segments));
        out.family("veltaro_index_size_bytes", "gauge", "Size of the index directory's files.");
        out.sample("veltaro_index_size_bytes", "", std::to_string(index.sizeBytes));
    }
    // An index that could not be read has no samples: an absent series is what a scraper
    // alerts on.
    out.family(
        "veltaro_index_writable", "gauge",
        "0 while the index cannot be written (disk full, read-only or failing) and an event waits for it.");
    // The flag is inverted for the gauge. It comes from the counters and not from `state.index`,
    // so it is printed even when the index statistics are absent.
    out.sample("veltaro_index_writable", "", metrics.indexUnwritable ? "0" : "1");

    const RebuildProgress::Snapshot rebuild = RebuildProgress::current().snapshot();
    out.family("veltaro_rebuild_running", "gauge", "1 while a whole-profile or whole-index rebuild runs.");
    out.sample("veltaro_rebuild_running", "", rebuild.running ? "1" : "0");
    // The test is on `what`, not on `running`, so the figures of a finished rebuild can still be
    // shown. With `what` empty, only the running gauge is written.
    if (!rebuild.what.empty()) {
        struct Count {
            const char* series;
            std::uint64_t value;
            const char* help;
        };
        // A new row here is enough for another whole-number gauge; the loop below writes its
        // header and its sample.
        const Count counts[] = {
            {"veltaro_rebuild_lessons_done", rebuild.lessonsDone,
             "Lessons the running or last rebuild has done."},
            {"veltaro_rebuild_lessons_total", rebuild.lessonsTotal,
             "Lessons the running or last rebuild counted."},
            {"veltaro_rebuild_comments_done", rebuild.commentsDone,
             "Comments the running or last rebuild has done."},
            {"veltaro_rebuild_comments_total", rebuild.commentsTotal,
             "Comments the running or last rebuild counted."},
            {"veltaro_rebuild_failures", rebuild.failures,
             "Lessons and comments the rebuild could not index."},
        };
        for (const Count& count : counts) {
            out.family(count.series, "gauge", count.help);
            out.sample(count.series, "", std::to_string(count.value));
        }
        out.family("veltaro_rebuild_documents_per_second", "gauge", "The running or last rebuild's rate.");
        out.sample("veltaro_rebuild_documents_per_second", "", number(rebuild.documentsPerSecond()));
        const std::optional<double> left = rebuild.secondsLeft();
        // Without a running rebuild or an estimate the series is absent, since a 0 would read as
        // "about to finish".
        if (rebuild.running && left) {
            out.family("veltaro_rebuild_seconds_left", "gauge",
                       "Time the running rebuild needs at its rate.");
            out.sample("veltaro_rebuild_seconds_left", "", number(*left));
        }
    }

    out.family("veltaro_log_lines_dropped_total", "counter",
               "Log lines that could not be written to the log file.");
    out.sample("veltaro_log_lines_dropped_total", "", std::to_string(metrics.logLinesDropped));

    unsigned long long resident = 0;
    unsigned long long virtualSize = 0;
    // When the sizes cannot be read both families are left out; the zeros set above are not
    // printed.
    if (memory(resident, virtualSize)) {
        out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        out.sample("process_resident_memory_bytes", "", std::to_string(resident));
        out.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        out.sample("process_virtual_memory_bytes", "", std::to_string(virtualSize));
    }
    // The text so far ends with a line feed, so the appended part starts on a line of its own. It
    // has to bring its own headers and must not reuse a family name from above.
    return out.text() + ReplicationReport::metrics();
}

}  // namespace veltaro
