/*
 * Turns a snapshot of the database and index state, joined with the process's metrics, rebuild
 * progress and replication lines, into the name:value text of /health. The sections follow a fixed
 * order and are appended through one lambda, which keeps the separators right. A database or index
 * that could not be read still gets a line that says so, with the error text passed through
 * Log::printable and put in brackets.
 */
#include "server/HealthReport.h"

#include "base/Log.h"
#include "base/Metrics.h"
#include "events/RebuildProgress.h"
#include "index/IndexStatistics.h"
#include "server/ReplicationReport.h"

#include <cstdio>
#include <optional>

namespace veltaro {

namespace {

const char* outcomeText(Metrics::Outcome outcome) {
    switch (outcome) {
        case Metrics::Outcome::Handled:
            return "handled";
        case Metrics::Outcome::Failed:
            return "failed";
        case Metrics::Outcome::Interrupted:
            return "interrupted";
        case Metrics::Outcome::Kept:
            return "kept";
    }
    // Reached only by a value outside the listed outcomes; without a default label, compilers can
    // warn when a new outcome is not handled above.
    return "unknown";
}

}  // namespace

std::string HealthReport::body(const HealthState::Snapshot& state) {
    std::string body;
    // The separator goes in front of each line except the first, so the body never ends in a line
    // break whichever section comes last.
    auto line = [&body](const std::string& name, const std::string& value) {
        body += (body.empty() ? "" : "\n") + name + ":" + value;
    };
    const QueueProbe::Result& queue = state.database;
    line("database", queue.reachable ? "reachable" : "unreachable [" + Log::printable(queue.error) + "]");
    line("database.probe_age_ms", std::to_string(state.databaseAge.count()));

    if (state.index) {
        const IndexStatistics::Snapshot& index = *state.index;
        line("index.documents", std::to_string(index.documents));
        line("index.segments", std::to_string(index.segments));
        line("index.version", std::to_string(index.version));
        line("index.size_bytes", std::to_string(index.sizeBytes));
    } else {
        // This one line replaces the four index.* figures, so their names are absent while the
        // index is unreadable.
        line("index", "unreadable [" + Log::printable(state.indexError) + "]");
    }
    const std::optional<std::string> unwritable = Metrics::snapshot().indexUnwritable;
    line("index.writable", unwritable ? "no [" + Log::printable(*unwritable) + "]" : std::string("yes"));

    line("queue.rows", queue.reachable ? std::to_string(queue.rows) : "unknown");
    // "unknown" means the database gave no reading, "none" that it answered but reported no oldest
    // age.
    line("queue.oldest_age_seconds", !queue.reachable         ? "unknown"
                                     : queue.oldestAgeSeconds ? std::to_string(*queue.oldestAgeSeconds)
                                                              : "none");

    const Metrics::Snapshot metrics = Metrics::snapshot();
    if (metrics.lastEvent) {
        const Metrics::LastEvent& event = *metrics.lastEvent;
        std::string result = outcomeText(event.outcome);
        if (event.outcome == Metrics::Outcome::Failed || event.outcome == Metrics::Outcome::Kept) {
            result += " [" + Log::printable(event.failure) + "]";
        }
        line("last_event.type", Log::printable(event.type));
        line("last_event.ids", Log::printable(event.ids));
        line("last_event.result", result);
        line("last_event.time", event.time);
    } else {
        // The same four names appear before the first event too, so a reader finds them either
        // way.
        for (const char* name :
             {"last_event.type", "last_event.ids", "last_event.result", "last_event.time"}) {
            line(name, "none");
        }
    }

    const RebuildProgress::Snapshot rebuild = RebuildProgress::current().snapshot();
    // An empty `what` means there is no rebuild to tell of; an ended one keeps its figures in the
    // report.
    line("rebuild.state", rebuild.what.empty() ? "none" : rebuild.running ? "running" : "ended");
    if (!rebuild.what.empty()) {
        line("rebuild.of", rebuild.what);
        line("rebuild.lessons",
             std::to_string(rebuild.lessonsDone) + "/" + std::to_string(rebuild.lessonsTotal));
        line("rebuild.comments",
             std::to_string(rebuild.commentsDone) + "/" + std::to_string(rebuild.commentsTotal));
        line("rebuild.failures", std::to_string(rebuild.failures));
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.1f", rebuild.documentsPerSecond());
        line("rebuild.documents_per_second", rate);
        const std::optional<double> left = rebuild.secondsLeft();
        // Adding 0.5 before the cast rounds to the nearest second: 12.6 becomes 13.1 and prints
        // 13, 12.4 becomes 12.9 and prints 12.
        line("rebuild.seconds_left",
             rebuild.running && left ? std::to_string(static_cast<long long>(*left + 0.5)) : "none");
    }
    ReplicationReport::healthLines(line);
    return body;
}

}  // namespace veltaro
