// The session keeper: expiry of new sessions, when a token is reused or refreshed, and
// what a refresh leaves in memory and in the settings file.
#include "auth_fixture.h"

#include <fstream>

namespace veltaris {
namespace {

using Route = AuthServer::Route;
using Fault = AuthServer::Fault;

// Every test starts with the service knowing kPilot, but with no account in the settings and no
// live session. The helpers run the session coroutines to their end, so a test reads a plain value
// or an error sentence.
class SessionTest : public AuthFixture {
protected:
    static constexpr const char* kPilot = "pilot@example.com";

    void SetUp() override {
        AuthFixture::SetUp();
        server.add_user(kPilot, "secret-password");
    }

    std::expected<std::string, std::string> token() { return run(valid_token(app())); }
    // `fallback` stands for the address the user typed. It is used when the reply carries no
    // readable e-mail of its own.
    std::expected<std::string, std::string> apply(const Json& reply, bool remember = true,
                                                  std::optional<std::string> fallback = std::nullopt) {
        return run(apply_session(app(), reply, remember, std::move(fallback)));
    }

    // A remembered, active account whose token the server knows.
    std::string remembered(const std::string& email) {
        server.add_user(email, "pw-" + email);
        auto refresh = server.issue_refresh_token(email);
        Config c = settings();
        // Appends to the settings already on disk, so a second call for the same address in one
        // test adds a second entry unless the file is removed first. No live session is created,
        // which means the next token() has to refresh with the token returned here.
        c.accounts.push_back(Account{email, true, refresh});
        c.active_email = email;
        write_settings(c);
        return refresh;
    }
};

// A whole, non-negative `expires_at` wins, even when it is 0. Otherwise `expires_in` is added to
// the current time, and if that is unusable too the session gets 3600 seconds. So -5 with
// `expires_in` 100 gives t + 100, and `expires_in` 2.5 alone gives t + 3600. The last case must
// stop at the largest 64-bit value: a plain sum would wrap round to t - 1 and the session would
// look expired.
TEST_F(SessionTest, ExpiryOfANewSession) {
    const std::uint64_t t = home.now;
    struct Case {
        Json extra;
        std::uint64_t expiry;
    } cases[] = {
        {Json{{"expires_at", 123}}, 123},
        {Json{{"expires_at", 0}, {"expires_in", 100}}, 0},
        {Json{{"expires_at", -5}, {"expires_in", 100}}, t + 100},
        {Json{{"expires_at", 1.5}, {"expires_in", 100}}, t + 100},
        {Json{{"expires_at", "soon"}, {"expires_in", 100}}, t + 100},
        {Json{{"expires_in", 2.5}}, t + 3600},
        {Json{{"expires_in", -1}}, t + 3600},
        {Json{{"expires_in", nullptr}}, t + 3600},
        {Json::object(), t + 3600},
        {Json{{"expires_in", 18446744073709551615ull}}, 18446744073709551615ull},
    };
    for (const auto& c : cases) {
        Json reply{{"access_token", "at"}, {"user", {{"email", kPilot}}}};
        // Lays the case's members over the base reply. The empty object leaves the reply without
        // either expiry field, which is how the default is reached.
        reply.update(c.extra);
        ASSERT_TRUE(apply(reply)) << reply.dump();
        EXPECT_EQ(live()->expiry, c.expiry) << reply.dump();
    }
}

// The reply's own e-mail is preferred and kept in its spelling; one that is missing or not a
// string gives way to the fallback. A usable access token is required as well: an empty or null
// token, or a reply that is an array, is refused even though a fallback address is at hand.
TEST_F(SessionTest, AppliedSessionIsRecordedUnderTheRightEmail) {
    struct Case {
        Json reply;
        std::optional<std::string> fallback;
        std::string outcome;  // the recorded e-mail or the sentence
    } cases[] = {
        {Json{{"access_token", "at"}, {"user", {{"email", "Reply@Example.com"}}}}, "typed@example.com", "Reply@Example.com"},
        {Json{{"access_token", "at"}, {"user", {{"email", 7}}}}, "typed@example.com", "typed@example.com"},
        {Json{{"access_token", "at"}, {"user", "someone"}}, "typed@example.com", "typed@example.com"},
        {Json{{"access_token", "at"}}, std::nullopt, "no account email returned"},
        {Json{{"access_token", ""}, {"user", {{"email", kPilot}}}}, "x@example.com", "no session returned"},
        {Json{{"access_token", nullptr}}, "x@example.com", "no session returned"},
        {Json::array({Json{{"access_token", "at"}}}), "x@example.com", "no session returned"},
    };
    for (const auto& c : cases) {
        // Clears both memory and disk, so that a refused reply cannot be mistaken for a recorded
        // one through leftovers of the round before.
        restart();
        std::filesystem::remove(home.config_file());
        auto got = apply(c.reply, true, c.fallback);
        // The branch follows what happened, not what the case expects. A wrongly accepted reply
        // still fails, because its e-mail cannot equal the expected sentence.
        if (got) {
            EXPECT_EQ(*got, c.outcome) << c.reply.dump();
            EXPECT_EQ(live()->email, c.outcome);
            EXPECT_EQ(settings().active_email, c.outcome);
        } else {
            EXPECT_EQ(got.error(), c.outcome) << c.reply.dump();
            EXPECT_FALSE(live()) << "a refused reply must not become the live session";
            EXPECT_FALSE(std::filesystem::exists(home.config_file())) << "nor be recorded";
        }
    }
}

TEST_F(SessionTest, TokenIsReusedOnlyWhileValidForMoreThanAMinute) {
    // The limit is strict: 61 seconds left is reused, exactly 60 is already refreshed.
    for (std::uint64_t left : {61u, 60u, 0u}) {
        // remembered() appends to the existing settings, so without this each round would add
        // another entry for kPilot.
        std::filesystem::remove(home.config_file());
        auto refresh = remembered(kPilot);
        {
            // The slot is shared with the session code and guarded by this mutex. The inner block
            // gives the lock up before token() has to look at the same slot.
            std::lock_guard lock(app().sessions.mutex);
            app().sessions.slot = LiveSession{kPilot, "live-access", refresh, home.now + left};
        }
        // Drops the requests of earlier rounds, so the counts below speak for this round alone.
        server.clear_requests();
        auto got = token();
        ASSERT_TRUE(got) << got.error();
        if (left > 60) {
            EXPECT_EQ(*got, "live-access");
            EXPECT_TRUE(server.requests().empty());
        } else {
            EXPECT_NE(*got, "live-access") << left << " seconds left";
            auto sent = server.requests(Route::refresh);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(Json::parse(sent[0].body)["refresh_token"], refresh) << "the live session's own token";
            EXPECT_EQ(live()->access_token, *got);
        }
    }
}

// A refresh token is good for one use. The replacement has to reach both the settings file and the
// live session, or the next refresh would present the spent one and be refused.
TEST_F(SessionTest, RefreshRotatesTheStoredToken) {
    auto first = remembered(kPilot);
    ASSERT_TRUE(token());
    auto stored = settings().accounts.at(0).refresh_token;
    ASSERT_TRUE(stored);
    EXPECT_NE(*stored, first);
    EXPECT_FALSE(server.refresh_token_valid(first));
    EXPECT_TRUE(server.refresh_token_valid(*stored));
    EXPECT_EQ(live()->refresh_token, *stored);
}

// A refusal must not erase the stored token or sign the pilot out. The whole settings text is
// compared, and the second call shows that the token is still there to be sent again.
TEST_F(SessionTest, ARefusedRefreshLeavesEverythingInPlace) {
    auto refresh = remembered(kPilot);
    server.revoke_refresh_tokens(kPilot);
    const std::string before = settings_text();
    const std::string sentence = "The session for pilot@example.com expired. Please sign in again.";
    EXPECT_EQ(token().error(), sentence);
    EXPECT_EQ(token().error(), sentence);
    EXPECT_EQ(settings_text(), before);
    auto sent = server.requests(Route::refresh);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, sent[1].body) << "the same stored token is tried again";
    EXPECT_EQ(Json::parse(sent[1].body)["refresh_token"], refresh);
    EXPECT_FALSE(live());
}

// The live session belongs to the active account, so its refresh token is the one sent, even
// though it is empty and the settings hold a valid one. There is no falling back to the stored
// token.
TEST_F(SessionTest, ExpiredLiveSessionWithoutRefreshTokenSendsAnEmptyOne) {
    remembered(kPilot);
    {
        std::lock_guard lock(app().sessions.mutex);
        app().sessions.slot = LiveSession{kPilot, "old", "", home.now - 5};
    }
    EXPECT_FALSE(token());
    auto sent = server.requests(Route::refresh);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"refresh_token":""})");
}

