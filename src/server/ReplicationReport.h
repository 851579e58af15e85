#pragma once

#include <functional>
#include <string>

namespace veltaro {

// The replication part of /health and /metrics (base/ReplicationStatus): on a replica the
// commit served, the newest seen at the source, the last good pull, the lag and the pull
// failures; on an indexer that links snapshots, the snapshots kept. Nothing on an indexer
// without snapshots.
class ReplicationReport {
  public:
    // Calls `line(name, value)` for each /health line, after the report's other lines.
    static void healthLines(const std::function<void(const std::string&, const std::string&)>& line);
    // The metric families, in the exposition format, each line ended.
    static std::string metrics();
};

}  // namespace veltaro
