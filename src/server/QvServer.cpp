#include "server/QvServer.h"

#include "base/ConfigReader.h"
#include "base/HttpClient.h"
#include "base/Log.h"
#include "base/PortNumber.h"
#include "base/ServerRole.h"
#include "base/VeltaroError.h"
#include "db/SettingsTable.h"
#include "events/CrashedEvents.h"
#include "index/CommitSnapshots.h"
#include "index/IndexBuilder.h"
#include "server/MainServer.h"
#include "server/StopSignals.h"

#include <clocale>
#include <csignal>
#include <iostream>
#include <limits>
#include <locale>

namespace veltaro {

int QvServer::run(int argc, char** argv, bool& logReady) {
    // One fixed locale on every start: English day names for the rolled log files, UTF-8 as
    // the default character encoding.
    if (std::setlocale(LC_ALL, kLocale) == nullptr) {
        throw VeltaroError(std::string("The locale ") + kLocale + " is not available.");
    }
    std::locale::global(std::locale(kLocale));

    ConfigReader::loadFile(ConfigReader::filePath());
    SettingsTable::load();
    ServerRole::settle();
    const std::string host = ConfigReader::get("qvserver.host");
    const int port = PortNumber::parse(ConfigReader::get("qvserver.port"));
    const std::string base = "http://" + host + ":" + std::to_string(port);

    if (argc != 2) {
        std::cout << kUsage << std::endl;
        return 0;
    }
    const std::string argument = argv[1];
    auto answersOk = [&] {
        try {
            return HttpClient::get(base + "/status", 512) == "OK";
        } catch (const std::exception&) {
            return false;
        }
    };
    if (argument == "start") {
        if (answersOk()) {
            std::cout << "The service is already running." << std::endl;
            return 1;
        }
    } else if (argument == "status") {
        return answersOk() ? 0 : 1;
    } else if (argument == "stop") {
        try {
            HttpClient::get(base + "/shutdown", 512);
            return 0;
        } catch (const std::exception&) {
            std::cout << "The service is already stopped." << std::endl;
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
