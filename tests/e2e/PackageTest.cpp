// The Debian package and the monitoring files as an operator gets them: the package built by
// cpack from this build is lintian-clean, carries the build's version, its copyright,
// changelog and manual page and none of the bench tools; the Prometheus rules pass
// promtool, and every metric that the rules and the Grafana dashboard use is one that
// /metrics serves. lintian and promtool are part of the test command's packages (bash
// scripts/install-deps.sh test): a missing one fails these cases.
#include "support/EventQueue.h"
#include "support/ServerProcess.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TestDatabase.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace veltaro {
namespace {

namespace fs = std::filesystem;
using test::Shell;
using ::testing::HasSubstr;

// Lintian's remaining findings, each an information tag rather than an error or a warning:
//   binary-has-unneeded-section: strip leaves the compiler's .comment note;
//   package-supports-alternative-init-but-no-init.d-script: the service is systemd's only
//     (Type=notify, sandboxing), as the guide says;
//   spelling-error-in-binary timout: the log line "5 seconds timout while waiting for
//     termination of ..." is kept byte for byte.
const char* const kJustifiedTags[] = {"binary-has-unneeded-section",
                                      "package-supports-alternative-init-but-no-init.d-script",
                                      "spelling-error-in-binary timout timeout"};

bool installed(const std::string& tool) {
    return Shell::run("command -v " + tool).first == 0;
}

// The queries of the rules file (each "expr:" up to the next key) or of the dashboard (each
// "expr" field).
std::string queries(const std::string& text, bool dashboard) {
    std::string found;
    if (dashboard) {
        const std::regex expr("\"expr\": \"((\\\\.|[^\"\\\\])*)\"");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), expr); it != std::sregex_iterator();
             ++it) {
            found += (*it)[1].str() + "\n";
        }
        return found;
    }
    std::istringstream lines(text);
    bool inExpr = false;
    for (std::string line; std::getline(lines, line);) {
        const auto key = line.find_first_not_of(' ');
        if (key != std::string::npos && line.compare(key, 5, "expr:") == 0) {
            inExpr = true;
        } else if (key != std::string::npos && line.find(':') != std::string::npos &&
                   std::regex_match(line.substr(key), std::regex("[a-z_]+:.*"))) {
            inExpr = false;
        }
        if (inExpr) {
            found += line + "\n";
        }
    }
    return found;
}

// Every metric name (veltaro_... and process_...) that `text` mentions.
std::set<std::string> metricNames(const std::string& text) {
    std::set<std::string> names;
    const std::regex name("\\b((veltaro|process)_[a-z0-9_]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
        names.insert((*it)[1]);
    }
    return names;
}

// Served only while a rebuild runs; the test's rebuild of a small database is over before a
// scrape could see it.
const char* const kWhileRebuilding[] = {"veltaro_rebuild_seconds_left"};

class PackageTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        work = std::make_unique<test::TempDir>("veltaro-package");
        packageResult = Shell::run(std::string(VELTARO_CPACK_COMMAND) + " -G DEB --config " +
                                   Shell::quoted(fs::path(VELTARO_BINARY_DIR) / "CPackConfig.cmake") +
                                   " -B " + Shell::quoted(work->path()));
        for (const fs::directory_entry& entry : fs::directory_iterator(work->path())) {
            if (entry.path().extension() == ".deb") {
                package = entry.path();
            }
        }
    }
    static void TearDownTestSuite() { work.reset(); }

    static void requirePackage() {
        ASSERT_EQ(packageResult.first, 0) << packageResult.second;
        ASSERT_FALSE(package.empty()) << packageResult.second;
    }
    static std::string dpkgDeb(const std::string& arguments) {
        const auto [status, output] = Shell::run("dpkg-deb " + arguments + " " + Shell::quoted(package));
        EXPECT_EQ(status, 0) << output;
        return output;
    }

    static inline std::unique_ptr<test::TempDir> work;
    static inline std::pair<int, std::string> packageResult;
    static inline fs::path package;
};

TEST_F(PackageTest, LintianFindsNothingButTheJustifiedInformationTags) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP()
        << "the sanitizer build is a Debug build without fortify: lintian is checked on the package of "
           "the release build";
#endif
    requirePackage();
    ASSERT_TRUE(installed("lintian"))
        << "lintian is not installed (bash scripts/install-deps.sh test installs it)";
    const auto [status, output] =
        Shell::run("lintian --display-info --tag-display-limit 0 " + Shell::quoted(package));
    EXPECT_EQ(status, 0) << output;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line[1] != ':' || line[2] != ' ') {
            continue;  // "running with root privileges is not recommended!" and the like
        }
        bool justified = false;
        for (const char* tag : kJustifiedTags) {
            justified = justified || (line[0] == 'I' && line.find(tag) != std::string::npos);
        }
        EXPECT_TRUE(justified || line[0] == 'N' || line[0] == 'P') << line;
    }
}