TEST_F(SessionTest, AnotherAccountsLiveSessionIsReplacedByTheActiveOnes) {
    remembered("b@example.com");
    {
        std::lock_guard lock(app().sessions.mutex);
        // This session has an hour left, so only its e-mail, which differs from the active
        // account's, can be the reason for a refresh.
        app().sessions.slot = LiveSession{"a@example.com", "a-access", "a-refresh", home.now + 3600};
    }
    auto got = token();
    ASSERT_TRUE(got) << got.error();
    EXPECT_NE(*got, "a-access");
    EXPECT_EQ(live()->email, "b@example.com");
}

// Signing in without "remember" still lists the account, but without a refresh token. The session
// then lives in memory alone: it serves tokens until the restart, after which the password is
// needed again.
TEST_F(SessionTest, ForgottenSessionOfAnAccountNotRemembered) {
    ASSERT_TRUE(sign_in(kPilot, "secret-password", false));
    auto c = settings();
    ASSERT_EQ(c.accounts.size(), 1u);
    EXPECT_FALSE(c.accounts[0].refresh_token);
    EXPECT_TRUE(token()) << "served from the live session in the same run";
    EXPECT_TRUE(server.requests(Route::refresh).empty());
    restart();
    EXPECT_EQ(token().error(), "Enter the password for pilot@example.com to sign in.");
}

