/*
 * Passes the process arguments to QvServer::main and returns its result as the exit status.
 */
#include "server/QvServer.h"

int main(int argc, char** argv) {
    return veltaro::QvServer::main(argc, argv);
}
