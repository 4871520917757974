// Two launcher processes on one home: veltaris-bridge changing the install location in a
// loop while a second veltaris-bridge signs in again and again. Every sign-in and the last
// install location survive, because each read-change-write of the settings file holds the
// file lock beside it.
#include "platform/json.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "support/auth_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>

namespace veltaris::hostile {
namespace {

using testing::Bridge;
using testing::TempFolder;


constexpr const char* kApiKey = "sb_publishable_hostile_test_key_0123456789abcd";
// Also the least number of location changes that counts as a real overlap, see the check on moves
// below.
constexpr int kSignIns = 30;

TEST(TwoProcesses, SignInsAndInstallLocationChangesAllSurvive) {
    TempFolder home;
    AuthServer auth(kApiKey);
    ASSERT_TRUE(auth.start());
    for (int i = 0; i < kSignIns; ++i) auth.add_user("pilot" + std::to_string(i) + "@example.com", "pw");
    const std::vector<std::string> options = {"--auth-url", auth.url(), "--auth-key", kApiKey,
                                              "--update-url", "http://127.0.0.1:9", "--site-url", "http://127.0.0.1:9"};

    Bridge mover(options, home.path());
    Bridge signer(options, home.path());
    ASSERT_TRUE(mover.started()) << mover.output();
    ASSERT_TRUE(signer.started()) << signer.output();

    const std::string parents[] = {(home.path() / "games-a").string(), (home.path() / "games-b").string()};
    std::atomic<bool> done{false};
    std::atomic<int> moves{0}, move_failures{0};
    std::string last_root;
    std::thread moving([&] {
        for (int i = 0; !done; ++i) {
            Json r = mover.invoke("set_install_location", {{"parent", parents[i % 2]}, {"simulator", "next"}});
            if (r.contains("ok")) {
                last_root = r["ok"].get<std::string>();
                ++moves;
            } else {
                ++move_failures;
            }
        }
    });
    // The sign-ins start once the other process is changing the location, and the moves it
    // finishes meanwhile are what shows the two overlapping (a count against the number of
    // sign-ins would depend on how fast each kind of write is on a busy machine).
    for (int waited = 0; moves == 0 && move_failures == 0 && waited < 1000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int moves_before = moves;
    int failed_sign_ins = 0;
    for (int i = 0; i < kSignIns; ++i) {
        Json r = signer.invoke("sign_in", {{"email", "pilot" + std::to_string(i) + "@example.com"},
                                           {"password", "pw"},
                                           {"remember", true}});
        if (!r.contains("ok")) ++failed_sign_ins;
    }
    const int moves_during = moves - moves_before;
    done = true;
    moving.join();
    ASSERT_EQ(failed_sign_ins, 0);
    ASSERT_EQ(move_failures, 0);
    EXPECT_GE(moves_during, 3) << "the two processes hardly overlapped";

    std::ifstream in(home.path() / "config" / "com.veltaris.launcher" / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    Json config = Json::parse(text.str());
    std::vector<std::string> emails;
    for (const auto& a : config["accounts"]) emails.push_back(a["email"].get<std::string>());
    std::size_t lost = static_cast<std::size_t>(kSignIns) - emails.size();
    EXPECT_EQ(emails.size(), static_cast<std::size_t>(kSignIns)) << lost << " of " << kSignIns << " sign-ins were lost";
    for (int i = 0; i < kSignIns && i < static_cast<int>(emails.size()); ++i)
        EXPECT_EQ(emails[i], "pilot" + std::to_string(i) + "@example.com");
    EXPECT_EQ(config["active_email"], "pilot" + std::to_string(kSignIns - 1) + "@example.com");
    EXPECT_EQ(config["next"]["install_root"], last_root);
}

}  // namespace
}  // namespace veltaris::hostile
