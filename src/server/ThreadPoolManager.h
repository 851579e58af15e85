#pragma once

#include "base/ThreadPool.h"

namespace veltaro {

// The two worker pools of the process, created together on first use and never replaced:
// MainPool (7 workers) runs one request task per complete request, IndexPool (1 worker)
// runs the event tasks one after another.
class ThreadPoolManager {
  public:
    static constexpr std::size_t kMainPoolWorkers = 7;
    static constexpr std::size_t kIndexPoolWorkers = 1;

    static ThreadPool& getMainPool();
    static ThreadPool& getIndexPool();
    // Queues one new event task (ProcessEventsTask) on IndexPool; false once IndexPool has
    // been stopped.
    static bool queueEventTask();

  private:
    struct Pools;
    static Pools& pools();
};

}  // namespace veltaro
