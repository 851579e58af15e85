/*
 * Keeps both worker pools in one function-local static and hands event tasks to the index pool.
 */
#include "server/ThreadPoolManager.h"

#include "events/ProcessEventsTask.h"

namespace veltaro {

struct ThreadPoolManager::Pools {
    ThreadPool main{"MainPool", kMainPoolWorkers};
    ThreadPool index{"IndexPool", kIndexPoolWorkers};
};

ThreadPoolManager::Pools& ThreadPoolManager::pools() {
    static Pools instance;
    return instance;
}

ThreadPool& ThreadPoolManager::getMainPool() {
    return pools().main;
}
ThreadPool& ThreadPoolManager::getIndexPool() {
    return pools().index;
}

bool ThreadPoolManager::queueEventTask() {
    // The task is constructed inside the lambda, so on the worker when its turn comes, not by the
    // caller.
    return getIndexPool().execute([] {
        ProcessEventsTask task;
        task.run();
    });
}

}  // namespace veltaro
