/*
 * Drives the server binary from outside, over TCP and through its command line, and checks reply
 * bytes, exit statuses, printed text and log lines. The suite set-up starts one server that the
 * cases share, and a check before each case makes sure that it is still up. Cases that need
 * another configuration make their own ServerProcess on the same database, rewrite its
 * configuration file and run single commands with it. Among the results of these commands, 1 tells
 * that the server is not in the state asked for and 2 that the command failed. The last case stops
 * the shared server, so it has to stay last.
 */
#include "support/ServerProcess.h"
#include "support/ServerSuite.h"
#include "support/TestDatabase.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace veltaro {
namespace {

using test::ServerProcess;

const std::string kHeader = "HTTP/1.0 200 OK\r\nServer: Veltaro\r\nContent-type: text/plain\r\n\r\n";

// One running server for the file. The cases run in the order written; the last one stops
// the server.
class ServerProcessTest : public test::ServerSuite<ServerProcessTest> {
  protected:
    static void SetUpTestSuite() { startServer({.database = "e2e_server", .drain = false}); }
    static void TearDownTestSuite() {
        // The pointer is null when no server was made. The kill also covers a run in which a
        // filter leaves out the last case, so that the server is still up here.
        if (server) {
            server->kill();
        }
        stopServer();
    }
    // Every case needs the file's server; a server that is down is the case's failure, never
    // a skip (only the last case stops it).
    void SetUp() override {
        // This check comes first because its message carries the server's error output, which the
        // next one lacks. A failed ASSERT here keeps the body of the case from running.
        ASSERT_FALSE(server->endedByItself()) << "the file's server has ended: " << server->serverErr();
        ASSERT_TRUE(server->running()) << "the file's server has been stopped";
    }
};

TEST_F(ServerProcessTest, StartUpIsLogged) {
    // Waits for the line about the port, then takes one copy of the log, so that the checks below
    // look at the same text.
    ASSERT_TRUE(server->waitForLog("Accepting connections on port"));
    const std::string log = server->logText();
    EXPECT_NE(log.find("INFO  root - Veltaro Server " VELTARO_VERSION " started..."), std::string::npos)
        << log;
    EXPECT_NE(log.find("INFO  root - Default charset encoding UTF-8"), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  root - Accepting connections on port " + std::to_string(server->port())),
              std::string::npos)
        << log;
}

TEST_F(ServerProcessTest, StatusAndVersionAreByteExact) {
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kHeader + "OK");
    // Neither the query string, the extra header nor, in the next line, the method changes the
    // answer.
    EXPECT_EQ(server->request("GET /status?anything=1 HTTP/1.0\r\nHost: x\r\n\r\n"), kHeader + "OK");
    EXPECT_EQ(server->request("POST /status HTTP/1.0\r\n\r\n"), kHeader + "OK");
    EXPECT_EQ(server->request("GET /version HTTP/1.0\r\n\r\n"), kHeader + VELTARO_VERSION);
}

TEST_F(ServerProcessTest, IndexRequestAnswersOk) {
    EXPECT_EQ(server->request("GET /index_request HTTP/1.0\r\n\r\n"), kHeader + "OK");
}

TEST_F(ServerProcessTest, UnknownPathsCloseWithoutBytes) {
    // /STATUS and /Search show that letter case matters in a path. The last path holds the two
    // UTF-8 bytes of an accented letter, which have to reach the log unchanged.
    for (const std::string path : {"/STATUS", "/nothing", "/Search", "/caf\xC3\xA9"}) {
        EXPECT_EQ(server->request("GET " + path + " HTTP/1.0\r\n\r\n"), "") << path;
        EXPECT_TRUE(server->waitForLog("WARN  root - Unknown command [" + path + "] sent to QvServer."))
            << path;
    }
}

