#include "server/QvServer.h"

#include "base/ConfigReader.h"
#include "base/HttpClient.h"
#include "base/Log.h"
#include "base/PortNumber.h"
#include "base/ServerRole.h"
#include "base/VeltaroError.h"
#include "db/SettingsTable.h"
#include "db/SqlQuery.h"
#include "events/CrashedEvents.h"
#include "index/CommitSnapshots.h"
#include "index/IndexBuilder.h"
#include "server/ConfigurationCheck.h"
#include "server/MainServer.h"
#include "server/ServiceNotifier.h"
#include "server/StopSignals.h"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <limits>
#include <locale>

namespace veltaro {

namespace {

const char* const kHelp =
    "Usage: qvserver start | status | stop | check | --help | --version\n"
    "  start      run the server; exits 1 with \"The service is already running.\" when a server\n"
    "             answers at qvserver.host:qvserver.port\n"
    "  status     exits 0 when the server at qvserver.host:qvserver.port answers OK, 1 otherwise\n"
    "  stop       asks that server to stop; exits 1 with \"The service is already stopped.\" when\n"
    "             none answers\n"
    "  check      loads the configuration file and the settings table, prints what is wrong,\n"
    "             exits 0 when nothing is, 2 otherwise; starts nothing\n"
    "  --help     prints this text\n"
    "  --version  prints the version\n"
    "status and stop read only the configuration file, never the database, and give up after 5\n"
    "seconds. Exit status 2: the configuration did not load or the server could not start.\n";

bool isClientForm(const std::string& argument) {
    return argument == "status" || argument == "stop";
}

// Until the settings are read, each failed attempt to reach the database is shown by
// `systemctl status` as well as logged.
void tellServiceManager(const std::string& line) {
    ServiceNotifier::status("Waiting for the database: " + line);
}

}  // namespace

std::string QvServer::configurationPath() {
    const char* variable = std::getenv(ConfigReader::kPathVariable);
    if (variable != nullptr && *variable != '\0') {
        return variable;
    }
    std::error_code error;
    const std::filesystem::path binary = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && binary.parent_path().filename() == "bin") {
        // The layout of the install rules: /usr keeps its configuration in /etc.
        const std::filesystem::path prefix = binary.parent_path().parent_path();
        const std::filesystem::path installed =
            (prefix == "/usr" ? std::filesystem::path("/") : prefix) / "etc/veltaro/veltaro.conf";
        if (std::filesystem::exists(installed, error)) {
            return installed.string();
        }
    }
    return ConfigReader::kDefaultPath;
}

int QvServer::client(const std::string& form) {
    const std::string host = ConfigReader::get("qvserver.host");
    const int port = PortNumber::parse(ConfigReader::get("qvserver.port"));
    const std::string base = "http://" + host + ":" + std::to_string(port);
    const std::chrono::milliseconds timeout(kClientTimeoutMs);
    if (form == "status") {
        try {
            return HttpClient::get(base + "/status", 512, {}, timeout) == "OK" ? 0 : 1;
        } catch (const std::exception&) {
            return 1;
        }
    }
    try {
        HttpClient::get(base + "/shutdown", 512, {}, timeout);
        return 0;
    } catch (const std::exception&) {
        std::cout << "The service is already stopped." << std::endl;
        return 1;
    }
}

int QvServer::run(int argc, char** argv, bool& logReady) {
    // One fixed locale on every start: English day names for the rolled log files, UTF-8 as
    // the default character encoding.
    if (std::setlocale(LC_ALL, kLocale) == nullptr) {
        throw VeltaroError(std::string("The locale ") + kLocale + " is not available.");
    }
    std::locale::global(std::locale(kLocale));

    const std::string argument = argc == 2 ? argv[1] : "";
    if (argument == "--help" || argument == "-h") {
        std::cout << kHelp << "The configuration file: " << configurationPath()
                  << " ($VELTARO_CONF names another)." << std::endl;
        return 0;
    }
    if (argument == "--version") {
        std::cout << VELTARO_VERSION << std::endl;
        return 0;
    }
    const std::string path = configurationPath();
    if (argument == "check") {
        return ConfigurationCheck::run(path, std::cout);
    }
    ConfigReader::loadFile(path);
    if (isClientForm(argument)) {
        return client(argument);
    }
    SqlQuery::setWaitListener(&tellServiceManager);
    SettingsTable::load();
    SqlQuery::setWaitListener(nullptr);
    ServerRole::settle();
    const std::string host = ConfigReader::get("qvserver.host");
    const int port = PortNumber::parse(ConfigReader::get("qvserver.port"));
    const std::string base = "http://" + host + ":" + std::to_string(port);

    if (argc != 2) {
        std::cout << kUsage << std::endl;
        return 0;
    }
    if (argument == "start") {
        bool running = false;
        try {
            running = HttpClient::get(base + "/status", 512, {},
                                      std::chrono::milliseconds(kClientTimeoutMs)) == "OK";
        } catch (const std::exception&) {
        }
        if (running) {
            std::cout << "The service is already running." << std::endl;
            return 1;
        }
    }

    Log::setupDailyFile(ConfigReader::get("directory.logs"));
    logReady = true;
    // A replica has no index of its own to set up: it serves copies of the indexer's commits
    // (server/ReplicaPuller) and takes no rows.
    if (!ServerRole::replica()) {
        IndexBuilder::setup();
        // The commit found at start is the replicas' first snapshot (and /health counts those kept).
        CommitSnapshots::afterCommit();
    }
    StopSignals::install();
    // The row in hand when a fatal signal ends the process is recorded, so that a row whose
    // handling crashes the server cannot stop the queue for ever.
    try {
        if (!ServerRole::replica()) {
            CrashedEvents::install(ConfigReader::get("directory.logs") + "/qvserver.crashes");
        }
    } catch (const std::exception& e) {
        Log::warn("Rows that crash the server cannot be recorded:", e);
    }
    MainServer server(port);
    server.listen();
    return 0;
}

int QvServer::main(int argc, char** argv) {
    // A client that has gone must not end the process; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGHUP waits, blocked, for the signal thread of a started server, which logs it and
    // goes on: the log rolls by itself, and a hang-up must not end the server.
    StopSignals::blockHangUp();
    Log::setupStandardError();
    bool logReady = false;
    try {
        return run(argc, argv, logReady);
    } catch (const std::exception& e) {
        std::cerr << Log::describe(e) << std::endl;
        if (logReady) {
            Log::fatal("Server could not start because of the following error:", e);
        }
    } catch (...) {
        std::cerr << "Unknown error" << std::endl;
        if (logReady) {
            Log::fatal("Server could not start because of the following error:",
                       VeltaroError("Unknown error"));
        }
    }
    return kStartFailure;
}

}  // namespace veltaro
