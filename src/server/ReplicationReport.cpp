/*
 * Turns one ReplicationStatus snapshot into text in two forms: name and value pairs passed to a
 * callback, and metric families gathered in one string. Both choose by role first: a replica
 * reports its pulls, another server its kept snapshots if a snapshot directory is set, and
 * otherwise nothing comes out. They differ on a value that is not known: the health lines keep the
 * name and show a placeholder, while the metrics leave the family out.
 */
#include "server/ReplicationReport.h"

#include "base/Log.h"
#include "base/ReplicationStatus.h"
#include "base/ServerRole.h"
#include "base/Settings.h"

#include <ctime>

namespace veltaro {

namespace {

// Local time, yyyyMMddHHmmss, as the last event's time is shown.
std::string localTime(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

// Tests whether a value is set, not its size: generation 0 gives "0", an unset one "none".
std::string orNone(const std::optional<long long>& value) {
    return value ? std::to_string(*value) : "none";
}

// The role is tested first, so a replica that has the directory configured still counts as having
// no snapshots of its own.
bool snapshotsOn() {
    return !ServerRole::replica() && !Settings::text("replication.snapshot_dir").empty();
}

// With name "n", type "gauge", help "H." and value "7" it appends the lines "# HELP n H.", "# TYPE
// n gauge" and "n 7". Nothing is escaped, so no argument may hold a line break.
void family(std::string& out, const char* name, const char* type, const char* help,
            const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" + name + " " +
           value + "\n";
}

}  // namespace

void ReplicationReport::healthLines(const std::function<void(const std::string&, const std::string&)>& line) {
    const ReplicationStatus::Snapshot status = ReplicationStatus::snapshot();
    if (ServerRole::replica()) {
        const std::time_t now = std::time(nullptr);
        line("role", "replica");
        line("replica.generation_served", orNone(status.served));
        line("replica.generation_at_source", orNone(status.seen));
        line("replica.last_good_pull", status.lastGoodPull ? localTime(*status.lastGoodPull) : "none");
        const std::optional<long long> lag = status.lagSeconds(now);
        line("replica.lag_seconds", lag ? std::to_string(*lag) : "unknown");
        line("replica.pull_failures", std::to_string(status.pullFailures));
        line("replica.last_failure",
             status.lastFailure.empty() ? "none" : Log::printable(status.lastFailure));
    } else if (snapshotsOn()) {
        line("snapshots.kept", std::to_string(status.kept.size()));
        // back() on an empty list is undefined, hence the test; taking the last entry as the
        // newest relies on `kept` being in ascending order.
        line("snapshots.newest", status.kept.empty() ? "none" : std::to_string(status.kept.back()));
    }
}

std::string ReplicationReport::metrics() {
    const ReplicationStatus::Snapshot status = ReplicationStatus::snapshot();
    std::string out;
    if (ServerRole::replica()) {
        const std::time_t now = std::time(nullptr);
        if (status.served) {
            family(out, "veltaro_replica_generation_served", "gauge",
                   "Generation of the commit the replica serves.", std::to_string(*status.served));
        }
        if (status.seen) {
            family(out, "veltaro_replica_generation_at_source", "gauge",
                   "Newest generation seen at the replication source.", std::to_string(*status.seen));
        }
        if (status.lastGoodPull) {
            family(out, "veltaro_replica_last_good_pull_timestamp_seconds", "gauge",
                   "Unix time of the last pull that succeeded.", std::to_string(*status.lastGoodPull));
        }
        // A 0 in place of an unknown lag would read as a replica that is fully up to date.
        if (const std::optional<long long> lag = status.lagSeconds(now)) {
            family(out, "veltaro_replica_lag_seconds", "gauge",
                   "Seconds since the served copy was last known to be the source's newest.",
                   std::to_string(*lag));
        }
        // Written at zero too, so the counter exists before the first failure.
        family(out, "veltaro_replica_pull_failures_total", "counter", "Pulls that failed.",
               std::to_string(status.pullFailures));
    } else if (snapshotsOn()) {
        family(out, "veltaro_snapshots_kept", "gauge", "Snapshots of commits kept for the replicas.",
               std::to_string(status.kept.size()));
        if (!status.kept.empty()) {
            family(out, "veltaro_snapshot_newest_generation", "gauge", "Generation of the newest snapshot.",
                   std::to_string(status.kept.back()));
        }
    }
    return out;
}

}  // namespace veltaro