TEST_F(ServerProcessTest, EmptyConnectionIsLogged) {
    EXPECT_EQ(server->request("", true), "");
    ASSERT_TRUE(server->waitForLog("http request sent is empty."));
    const std::string log = server->logText();
    const auto at = log.find("http request sent is empty.");
    // Searches backwards from the cause, so the warning has to stand before it in the log.
    const auto warn =
        log.rfind("WARN  root - An error took place while processing a request in MainTask:", at);
    EXPECT_NE(warn, std::string::npos) << log;
}

TEST_F(ServerProcessTest, OverlongRequestLineIsRefused) {
    // 70 * 1024 is 71680, above the limit of 65536. The request at the end shows that the refusal
    // costs one connection and not the server.
    EXPECT_EQ(server->request("GET /status?q=" + std::string(70 * 1024, 'a') + "\r\n\r\n"), "");
    EXPECT_TRUE(server->waitForLog("longer than 65536 bytes"));
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kHeader + "OK");
}

TEST_F(ServerProcessTest, CommandLineAgainstARunningServer) {
    ServerProcess::CommandResult status = server->run({"status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_EQ(status.out, "");

    ServerProcess::CommandResult start = server->run({"start"});
    EXPECT_EQ(start.status, 1);
    EXPECT_EQ(start.out, "The service is already running.\n");

    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"start", "now"}}) {
        ServerProcess::CommandResult usage = server->run(arguments);
        EXPECT_EQ(usage.status, 0);
        EXPECT_EQ(usage.out, "QvServer: {start|stop} should be passed as arguments.\n");
    }
}

// The capital S makes this an argument other than "start", so the check for a running server is
// left out and the bind itself runs into the taken port. That gives status 2, where "start" gives
// 1.
TEST_F(ServerProcessTest, OtherArgumentStartsWithoutProbeAndFailsOnATakenPort) {
    ServerProcess second(*database);
    std::string config = second.defaultConfig();
    const std::string own = "qvserver.port=" + std::to_string(second.port());
    config.replace(config.find(own), own.size(), "qvserver.port=" + std::to_string(server->port()));
    second.writeConfig(config);
    ServerProcess::CommandResult restart = second.run({"Start"});
    EXPECT_EQ(restart.status, 2);
    EXPECT_EQ(restart.out, "");
    EXPECT_NE(restart.err.find("Cannot listen on every interface port " + std::to_string(server->port()) +
                               ": Address already in use"),
              std::string::npos)
        << restart.err;
    const std::string log = second.logText();
    EXPECT_NE(log.find("FATAL root - Server could not start because of the following error:"),
              std::string::npos)
        << log;
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kHeader + "OK");
}

TEST_F(ServerProcessTest, CommandLineWithoutAServer) {
    ServerProcess idle(*database);  // configured, never started
    ServerProcess::CommandResult status = idle.run({"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    ServerProcess::CommandResult stop = idle.run({"stop"});
    EXPECT_EQ(stop.status, 1);
    EXPECT_EQ(stop.out, "The service is already stopped.\n");
}

// Something else on the configured port answers "OK\r\n", which is not "OK": `status`
// fails, and `start` goes on to the bind, which fails as a start failure.
TEST_F(ServerProcessTest, AnAnswerOtherThanExactlyOkIsNoRunningServer) {
    ServerProcess other(*database);
    // SOCK_CLOEXEC keeps the listener out of the commands started below; an inherited copy would
    // hold the port even after this one is closed.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(other.port()));
    // The ASSERTs stand before the thread is made, since returning while it is still joinable
    // would end the test program.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::thread answering([listener] {
        // Loops because more than one command asks: both status and the probe of start have to get
        // this answer.
        for (;;) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                return;  // the listener was shut down
            char request[1024];
            (void)::recv(client, request, sizeof request, 0);
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\nOK\r\n";
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    });
    ServerProcess::CommandResult status = other.run({"status"});
    ServerProcess::CommandResult start = other.run({"start"});
    ::shutdown(listener, SHUT_RDWR);
    // The shutdown makes the blocked accept fail, and the thread returns. The descriptor is closed
    // after the join, so that its number can't be reused while the thread still accepts on it.
    answering.join();
    ::close(listener);

    EXPECT_EQ(status.status, 1);
    EXPECT_EQ(status.out, "");
    // Status 2 shows that start got past its probe; a recognised server would have given 1.
    EXPECT_EQ(start.status, 2);
    EXPECT_EQ(start.out, "");
    EXPECT_NE(start.err.find("Address already in use"), std::string::npos) << start.err;
    EXPECT_NE(other.logText().find("FATAL root - Server could not start because of the following error:"),
              std::string::npos)
        << other.logText();
}

