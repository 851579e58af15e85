#pragma once

namespace veltaro {

// One event-queue task: takes the oldest row of process_events_queue, handles it, deletes
// it and asks its own server for the next task. Runs on the IndexPool worker.
class ProcessEventsTask {
public:
    virtual ~ProcessEventsTask() = default;
    virtual void run();
};

}  // namespace veltaro