TEST_F(PackageTest, PackageCarriesTheBuildsVersionItsDocumentsAndNoBenchTools) {
    requirePackage();
    const std::string fields = dpkgDeb("-f");
    EXPECT_THAT(fields, HasSubstr("Version: " VELTARO_VERSION "\n"));
    const std::string maintainer = fields.substr(fields.find("Maintainer: "));
    EXPECT_THAT(maintainer.substr(0, maintainer.find('\n')), ::testing::Not(HasSubstr("localhost")));

    const std::string contents = dpkgDeb("-c");
    for (const char* file :
         {"./usr/bin/qvserver", "./usr/share/man/man8/qvserver.8.gz", "./usr/share/doc/veltaro/copyright",
          "./usr/share/doc/veltaro/changelog.gz", "./usr/share/doc/veltaro/monitoring/veltaro.rules.yml",
          "./usr/share/doc/veltaro/monitoring/veltaro.dashboard.json", "./lib/systemd/system/veltaro.service",
          "./etc/veltaro/veltaro.conf"}) {
        EXPECT_THAT(contents, HasSubstr(std::string(" ") + file + "\n")) << file;
    }
    EXPECT_THAT(contents, ::testing::Not(HasSubstr("bench")));
    // The state and log directories are postinst's: dpkg would remove them when empty and
    // warn about them when not.
    EXPECT_THAT(contents, ::testing::Not(HasSubstr(" ./var/")));

    const fs::path control = work->path() / "control";
    const auto [status, output] =
        Shell::run("dpkg-deb -e " + Shell::quoted(package) + " " + Shell::quoted(control));
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(test::readFile(control / "conffiles"), "/etc/veltaro/veltaro.conf\n");
    // The changelog's newest entry is the package's version.
    const auto changelog = Shell::run("dpkg-deb --fsys-tarfile " + Shell::quoted(package) +
                                      " | tar -xO ./usr/share/doc/veltaro/changelog.gz | gzip -dc");
    EXPECT_EQ(changelog.second.rfind("veltaro (" VELTARO_VERSION ") ", 0), 0u) << changelog.second;
}

TEST_F(PackageTest, AlertRulesPassPromtool) {
    ASSERT_TRUE(installed("promtool"))
        << "promtool is not installed (bash scripts/install-deps.sh test installs "
           "the package prometheus)";
    const auto [status, output] =
        Shell::run("promtool check rules " +
                   Shell::quoted(fs::path(VELTARO_SOURCE_DIR) / "packaging/veltaro.rules.yml"));
    EXPECT_EQ(status, 0) << output;
    EXPECT_THAT(output, HasSubstr("SUCCESS: 6 rules found"));
}

// A rule or a panel on a name that /metrics does not serve would never fire or show.
TEST_F(PackageTest, RulesAndDashboardUseOnlyMetricsTheServerServes) {
    test::TestDatabase database("e2e_package", {3});
    test::ServerProcess server(database);
    server.start();
    // A rebuild and a search, so that the series shown only after them are served too.
    test::EventQueue events(database);
    events.add("REBUILD_ALL_INDEXES", "");
    ASSERT_TRUE(events.drain(server));
    server.request("GET /search?qll=spooler&srt=0&dsp=10&typ=0&lub=0&pg=1&ds=0&liu=7&tf=0 HTTP/1.0\r\n\r\n");
    const std::string metrics = server.request("GET /metrics HTTP/1.0\r\n\r\n");
    std::set<std::string> served;
    std::istringstream lines(metrics.substr(metrics.find("\r\n\r\n") + 4));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') {
            served.insert(line.substr(0, line.find_first_of("{ ")));
        }
    }
    ASSERT_TRUE(served.count("veltaro_rebuild_lessons_done")) << metrics;

    for (const char* name : kWhileRebuilding) {
        served.insert(name);
    }
    for (const char* file : {"packaging/veltaro.rules.yml", "packaging/veltaro.dashboard.json"}) {
        const std::string text = test::readFile(fs::path(VELTARO_SOURCE_DIR) / file);
        const std::set<std::string> used =
            metricNames(queries(text, std::string(file).find(".json") != std::string::npos));
        EXPECT_GE(used.size(), 5u) << file;
        for (const std::string& name : used) {
            EXPECT_TRUE(served.count(name)) << file << " uses " << name << ", which /metrics does not serve";
        }
    }
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
}  // namespace veltaro