// With no active account there is nothing to refresh, so the call fails before it reaches the
// network.
TEST_F(SessionTest, NotSignedIn) {
    EXPECT_EQ(token().error(), "Not signed in.");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(SessionTest, ReplyWithoutRefreshTokenRemovesTheStoredOne) {
    remembered(kPilot);
    // The scripted reply takes the place of the service's normal answer and has no
    // `refresh_token`. The old token is removed and not kept, while the account stays marked as
    // remembered.
    server.add_fault(Route::refresh, Fault::reply(200, R"({"access_token":"new","user":{"email":"pilot@example.com"}})"));
    ASSERT_TRUE(token());
    auto c = settings();
    EXPECT_TRUE(c.accounts.at(0).remember);
    EXPECT_FALSE(c.accounts.at(0).refresh_token);
}

TEST_F(SessionTest, RefreshReplyForAnotherSpellingRecordsTheRepliedEmail) {
    // The service keeps addresses in lower case; the remembered one has capitals.
    server.add_user(kPilot, "pw");
    auto refresh = server.issue_refresh_token(kPilot);
    Config c;
    // Accounts are matched by exact spelling. The reply names the lower-case address, so the entry
    // with capitals stays at index 0 and a new one is added at index 1 and made active.
    c.accounts.push_back(Account{"Pilot@Example.com", true, refresh});
    c.active_email = "Pilot@Example.com";
    write_settings(c);
    ASSERT_TRUE(token());
    c = settings();
    ASSERT_EQ(c.accounts.size(), 2u);
    EXPECT_EQ(c.accounts[1].email, kPilot);
    EXPECT_TRUE(c.accounts[1].refresh_token);
    EXPECT_EQ(c.active_email, kPilot);
    EXPECT_EQ(live()->email, kPilot);
}

TEST_F(SessionTest, ASessionSurvivesAFailedSettingsWrite) {
    // A file where the settings folder should be makes every write fail.
    std::filesystem::create_directories(home.config_dir().parent_path());
    // The temporary stream is closed at the end of this statement, so the file is in place before
    // apply() tries to write below it.
    std::ofstream(home.config_dir()) << "not a folder";
    auto got = apply(Json{{"access_token", "at"}, {"user", {{"email", kPilot}}}});
    // The caller gets the write error although the session is already usable in memory, so a
    // failure here does not mean that nobody is signed in.
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
    EXPECT_EQ(live()->access_token, "at");
}

// The check before a launch: a remembered pilot flies on the stored session while the
// service is out of reach, never when the service refuses the session.
TEST_F(SessionTest, CheckBeforeALaunchFliesOfflineOnlyWhenTheServiceIsOutOfReach) {
    const std::string expired = "The session for pilot@example.com expired. Please sign in again.";
    enum class Pilot { remembered, not_remembered, remembered_without_token };
    // Two things decide the outcome. A closed port, a dropped connection, a 5xx status or a 200
    // that is not JSON counts as out of reach, while a 400 or 403 with the service's JSON is a
    // refusal. Out of reach turns into "offline" only for an account that is remembered and has a
    // stored token; the other two kinds get an error.
    struct Case {
        const char* name;
        Pilot account;
        std::optional<Fault> fault;  // none: the service answers normally
        bool port_closed;
        std::string outcome;  // "online", "offline", a sentence, or "" for the client's own description
    } cases[] = {
        {"port closed", Pilot::remembered, std::nullopt, true, "offline"},
        {"503 with an HTML page", Pilot::remembered, Fault::reply(503, "<html>busy</html>", "text/html"), false, "offline"},
        {"502 with an empty body", Pilot::remembered, Fault::reply(502, ""), false, "offline"},
        {"500 with the service's JSON", Pilot::remembered, Fault::reply(500, R"({"msg":"boom"})"), false, "offline"},
        {"200 that is not JSON", Pilot::remembered, Fault::reply(200, "<html>portal</html>", "text/html"), false, "offline"},
        {"connection dropped", Pilot::remembered, Fault::drop(), false, "offline"},
        {"refused: reused token", Pilot::remembered,
         Fault::reply(400, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token: Already Used"})"), false,
         expired},
        {"refused: banned", Pilot::remembered, Fault::reply(403, R"({"msg":"User is banned"})"), false, expired},
        {"service answers", Pilot::remembered, std::nullopt, false, "online"},
        {"not remembered, port closed", Pilot::not_remembered, std::nullopt, true, ""},
        {"not remembered, 503", Pilot::not_remembered, Fault::reply(503, "<html>busy</html>", "text/html"), false, ""},
        {"no stored token, port closed", Pilot::remembered_without_token, std::nullopt, true, ""},
    };
    const std::string url = server.url();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        server.clear_faults();
        // Cases with a closed port overwrite this address, so it is set again in every round.
        app().endpoints.auth_url = url;
        Config settings_before;
        auto refresh = server.issue_refresh_token(kPilot);
        // Built from an empty Config, not from the file, so each round has exactly one account.
        settings_before.accounts.push_back(
            Account{kPilot, c.account != Pilot::not_remembered,
                              c.account == Pilot::remembered ? std::optional(refresh) : std::nullopt});
        settings_before.active_email = kPilot;
        write_settings(settings_before);
        if (c.account != Pilot::remembered) {
            // An expired live session still holds a refresh token: the only way on is the service.
            std::lock_guard lock(app().sessions.mutex);
            app().sessions.slot = LiveSession{kPilot, "old", refresh, home.now - 5};
        }
        if (c.fault) server.add_fault(Route::refresh, *c.fault);
        // A loopback port where no listener is expected, so the connection fails quickly and
        // without leaving the machine.
        if (c.port_closed) app().endpoints.auth_url = "http://127.0.0.1:1";
        const std::string before = settings_text();

        auto got = run(check_session(app()));
        if (c.outcome == "online" || c.outcome == "offline") {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got == SessionCheck::offline ? "offline" : "online", c.outcome);
        } else {
            ASSERT_FALSE(got);
            // The client's wording is left open here; the check only asks for a character that is
            // not a space, which an empty string fails too.
            if (c.outcome.empty()) EXPECT_NE(got.error().find_first_not_of(' '), std::string::npos);
            else EXPECT_EQ(got.error(), c.outcome);
        }
        // The online case is left out because a successful refresh rotates the stored token and so
        // rewrites the file.
        if (c.outcome != "online") EXPECT_EQ(settings_text(), before) << "a failed or offline check changes nothing";
        // valid_token itself still fails whenever the service gives no session.
        if (c.outcome == "offline") {
            // The check has used up the first fault, so it is added again for the refresh that
            // token() makes.
            if (c.fault) server.add_fault(Route::refresh, *c.fault);
            EXPECT_FALSE(token());
        }
    }
}

}  // namespace
}  // namespace veltaris
