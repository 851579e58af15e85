#include "events/ProcessEventsTask.h"

namespace veltaro {

void ProcessEventsTask::run() {}

}  // namespace veltaro
