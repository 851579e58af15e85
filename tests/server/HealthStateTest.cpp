// The state behind /health and /metrics, against stand-ins for the database: a port that
// takes connections and never answers (a frozen server) and a port nobody listens on. Reading
// the state never waits for the probe, a probe past its budget shows as "No answer", and the
// end does not wait for a probe that hangs.
#include "server/HealthReport.h"
#include "server/HealthState.h"

#include "base/ConfigReader.h"
#include "base/Socket.h"
#include "support/ServerProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace veltaro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a reading that waited for the probe would take its 700 ms budget or more.
constexpr auto kReadBound = 300ms;

void configureDatabase(int port) {
    ConfigReader::clear();
    ConfigReader::put("db.host", "127.0.0.1:" + std::to_string(port));
    ConfigReader::put("db.name", "none");
    ConfigReader::put("db.user", "nobody");
    ConfigReader::put("db.password", "");
}

// The state's reading once `holds` is true of it (within 10 s), each reading checked to
// come at once.
HealthState::Snapshot readingOnce(const HealthState& state,
                                  const std::function<bool(const HealthState::Snapshot&)>& holds) {
    const auto until = Clock::now() + 10s;
    for (;;) {
        const auto started = Clock::now();
        HealthState::Snapshot snapshot = state.current();
        EXPECT_LT(Clock::now() - started, kReadBound);
        if (holds(snapshot) || Clock::now() > until) {
            EXPECT_TRUE(holds(snapshot)) << snapshot.database.error;
            return snapshot;
        }
        std::this_thread::sleep_for(50ms);
    }
}

TEST(HealthStateTest, AFrozenDatabaseShowsAsNoAnswerWithoutAReadingWaiting) {
    // Connections complete in the kernel's backlog; nothing ever answers them.
    Socket frozen = Socket::listenOn(0, 50);
    configureDatabase(frozen.localPort());
    const auto started = Clock::now();
    auto state = std::make_unique<HealthState>();
    // The start waits for the first probe at most its budget (and for the index).
    EXPECT_LT(Clock::now() - started, 5s);

    const HealthState::Snapshot snapshot = readingOnce(*state, [](const HealthState::Snapshot& s) {
        return s.database.error == HealthState::noAnswerText();
    });
    EXPECT_FALSE(snapshot.database.reachable);
    EXPECT_EQ(HealthState::noAnswerText(), "No answer within 700 ms.");
    // The age grows while the probe goes on waiting.
    std::this_thread::sleep_for(300ms);
    const HealthState::Snapshot later = state->current();
    EXPECT_EQ(later.database.error, HealthState::noAnswerText());
    EXPECT_GT(later.databaseAge, snapshot.databaseAge);
    // The index was never set up: its part says why, the report says it on its line.
    EXPECT_FALSE(later.index.has_value());
    EXPECT_FALSE(later.indexError.empty());
    const std::string body = HealthReport::body(later);
    EXPECT_EQ(body.rfind("database:unreachable [No answer within 700 ms.]\ndatabase.probe_age_ms:", 0), 0u)
        << body;
    EXPECT_NE(body.find("\nindex:unreadable ["), std::string::npos) << body;
    EXPECT_NE(body.find("\nqueue.rows:unknown\n"), std::string::npos) << body;

    // The end does not wait for the probe that hangs.
    const auto ending = Clock::now();
    state.reset();
    EXPECT_LT(Clock::now() - ending, 1500ms);
    ConfigReader::clear();
}

TEST(HealthStateTest, AStoppedDatabaseShowsTheClientsError) {
    configureDatabase(test::ServerProcess::freePort());
    HealthState state;
    const HealthState::Snapshot snapshot = readingOnce(state, [](const HealthState::Snapshot& s) {
        return s.database.error.find("Can't connect") != std::string::npos;
    });
    EXPECT_FALSE(snapshot.database.reachable);
    EXPECT_LT(snapshot.databaseAge, 5s);
    ConfigReader::clear();
}

}  // namespace
}  // namespace veltaro