TEST_F(ServerProcessTest, MissingConfigurationKeyIsAStartFailure) {
    ServerProcess broken(*database);
    std::string config = broken.defaultConfig();
    // erase without a length cuts from the key to the end of the text, so whatever follows the
    // port goes too. The message about the port is the one the commands are expected to give.
    config.erase(config.find("qvserver.port="));
    broken.writeConfig(config);
    // Status 2 for every form, so that neither a service manager nor a monitoring check
    // takes the failure for a clean stop or a running server.
    for (const char* argument : {"start", "status", "stop"}) {
        ServerProcess::CommandResult result = broken.run({argument});
        EXPECT_EQ(result.status, 2) << argument;
        EXPECT_EQ(result.out, "") << argument;
        EXPECT_NE(result.err.find("qvserver.port should be specified in the configuration file"),
                  std::string::npos)
            << argument << ": " << result.err;
    }
    // With a complete configuration the same call prints the usage and ends with 0, so the file
    // has to be read before the arguments are judged.
    ServerProcess::CommandResult usage = broken.run({});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(broken.logText(), "");
}

TEST_F(ServerProcessTest, UnwritableLogIsAStartFailure) {
    ServerProcess broken(*database);
    // A plain file in place of the directory makes opening a log below it fail for any account,
    // root included, which taking away permissions would not.
    std::filesystem::remove_all(broken.logsDir());
    test::writeFile(broken.logsDir(), "a file where the log directory should be");
    ServerProcess::CommandResult result = broken.run({"start"});
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find("logs/qvserver"), std::string::npos) << result.err;
}

// Before the log file exists (its directory comes from the database) the log goes to
// standard error: a wrong password is visible at once, in the database's own words, at ERROR
// on every retry; the start waits for the database.
TEST_F(ServerProcessTest, WrongPasswordIsReportedOnStandardErrorWhileRetrying) {
    ServerProcess broken(*database);
    std::string config = broken.defaultConfig();
    const std::string key = "db.password=";
    // The position behind the key is the first character of the value, and the replacement stops
    // before the line end, so the next key keeps its own line.
    const auto at = config.find(key) + key.size();
    config.replace(at, config.find('\n', at) - at, "not-the-password");
    broken.writeConfig(config);
    // Three seconds leave time for a first attempt and end well before the retry after 20, so the
    // waiting process is killed, which shows as -1.
    ServerProcess::CommandResult result = broken.run({"start"}, std::chrono::seconds(3));
    EXPECT_EQ(result.status, -1) << "the start should still be waiting for the database";
    EXPECT_EQ(result.out, "");
    EXPECT_NE(
        result.err.find("ERROR root - Failed to connect, trying after 20 seconds. [Access denied for user"),
        std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find("No appender"), std::string::npos) << result.err;
    EXPECT_EQ(broken.logText(), "");
}

// --help and --version answer without any configuration, and start nothing.
TEST_F(ServerProcessTest, HelpAndVersionNeedNoConfiguration) {
    ServerProcess bare(*database);
    // A file without keys makes start, status and stop fail, so a status of 0 here means that the
    // two options don't depend on it.
    bare.writeConfig("");
    const ServerProcess::CommandResult help = bare.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: qvserver start | status | stop | check | --help | --version\n", 0), 0u)
        << help.out;
    EXPECT_EQ(help.err, "");
    const ServerProcess::CommandResult version = bare.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, VELTARO_VERSION "\n");
    EXPECT_EQ(bare.logText(), "");
}

