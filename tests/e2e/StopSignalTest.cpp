/*
 * Starts a real server process, sends it a stop signal and checks the exit status and the end of
 * its log, once per signal, with one database shared by both runs.
 */
#include "support/ServerProcess.h"
#include "support/TestDatabase.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace veltaro {
namespace {

// Ctrl-C and a service manager's SIGTERM stop the server like the /shutdown command.
TEST(StopSignalTest, SigtermAndSigintStopGracefully) {
    test::TestDatabase database("e2e_signal");
    for (int signal : {SIGTERM, SIGINT}) {
        test::ServerProcess server(database);
        server.start();
        server.sendSignal(signal);
        EXPECT_EQ(server.waitForExit(), 0) << signal;
        const std::string log = server.logText();
        const std::string last = "INFO  root - Server shutdown gracefully.\n";
        // Ends the test on a short log, because the subtraction below would wrap around.
        ASSERT_GE(log.size(), last.size()) << log;
        EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
        EXPECT_NE(log.find(" was received. Stopping."), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace veltaro
