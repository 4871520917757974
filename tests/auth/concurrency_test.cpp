// Account work runs one command at a time in request order, and a slow service never
// holds up the commands that do not wait for account work.
#include "auth_fixture.h"

#include <thread>

namespace veltaris {
namespace {

using Route = AuthServer::Route;
using Fault = AuthServer::Fault;
using namespace std::chrono_literals;

class ConcurrencyTest : public AuthFixture {
public:
    void SetUp() override {
        AuthFixture::SetUp();
        for (int i = 1; i <= 4; ++i) server.add_user(email(i), "pw-" + std::to_string(i));
        // An unrelated command that needs nothing but a free runtime thread, as a
        // manifest fetch would.
        dispatcher.add_async("probe", [](App&, Args) -> awaitable<CommandResult> { co_return Json("probe"); });
    }

    static std::string email(int i) { return "pilot" + std::to_string(i) + "@example.com"; }

    std::future<CommandResult> start_sign_in(int i) {
        return start("sign_in", Json{{"email", email(i)}, {"password", "pw-" + std::to_string(i)}, {"remember", true}});
    }
};

TEST_F(ConcurrencyTest, AccountCommandsRunOneAtATimeInRequestOrder) {
    server.add_fault(Route::password, Fault::stall());
    auto first = start_sign_in(1);
    ASSERT_TRUE(server.wait_for_stalled(1, kHangGuard));

    std::vector<std::future<CommandResult>> queued;
    for (int i = 2; i <= 4; ++i) {
        queued.push_back(start_sign_in(i));
        // Gives the task time to ask for the permit, so the asking order is the one written here.
        std::this_thread::sleep_for(100ms);
    }
    auto out = start("sign_out");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests(Route::password).size(), 1u) << "nothing passes the running sign-in";

    server.release_stalled();
    ASSERT_TRUE(wait(first));
    for (auto& f : queued) ASSERT_TRUE(wait(f));
    ASSERT_TRUE(wait(out));

    auto sent = server.requests(Route::password);
    ASSERT_EQ(sent.size(), 4u);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(Json::parse(sent[i - 1].body)["email"], email(i));
    auto c = settings();
    EXPECT_EQ(c.active_email, email(4));
    EXPECT_FALSE(c.accounts.at(3).refresh_token) << "sign_out ran last";
}

TEST_F(ConcurrencyTest, ASlowServiceDelaysOnlyAccountWork) {
    server.add_fault(Route::password, Fault::stall());
    // More stalled password-reset requests than the runtime has threads.
    server.add_fault(Route::recover, Fault::stall(), 5);
    auto slow = start_sign_in(1);
    std::vector<std::future<CommandResult>> resets;
    for (int i = 0; i < 5; ++i) resets.push_back(start("reset_password", Json{{"email", "r@example.com"}}));
    ASSERT_TRUE(server.wait_for_stalled(6, kHangGuard));

    auto probe = start("probe");
    EXPECT_EQ(wait(probe), Json("probe"));
    // auth_state answers at once, before the dispatcher returns.
    bool answered = false;
    dispatcher.dispatch("auth_state", Json::object(), [&](CommandResult r) { answered = r.has_value(); });
    EXPECT_TRUE(answered);
    // A password reset does not queue behind the sign-in.
    auto reset = start("reset_password", Json{{"email", "r@example.com"}});
    EXPECT_EQ(wait(reset), Json(nullptr));
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the sign-in is still waiting";

    server.release_stalled();
    EXPECT_TRUE(wait(slow));
    for (auto& f : resets) EXPECT_TRUE(wait(f));
}

TEST_F(ConcurrencyTest, TokenCheckWaitsForRunningAccountWork) {
    server.add_fault(Route::password, Fault::stall());
    auto slow = start_sign_in(1);
    ASSERT_TRUE(server.wait_for_stalled(1, kHangGuard));
    auto check = std::async(std::launch::async, [this] { return run(valid_token(app())); });
    EXPECT_EQ(check.wait_for(200ms), std::future_status::timeout);
    server.release_stalled();
    ASSERT_TRUE(wait(slow));
    ASSERT_EQ(check.wait_for(kHangGuard), std::future_status::ready);
    auto token = check.get();
    EXPECT_TRUE(token) << "it sees the finished sign-in";
}

TEST_F(ConcurrencyTest, AStoppedServiceReleasesWaitingCommands) {
    server.add_fault(Route::password, Fault::stall());
    auto slow = start_sign_in(1);
    // The second sign-in starts only once the first holds the permit, so it is the
    // one that waits.
    ASSERT_TRUE(server.wait_for_stalled(1, kHangGuard));
    auto next = start_sign_in(2);
    std::this_thread::sleep_for(100ms);
    server.stop();
    auto a = wait(slow), b = wait(next);
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_NE(a.error(), "<no answer>");
    EXPECT_TRUE(b.error().starts_with("error sending request: ")) << b.error();
    EXPECT_FALSE(std::filesystem::exists(home.config_file()));
}

}  // namespace
}  // namespace veltaris
