// Flying offline: with the sign-in service out of reach, a remembered pilot's stored
// session lets the game start; a refusal by the service, or an account that is not
// remembered, keeps it shut.
#include "launch/launch.h"

#include "auth/session.h"
#include "settings/config.h"
#include "support/auth_server.h"
#include "support/fake_game.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using Fault = AuthServer::Fault;
using Route = AuthServer::Route;

constexpr const char* kKey = "sb_publishable_test_key_0123456789abcdefghijkl";
constexpr const char* kPilot = "pilot@example.test";
// Nothing listens on port 1 of the loopback: every connection is refused.
constexpr const char* kClosedPort = "http://127.0.0.1:1";

class OfflineLaunchTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(server_.start());
        server_.add_user(kPilot, "pw");
        record_ = home_.root() / "game-record.txt";
        ::setenv(kFakeGameRecordEnv, record_.c_str(), 1);
        install_fake_game(home_.data_dir() / "simulators" / "next" / "game");
        app().endpoints.auth_key = kKey;
        app().endpoints.auth_url = server_.url();
    }
    void TearDown() override { ::unsetenv(kFakeGameRecordEnv); }

    App& app() { return home_.app(); }

    // The pilot as after a restart of the launcher: settings only, no live session.
    void pilot(bool remember) {
        Config c;
        c.accounts.push_back(Account{kPilot, remember, remember ? std::optional(server_.issue_refresh_token(kPilot))
                                                                : std::nullopt});
        c.active_email = kPilot;
        ASSERT_TRUE(write_config(app(), c));
        if (!remember) {
            // Signed in earlier in this run; its access token has run out.
            std::lock_guard lock(app().sessions.mutex);
            app().sessions.slot = LiveSession{kPilot, "old", server_.issue_refresh_token(kPilot), home_.now - 5};
        }
    }

    struct Outcome {
        std::expected<void, std::string> result;
        bool offline;
    };
    Outcome launch() {
        bool offline = false;
        auto result = block_on(home_.runtime(), launch_game(app(), SimulatorId::next, &offline));
        return {result, offline};
    }
    bool game_started() { return wait_for_fake_game(record_).has_value(); }
    // A launch refused at its session check writes no handoff and starts nothing.
    bool handoff_written() { return fs::exists(home_.data_dir() / "simulators" / "next" / "userdata" / "handoffs"); }

    TempHome home_;
    AuthServer server_{kKey};
    fs::path record_;
};

TEST_F(OfflineLaunchTest, ARememberedPilotFliesWithTheServiceOutOfReach) {
    struct Case {
        const char* name;
        bool closed;
        std::optional<Fault> fault;
    } cases[] = {
        {"port closed", true, std::nullopt},
        {"503 with an HTML page", false, Fault::reply(503, "<html><body>Service Unavailable</body></html>", "text/html")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record_);
        pilot(true);
        if (c.fault) server_.add_fault(Route::refresh, *c.fault);
        app().endpoints.auth_url = c.closed ? kClosedPort : server_.url();
        auto got = launch();
        ASSERT_TRUE(got.result) << got.result.error();
        EXPECT_TRUE(got.offline);
        EXPECT_TRUE(game_started());
        EXPECT_FALSE(app().sessions.copy()) << "no session was made up";
    }
}

TEST_F(OfflineLaunchTest, TheServiceAnsweringMeansOnline) {
    pilot(true);
    auto got = launch();
    ASSERT_TRUE(got.result) << got.result.error();
    EXPECT_FALSE(got.offline);
    EXPECT_TRUE(game_started());
}

TEST_F(OfflineLaunchTest, ARefusedSessionKeepsTheGameShut) {
    pilot(true);
    server_.revoke_refresh_tokens(kPilot);
    auto got = launch();
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error(), "The session for pilot@example.test expired. Please sign in again.");
    EXPECT_FALSE(got.offline);
    EXPECT_FALSE(handoff_written());
}

TEST_F(OfflineLaunchTest, APilotNotRememberedNeedsTheService) {
    pilot(false);
    app().endpoints.auth_url = kClosedPort;
    auto got = launch();
    ASSERT_FALSE(got.result);
    EXPECT_FALSE(got.result.error().empty());
    EXPECT_FALSE(handoff_written());
}

}  // namespace
}  // namespace veltaris
