#include "server/HealthReport.h"

#include "base/Log.h"
#include "base/Metrics.h"
#include "db/QueueProbe.h"
#include "index/IndexStatistics.h"

#include <vector>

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
    }
    return "unknown";
}

}  // namespace

std::string HealthReport::body() {
    std::vector<std::pair<std::string, std::string>> lines;
    const QueueProbe::Result queue = QueueProbe::probe(kDatabaseBudget);
    lines.emplace_back("database",
                       queue.reachable ? "reachable" : "unreachable [" + Log::printable(queue.error) + "]");

    try {
        const IndexStatistics::Snapshot index = IndexStatistics::read();
        lines.emplace_back("index.documents", std::to_string(index.documents));
        lines.emplace_back("index.segments", std::to_string(index.segments));
        lines.emplace_back("index.version", std::to_string(index.version));
        lines.emplace_back("index.size_bytes", std::to_string(index.sizeBytes));
    } catch (const std::exception& e) {
        lines.emplace_back("index", "unreadable [" + Log::printable(e.what()) + "]");
    }

    lines.emplace_back("queue.rows", queue.reachable ? std::to_string(queue.rows) : "unknown");
    lines.emplace_back("queue.oldest_age_seconds", !queue.reachable ? "unknown"
                                                   : queue.oldestAgeSeconds
                                                       ? std::to_string(*queue.oldestAgeSeconds)
                                                       : "none");

    const Metrics::Snapshot metrics = Metrics::snapshot();
    if (metrics.lastEvent) {
        const Metrics::LastEvent& event = *metrics.lastEvent;
        std::string result = outcomeText(event.outcome);
        if (event.outcome == Metrics::Outcome::Failed) {
            result += " [" + Log::printable(event.failure) + "]";
        }
        lines.emplace_back("last_event.type", Log::printable(event.type));
        lines.emplace_back("last_event.ids", Log::printable(event.ids));
        lines.emplace_back("last_event.result", result);
        lines.emplace_back("last_event.time", event.time);
    } else {
        for (const char* name :
             {"last_event.type", "last_event.ids", "last_event.result", "last_event.time"}) {
            lines.emplace_back(name, "none");
        }
    }

    std::string body;
    for (const auto& [name, value] : lines) {
        if (!body.empty()) {
            body += "\n";
        }
        body += name + ":" + value;
    }
    return body;
}

}  // namespace veltaro
