/*
 * Checks a configuration and reports every problem it can reach in one run. Loading the file and
 * then the table comes first, and a failure of either ends the check, since the later steps need
 * their values. After that each check runs on its own through a shared collector, which prints
 * problems as they are found and counts them. The count alone decides the closing line and the
 * exit code.
 */
#include "server/ConfigurationCheck.h"

#include "base/ConfigReader.h"
#include "base/PortNumber.h"
#include "base/Settings.h"
#include "db/SettingsTable.h"
#include "server/MainServer.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>

namespace veltaro {

namespace {

namespace fs = std::filesystem;

// Prints and counts problems. `out` is held by reference and must outlive this object.
class Findings {
  public:
    explicit Findings(std::ostream& out) : out_(out) {}

    // Runs `check`; an exception it throws is one problem, its message the line.
    void run(const std::function<void()>& check) {
        // Catching here lets the checks that follow still run after one has failed.
        try {
            check();
        } catch (const std::exception& e) {
            add(e.what());
        }
    }
    void add(const std::string& problem) {
        out_ << problem << '\n';
        ++count_;
    }
    int count() const { return count_; }

  private:
    std::ostream& out_;
    int count_ = 0;
};

// A directory setting: present, a directory, and usable by this user the way the server uses
// it (run the check as the service's user to see what the service sees).
void checkDirectory(Findings& findings, const char* key, bool written) {
    // A missing setting makes `get` throw, which `run` records as the one problem for this key.
    findings.run([&] {
        const std::string path = ConfigReader::get(key);
        if (!fs::is_directory(path)) {
            // Reported through `add` and not by a throw, so the problem is counted once.
            findings.add(std::string(key) + " [" + path + "] is not a directory.");
        } else if (::access(path.c_str(), written ? (R_OK | W_OK | X_OK) : (R_OK | X_OK)) != 0) {
            findings.add(std::string(key) + " [" + path + "] is not " +
                         (written ? "readable and writable" : "readable") + " by this user.");
        }
    });
}

}  // namespace

int ConfigurationCheck::run(const std::string& path, std::ostream& out) {
    Findings findings(out);
    try {
        ConfigReader::loadFile(path);
    } catch (const std::exception& e) {
        findings.add(std::string("The configuration file ") + path + " did not load: " + e.what());
        return 2;
    }
    // Copied before the table is loaded, because its rows take the place of the file's values and
    // the comparison below needs both.
    const std::map<std::string, std::string> fromFile = {
        {"qvserver.host", ConfigReader::get("qvserver.host")},
        {"qvserver.port", ConfigReader::get("qvserver.port")}};
    try {
        // Bounded, so that an unreachable database ends the check with a message instead of
        // holding it up.
        SettingsTable::load(std::chrono::milliseconds(kDatabaseWaitMs));
    } catch (const std::exception& e) {
        findings.add(std::string("The settings table could not be read: ") + e.what());
        return 2;
    }

    findings.run([] {
        const int port = PortNumber::parse(ConfigReader::get("qvserver.port"));
        if (port < 1 || port > 65535) {
            // Covers text that parses as a number but is no usable port, such as 0 or 65536; `run`
            // turns the throw into a finding.
            throw std::runtime_error("qvserver.port [" + std::to_string(port) +
                                     "] is not a port from 1 to 65535.");
        }
    });
    for (const auto& [key, value] : fromFile) {
        // Compared as text, so "080" and "80" count as different.
        if (ConfigReader::get(key) != value) {
            findings.add("The settings row " + key + " [" + ConfigReader::get(key) +
                         "] differs from the file's [" + value + "]: status and stop read the file only.");
        }
    }
    // Called only for the exception a bad setting raises; the result is not used.
    findings.run([] { MainServer::allowedPeers(); });
    findings.run([] { MainServer::requireReachableListenAddress(); });
    // Every optional number of the settings table, whether a bad value would fail the start or
    // only be logged and replaced by its default.
    for (const Setting& setting : Settings::kTable) {
        findings.run([&] { Settings::checkNumber(setting); });
    }
    checkDirectory(findings, "directory.logs", true);
    checkDirectory(findings, "directory.search_index", true);
    checkDirectory(findings, "directory.backups", true);
    // The only directory here that is checked for reading and searching but not for writing.
    checkDirectory(findings, "directory.attachments", false);

    if (findings.count() > 0) {
        out << findings.count() << (findings.count() == 1 ? " problem" : " problems") << " found in " << path
            << " and the settings table." << std::endl;
        return 2;
    }
    out << "The configuration " << path << " and the settings table are in order." << std::endl;
    return 0;
}

}  // namespace veltaro
