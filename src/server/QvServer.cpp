#include "server/QvServer.h"

namespace veltaro {

int QvServer::main(int, char**) { return 0; }

}  // namespace veltaro