// `check` reads what a start reads, through the same readers, and says what is wrong.
TEST_F(ServerProcessTest, CheckReportsWhatAStartWouldRefuse) {
    ServerProcess checked(*database);
    // The untouched configuration has to pass first, so that a failure below comes from what was
    // changed.
    const ServerProcess::CommandResult good = checked.run({"check"});
    EXPECT_EQ(good.status, 0) << good.out << good.err;
    EXPECT_NE(good.out.find("are in order."), std::string::npos) << good.out;

    struct Case {
        const char* name;
        std::string extra;  // appended to the file
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"listen address the host does not reach",
         "qvserver.listen_address=127.0.0.2\n",
         {"qvserver.listen_address [127.0.0.2] is not an address that qvserver.host [127.0.0.1] reaches"}},
        {"peers that shut out the host",
         "qvserver.allowed_peers=10.0.0.0/8\n",
         {"qvserver.allowed_peers does not let in qvserver.host [127.0.0.1]"}},
        {"two wrong values at once",
         "qvserver.max_connections=none\nqueue.pause_ms=-5\n",
         {"qvserver.max_connections should be a whole number",
          "queue.pause_ms should be a whole number from 0 to 600000: [-5]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built from the default text again, so the lines of one case don't carry over to the
        // next.
        checked.writeConfig(checked.defaultConfig() + c.extra);
        const ServerProcess::CommandResult result = checked.run({"check"});
        EXPECT_EQ(result.status, 2) << result.out;
        for (const std::string& part : c.expected) {
            EXPECT_NE(result.out.find(part), std::string::npos) << result.out;
        }
        EXPECT_EQ(checked.logText(), "");
    }
    // A directory that is missing, and a database that refuses the account, are found too.
    checked.writeConfig(checked.defaultConfig());
    std::filesystem::remove_all(checked.backupsDir());
    ServerProcess::CommandResult missing = checked.run({"check"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(
        missing.out.find("directory.backups [" + checked.backupsDir().string() + "] is not a directory."),
        std::string::npos)
        << missing.out;
    std::string config = checked.defaultConfig();
    // Puts a prefix in front of the existing name: db.user=app would become
    // db.user=nobody_here_app. The backups directory is still missing in this run, so status 2
    // alone would not show the refusal; the message does.
    config.replace(config.find("db.user="), std::string("db.user=").size(), "db.user=nobody_here_");
    checked.writeConfig(config);
    // Unlike start, which keeps retrying, check has to give up by itself; being killed at the
    // limit would give -1 instead of 2.
    const ServerProcess::CommandResult refused = checked.run({"check"}, std::chrono::seconds(30));
    EXPECT_EQ(refused.status, 2);
    EXPECT_NE(refused.out.find("The settings table could not be read"), std::string::npos) << refused.out;
}

// A listener on an address that qvserver.host does not reach would leave queued rows waiting
// and `status` and `stop` speaking to nobody: the start fails naming both. A bind that fails
// names the address and the port.
TEST_F(ServerProcessTest, ListenAddressMustBeOneTheHostReaches) {
    ServerProcess misplaced(*database);
    misplaced.writeConfig(misplaced.defaultConfig() + "qvserver.listen_address=127.0.0.2\n");
    const ServerProcess::CommandResult unreachable = misplaced.run({"start"});
    EXPECT_EQ(unreachable.status, 2);
    EXPECT_NE(unreachable.err.find("qvserver.listen_address [127.0.0.2] is not an address that qvserver.host "
                                   "[127.0.0.1] reaches"),
              std::string::npos)
        << unreachable.err;

    // 192.0.2.77 (a documentation address) is nobody's: the host names it, the bind fails.
    std::string config = misplaced.defaultConfig();
    // Host and listen address get the same value, so that the comparison passes and the bind is
    // reached.
    config.replace(config.find("qvserver.host=127.0.0.1"), std::string("qvserver.host=127.0.0.1").size(),
                   "qvserver.host=192.0.2.77");
    misplaced.writeConfig(config + "qvserver.listen_address=192.0.2.77\n");
    const ServerProcess::CommandResult foreign = misplaced.run({"start"}, std::chrono::seconds(30));
    EXPECT_EQ(foreign.status, 2);
    EXPECT_NE(foreign.err.find("Cannot listen on [192.0.2.77] port " + std::to_string(misplaced.port()) +
                               ": Cannot assign requested address (Bind failed)"),
              std::string::npos)
        << foreign.err;
}

// status and stop read only the file: a file without the password, naming a database that is
// not there, is enough; and a port that accepts but never answers is given up on.
TEST_F(ServerProcessTest, StatusAndStopNeedNeitherDatabaseNorAnAnsweringPort) {
    ServerProcess monitor(*database);
    // The two uses differ in the port alone, the shared server's first and the silent listener's
    // second, so the different results come from what answers there.
    auto configFor = [&](int port) {
        return "db.host=127.0.0.1:1\ndb.user=monitor\ndb.password=\ndb.name=none\nqvserver.host=127.0.0.1\n"
               "qvserver.port=" +
               std::to_string(port) + "\n";
    };
    monitor.writeConfig(configFor(server->port()));
    const ServerProcess::CommandResult status = monitor.run({"status"}, std::chrono::seconds(30));
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "");

    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    // The zeroed port asks the system for a free one; getsockname then writes the chosen port into
    // the same struct in network order, hence the ntohs below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 8), 0);  // connections complete in the backlog, none is read
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    monitor.writeConfig(configFor(ntohs(address.sin_port)));
    const ServerProcess::CommandResult silentStatus = monitor.run({"status"}, std::chrono::seconds(30));
    const ServerProcess::CommandResult silentStop = monitor.run({"stop"}, std::chrono::seconds(30));
    ::close(silent);
    EXPECT_EQ(silentStatus.status, 1) << "killed (-1) means it hung";
    EXPECT_EQ(silentStatus.out, "");
    EXPECT_EQ(silentStop.status, 1) << "killed (-1) means it hung";
    EXPECT_EQ(silentStop.out, "The service is already stopped.\n");
    EXPECT_TRUE(server->running());
}

// The log rolls by itself; a hang-up (a closed terminal, a reload by habit) is logged and
// changes nothing.
TEST_F(ServerProcessTest, HangUpIsLoggedAndIgnored) {
    // The default action of SIGHUP is to end the process, so the request after the log line shows
    // that the server really lived through it.
    server->sendSignal(SIGHUP);
    EXPECT_TRUE(server->waitForLog("INFO  root - Signal SIGHUP was received and is ignored."))
        << server->logText();
    EXPECT_EQ(server->request("GET /status HTTP/1.0\r\n\r\n"), kHeader + "OK");
    EXPECT_TRUE(server->running());
}

// Keep last: it stops the file's server.
TEST_F(ServerProcessTest, StopEndsTheServerGracefully) {
    ServerProcess::CommandResult stop = server->run({"stop"});
    EXPECT_EQ(stop.status, 0);
    EXPECT_EQ(stop.out, "");
    // Waiting for the exit before reading the log matters: while the process is still shutting
    // down, the last line could be missing.
    EXPECT_EQ(server->waitForExit(), 0);
    const std::string log = server->logText();
    EXPECT_NE(log.find("INFO  root - /shutdown request was received. OK."), std::string::npos) << log;
    EXPECT_NE(log.find("INFO  root - Shutting down server..."), std::string::npos) << log;
    const std::string last = "INFO  root - Server shutdown gracefully.\n";
    // Guards the subtraction below: with a log shorter than the line, the unsigned difference
    // would wrap and substr would throw. Comparing the tail, rather than searching, also demands
    // that nothing is logged after this line.
    ASSERT_GE(log.size(), last.size());
    EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
    EXPECT_EQ(server->run({"status"}).status, 1);
}

}  // namespace
}  // namespace veltaro
