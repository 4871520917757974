// The account commands through the dispatcher, against the loopback auth service.
#include "auth_fixture.h"

#include "content/location.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltaris {
namespace {

using Route = AuthServer::Route;
using Fault = AuthServer::Fault;

// Runs the account commands by name and checks what each leaves behind: its answer, the settings
// file, the live session and the requests the server saw. Two pieces of state matter throughout:
// the file, which survives restart(), and the single live session, which doesn't. An account is
// ready through either of them, and which one is active is decided separately. Table tests delete
// the file and call restart() before each case, and scripted replies are queued before the command
// that should receive them.
constexpr const char* kA = "a@example.com";
constexpr const char* kB = "b@example.com";
constexpr const char* kC = "c@example.com";

class CommandsTest : public AuthFixture {
public:
    void SetUp() override {
        AuthFixture::SetUp();
        for (const char* e : {kA, kB, kC}) server.add_user(e, std::string("pw-") + e);
    }

    CommandResult in(const char* email, bool remember = true) { return sign_in(email, std::string("pw-") + email, remember); }

    // A failed call is recorded as a test failure and gives null, so the helpers built on this can
    // still return something.
    Json state() {
        auto r = call("auth_state");
        EXPECT_TRUE(r);
        return r ? *r : Json();
    }

    // Gives a copy of the account's row in auth_state, or null if the address isn't listed.
    // Addresses are compared exactly, including letter case.
    Json row(const std::string& email) {
        Json s = state();
        for (const auto& r : s["accounts"])
            if (r["email"] == email) return r;
        return nullptr;
    }
};

TEST_F(CommandsTest, SignInRecordsTheAccountAsTheServiceNamesIt) {
    // Typed with outer spaces and a capital A. The service accepts it and names the user in lower
    // case, and that spelling is what gets stored and returned.
    auto r = sign_in("  A@Example.com\t", "pw-a@example.com");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, kA) << "the reply's user e-mail";
    auto c = settings();
    ASSERT_EQ(c.accounts.size(), 1u);
    EXPECT_EQ(c.accounts[0].email, kA);
    EXPECT_TRUE(c.accounts[0].remember);
    EXPECT_TRUE(server.refresh_token_valid(c.accounts[0].refresh_token.value()));
    EXPECT_EQ(c.active_email, kA);
    EXPECT_EQ(state()["email"], kA);

    struct stat st {};
    ASSERT_EQ(stat(home.config_file().c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds refresh tokens";
}

TEST_F(CommandsTest, SignInRefusedChangesNothing) {
    ASSERT_TRUE(in(kA));
    // Keeps the whole file as text, so a change to any member would show, not just one to the
    // accounts.
    const auto before = settings_text();
    EXPECT_EQ(sign_in(kB, "wrong").error(), "Invalid login credentials");
    EXPECT_EQ(settings_text(), before);
    EXPECT_EQ(live()->email, kA);
}

TEST_F(CommandsTest, SignInNotRememberedIsReadyOnlyUntilRestart) {
    // With remember off, no refresh token reaches the file, so readiness rests on the live session
    // alone. After restart() the account is still listed but not ready, and auth_state gives a
    // null e-mail.
    ASSERT_TRUE(in(kA, false));
    auto r = row(kA);
    EXPECT_EQ(r["remember"], false);
    EXPECT_EQ(r["ready"], true);
    EXPECT_FALSE(settings().accounts[0].refresh_token);
    restart();
    EXPECT_EQ(row(kA)["ready"], false);
    EXPECT_TRUE(state()["email"].is_null());
}

TEST_F(CommandsTest, SignUpOutcomes) {
    // A reply without an access_token member, or one that isn't an object, means the address
    // awaits confirmation. A member that is present but null or empty is an error instead. Neither
    // records an account.
    struct Case {
        const char* name;
        bool needs_confirmation;
        std::optional<std::string> reply;  // a scripted 200 reply instead of the service's own
        std::string outcome;
        bool recorded;
    } cases[] = {
        {"session", false, std::nullopt, "signed_in", true},
        {"confirmation", true, std::nullopt, "confirm", false},
        {"no_access_token_member", false, R"({"user":{"email":"new@example.com"}})", "confirm", false},
        {"not_an_object", false, R"([])", "confirm", false},
        {"null_access_token", false, R"({"access_token":null})", "no session returned", false},
        {"empty_access_token", false, R"({"access_token":""})", "no session returned", false},
        {"no_user_email", false, R"({"access_token":"at"})", "signed_in", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without the file and the session, each case starts with no accounts, so the size check
        // below counts this case alone.
        std::filesystem::remove(home.config_file());
        restart();
        server.set_signup_requires_confirmation(c.needs_confirmation);
        if (c.reply) server.add_fault(Route::signup, Fault::reply(200, *c.reply));
        // The address comes from the case name because the server keeps its users from case to
        // case, and a repeated address would be refused as already registered.
        std::string email = std::string(c.name) + "@example.com";
        auto r = call("sign_up", Json{{"email", " " + email + " "}, {"password", "long-enough"}, {"remember", true}});
        if (r) EXPECT_EQ(*r, c.outcome);
        else EXPECT_EQ(r.error(), c.outcome);
        auto accounts = settings().accounts;
        if (c.recorded) {
            ASSERT_EQ(accounts.size(), 1u);
            EXPECT_EQ(accounts[0].email, email) << "trimmed fallback or the reply's e-mail";
            EXPECT_EQ(live()->email, email);
        } else {
            EXPECT_TRUE(accounts.empty());
            EXPECT_FALSE(live());
        }
    }
}

TEST_F(CommandsTest, SignOutKeepsTheActiveAccount) {
    ASSERT_TRUE(in(kA));
    ASSERT_TRUE(in(kB));
    auto r = call("sign_out");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // Accounts stand in the order of sign-in, a at 0 and b at 1. Signing out clears the token of b
    // but keeps its remember flag and its place as the active account.
    auto c = settings();
    EXPECT_EQ(c.active_email, kB);
    EXPECT_TRUE(c.accounts[1].remember);
    EXPECT_FALSE(c.accounts[1].refresh_token);
    EXPECT_TRUE(c.accounts[0].refresh_token) << "other accounts keep theirs";
    EXPECT_FALSE(live());
    auto b = row(kB);
    EXPECT_EQ(b["active"], true);
    EXPECT_EQ(b["ready"], false);
    EXPECT_TRUE(state()["email"].is_null());
    // The two requests are the two sign-ins, so signing out added none.
    EXPECT_EQ(server.requests().size(), 2u) << "the service is not contacted";
}

TEST_F(CommandsTest, SignOutWithoutActiveAccountRewritesTheFile) {
    // Makes sure the file checked next was created by sign_out, which writes the default settings
    // even when there is nothing to sign out.
    ASSERT_FALSE(std::filesystem::exists(home.config_file()));
    ASSERT_TRUE(call("sign_out"));
    EXPECT_EQ(settings_text(), serialize_config(Config{}));
    // Members the launcher does not know are dropped by the rewrite; the rest stays.
    {
        // The inner scope closes the stream, so the text is in the file before the command reads
        // it.
        std::ofstream out(home.config_file());
        out << R"({"accounts":[{"email":"x@example.com","remember":true,"refresh_token":"t"}],"extra":1})";
    }
    ASSERT_TRUE(call("sign_out"));
    Config expected;
    // No account is active in that file, so the token "t" survives: sign_out clears the active
    // account's token and no other.
    expected.accounts.push_back(Account{"x@example.com", true, "t"});
    EXPECT_EQ(settings_text(), serialize_config(expected));
}

TEST_F(CommandsTest, SwitchAccount) {
    struct Case {
        const char* name;
        std::function<void(CommandsTest&)> prepare;
        Json args;
        std::string outcome;        // e-mail given or the sentence
        std::size_t requests;       // requests made by the switch
        std::string active;         // active_email afterwards
        std::string live;           // owner of the live session afterwards ("" none)
    } cases[] = {
        {"to_live_session_without_request",
         [](CommandsTest& t) {
             // The live session belongs to a while b is active. Switching back needs just that
             // session, so no request is made although its access token is out of date.
             ASSERT_TRUE(t.in(kA));
             // b becomes active without a session of its own.
             ASSERT_TRUE(upsert_account(t.app(), kB, true, "b-token"));
             // Moves the clock for the server as well, since the fixture makes it read the same
             // value.
             t.home.now += 7200;  // the live access token has expired: no matter
         },
         Json{{"email", kA}}, kA, 0, kA, kA},
        {"signed_out_needs_password",
         [](CommandsTest& t) {
             // Signing out removed the stored token of a, and signing in as b replaced the live
             // session, so a has nothing left to use. The null password counts as none given.
             ASSERT_TRUE(t.in(kA));
             ASSERT_TRUE(t.call("sign_out"));
             ASSERT_TRUE(t.in(kB));
         },
         Json{{"email", kA}, {"password", nullptr}}, "password_required", 0, kB, kB},
        {"not_remembered_needs_password",
         [](CommandsTest& t) {
             // Nothing was stored for a, and its live session gave way to that of b, so a password
             // is the one way back.
             ASSERT_TRUE(t.in(kA, false));
             ASSERT_TRUE(t.in(kB));
         },
         Json{{"email", kA}}, "password_required", 0, kB, kB},
        {"letter_case_differs",
         [](CommandsTest& t) { ASSERT_TRUE(t.in(kA)); },
         Json{{"email", "A@example.com"}, {"password", "pw-a@example.com"}}, "That account is not on this device.", 0,
         kA, kA},
        {"with_password",
         [](CommandsTest& t) {
             // A password replaces the missing token and costs one request. It doesn't turn
             // remember on, so still no token is stored.
             ASSERT_TRUE(t.in(kA, false));
             ASSERT_TRUE(t.in(kB));
         },
         Json{{"email", kA}, {"password", "pw-a@example.com"}}, kA, 1, kA, kA},
        {"wrong_password",
         [](CommandsTest& t) {
             // A given password takes precedence over the stored token: a has a usable token, yet
             // the wrong password decides, and b stays active and live.
             ASSERT_TRUE(t.in(kA));
             ASSERT_TRUE(t.in(kB));
         },
         Json{{"email", kA}, {"password", "nope"}}, "Invalid login credentials", 1, kB, kB},
        {"with_stored_token",
         [](CommandsTest& t) {
             // One refresh request is made with the stored token, and the token from the reply
             // takes its place in the file.
             ASSERT_TRUE(t.in(kA));
             ASSERT_TRUE(t.in(kB));
         },
         Json{{"email", kA}}, kA, 1, kA, kA},
        {"stored_token_refused",
         [](CommandsTest& t) {
             ASSERT_TRUE(t.in(kA));
             ASSERT_TRUE(t.in(kB));
             // The refusal leaves a split state: a is active in the file while the live session
             // still belongs to b. The token of a stays stored, so its row goes on saying ready,
             // which reflects that a token exists and not that the service accepts it.
             t.server.revoke_refresh_tokens(kA);
         },
         Json{{"email", kA}}, "The session for a@example.com expired. Please sign in again.", 1, kA, kB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.config_file());
        restart();
        c.prepare(*this);
        // An ASSERT inside prepare returns from that lambda and no further, so the failure has to
        // be checked here to keep the case from running on a broken setup.
        if (HasFatalFailure()) return;
        // Both lines must follow prepare: the snapshot includes the accounts it made, and clearing
        // the log leaves the switch's own requests to be counted.
        const auto stored_before = settings().accounts;
        server.clear_requests();

        auto r = call("switch_account", c.args);
        // The answer and the error share one expected string; the state checks that follow tell
        // success from failure.
        if (r) EXPECT_EQ(*r, c.outcome);
        else EXPECT_EQ(r.error(), c.outcome);
        EXPECT_EQ(server.requests().size(), c.requests);
        auto after = settings();
        EXPECT_EQ(after.active_email, c.active);
        auto session = live();
        EXPECT_EQ(session ? session->email : "", c.live);

        if (std::string(c.name) == "with_stored_token") {
            EXPECT_NE(after.accounts[0].refresh_token, stored_before[0].refresh_token) << "rotated";
            EXPECT_TRUE(server.refresh_token_valid(*after.accounts[0].refresh_token));
        }
        if (std::string(c.name) == "stored_token_refused") {
            EXPECT_EQ(after.accounts, stored_before) << "the stored token stays";
            auto a = row(kA);
            EXPECT_EQ(a["active"], true);
            EXPECT_EQ(a["ready"], true);
        }
        if (std::string(c.name) == "with_password") {
            EXPECT_FALSE(after.accounts[0].remember) << "remember stays as it was";
            EXPECT_FALSE(after.accounts[0].refresh_token);
        }
        if (std::string(c.name) == "to_live_session_without_request") {
            EXPECT_EQ(after.accounts, stored_before);
        }
    }
}

// Shrinks one list step by step: from a, b, c with b active and live, to a and c, then c alone,
// then nothing. The steps depend on each other, so their order can't change.
TEST_F(CommandsTest, RemoveAccount) {
    ASSERT_TRUE(in(kA));
    ASSERT_TRUE(in(kB, false));
    ASSERT_TRUE(in(kC));
    ASSERT_TRUE(call("sign_out"));  // c stays active without a token
    // b wasn't remembered, so it has no token and needs its password. Afterwards it is both active
    // and the owner of the live session.
    ASSERT_TRUE(call("switch_account", Json{{"email", kB}, {"password", "pw-b@example.com"}}));

    // Removing the active account that holds the live session.
    auto r = call("remove_account", Json{{"email", kB}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    auto c = settings();
    ASSERT_EQ(c.accounts.size(), 2u);
    EXPECT_EQ(c.accounts[0].email, kA);
    EXPECT_EQ(c.accounts[1].email, kC);
    EXPECT_EQ(c.active_email, kA) << "the first remaining account";
    EXPECT_FALSE(live());
    // No session is live, yet a counts as ready, because its sign-in stored a refresh token.
    EXPECT_EQ(state()["email"], kA) << "ready through its stored token";

    // The next first account has no token and no session: active but not ready.
    ASSERT_TRUE(call("remove_account", Json{{"email", kA}}));
    // c takes over as the first account left, although its token went with the earlier sign_out.
    EXPECT_EQ(settings().active_email, kC);
    EXPECT_EQ(row(kC)["ready"], false);
    EXPECT_TRUE(state()["email"].is_null());

    // An address that is not listed changes nothing.
    const auto before = settings_text();
    // Removal matches letter case exactly, so the capital C finds nothing, and the command still
    // succeeds.
    ASSERT_TRUE(call("remove_account", Json{{"email", "C@example.com"}}));
    EXPECT_EQ(settings_text(), before);

    ASSERT_TRUE(call("remove_account", Json{{"email", kC}}));
    EXPECT_TRUE(settings().accounts.empty());
    EXPECT_FALSE(settings().active_email);
}

TEST_F(CommandsTest, RemoveAccountTakesEveryEntryOfThatAddress) {
    Config c;
    // Written straight to the file to get the same address twice, once on each side of b. Removal
    // must take both entries, and b remains active because it isn't the one removed.
    c.accounts = {Account{kA, true, "t1"}, Account{kB, false, std::nullopt}, Account{kA, false, std::nullopt}};
    c.active_email = kB;
    write_settings(c);
    ASSERT_TRUE(call("remove_account", Json{{"email", kA}}));
    auto after = settings();
    ASSERT_EQ(after.accounts.size(), 1u);
    EXPECT_EQ(after.accounts[0].email, kB);
    EXPECT_EQ(after.active_email, kB);
}

TEST_F(CommandsTest, ResetPassword) {
    auto r = call("reset_password", Json{{"email", " somebody@example.com "}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // No earlier step created the file, so its absence shows that the reset wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(home.config_file())) << "nothing is written locally";
    server.add_fault(Route::recover, Fault::reply(400, R"({"msg":"bad"})"));
    // The service's own text "bad" doesn't reach the caller; a refused reset gives one fixed
    // sentence.
    EXPECT_EQ(call("reset_password", Json{{"email", "x"}}).error(), kResetRefused);
}

TEST_F(CommandsTest, AuthStateReport) {
    // Empty settings.
    auto empty = state();
    // With no settings file the report must equal one built from a default Config.
    Config none;
    Json expected_rows = Json::object();
    expected_rows["classic"] = installation_info_json(installation_info(app(), none, SimulatorId::classic));
    expected_rows["next"] = installation_info_json(installation_info(app(), none, SimulatorId::next));
    // Members are added in the order the command must give them, because the dumped texts are
    // compared. The three installation members at the top level repeat those of the classic entry.
    Json expected = Json::object();
    expected["email"] = nullptr;
    expected["accounts"] = Json::array();
    expected["installed_version"] = expected_rows["classic"]["installed_version"];
    expected["game_installed"] = expected_rows["classic"]["game_installed"];
    expected["install_path"] = expected_rows["classic"]["install_path"];
    expected["installations"] = expected_rows;
    EXPECT_EQ(empty.dump(), expected.dump()) << "members and their order";

    // Accounts: active and ready decided separately; the live session counts whatever its expiry.
    Config c;
    // One account for each way to readiness: a has a stored token, b will have the live session,
    // and c has neither. c shows that remember alone doesn't make an account ready.
    c.accounts = {Account{kA, true, "t"}, Account{kB, false, std::nullopt}, Account{kC, true, std::nullopt}};
    c.active_email = kB;
    c.classic.installed_version = "1.0.0";
    c.next.installed_version = "2.0.0";
    write_settings(c);
    {
        // The slot is shared with tasks on the runtime, so it is written under its mutex. The
        // expiry of 0 lies far in the past, and b must still be reported ready.
        std::lock_guard lock(app().sessions.mutex);
        app().sessions.slot = LiveSession{kB, "at", "rt", 0};
    }
    auto s = state();
    EXPECT_EQ(s["accounts"].dump(),
              R"([{"email":"a@example.com","remember":true,"active":false,"ready":true},)"
              R"({"email":"b@example.com","remember":false,"active":true,"ready":true},)"
              R"({"email":"c@example.com","remember":true,"active":false,"ready":false}])");
    EXPECT_EQ(s["email"], kB);
    EXPECT_EQ(s["installed_version"], "1.0.0");
    EXPECT_EQ(s["installations"]["next"]["installed_version"], "2.0.0");
    EXPECT_EQ(s["installations"]["classic"].dump(),
              installation_info_json(installation_info(app(), c, SimulatorId::classic)).dump());
}

TEST_F(CommandsTest, ArgumentsAreCheckedBeforeAnythingRuns) {
    // The password is right, so the missing remember is the one thing that can stop this call.
    EXPECT_EQ(call("sign_in", Json{{"email", kA}, {"password", "pw-a@example.com"}}).error(),
              "invalid args `remember` for command `sign_in`: command sign_in missing required key remember");
    // For a wrong type just the start is fixed; the rest describes the mismatch in the converter's
    // words.
    EXPECT_TRUE(call("sign_up", Json{{"email", 5}, {"password", "x"}, {"remember", true}})
                    .error()
                    .starts_with("invalid args `email` for command `sign_up`: "));
    EXPECT_TRUE(call("switch_account", Json{{"email", kA}, {"password", 5}})
                    .error()
                    .starts_with("invalid args `password` for command `switch_account`: "));
    // None of the three rejected calls got as far as the service.
    EXPECT_TRUE(server.requests().empty());
    // An absent password is the same as null.
    EXPECT_EQ(call("switch_account", Json{{"email", kA}}).error(), "That account is not on this device.");
    // Command names are matched with their letter case.
    EXPECT_EQ(call("Auth_State").error(), Dispatcher::not_found_error("Auth_State"));
}

TEST_F(CommandsTest, WrongShapedRepliesGiveSentences) {
    // An access_token that isn't a string means no session. Once it is one, the other members may
    // be of the wrong type: a useless user falls back to the typed address without its spaces, and
    // bad expiry values or a numeric refresh_token are passed over. The 3 MiB body stops at the
    // size limit before any parsing.
    struct Case {
        std::string body;
        std::string outcome;  // e-mail or sentence; "prefix:" for a start
    } cases[] = {
        {"[]", "no session returned"},
        {"null", "no session returned"},
        {"42", "no session returned"},
        {R"({"access_token":5})", "no session returned"},
        {R"({"access_token":["x"]})", "no session returned"},
        {R"({"access_token":"at","user":[]})", kA},
        {R"({"access_token":"at","user":{"email":null},"expires_at":"x","expires_in":{}})", kA},
        {R"({"access_token":"at","refresh_token":7,"user":{"email":"a@example.com"}})", kA},
        {"{\"access_token\":\"" + std::string(3 << 20, 'x') + "\"}", "error reading response body: the body is too large"},
        {"{\"a\":" + std::string(2000, '[') , "prefix:error decoding response body: "},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters because one body is 3 MiB and would flood the failure message.
        SCOPED_TRACE(c.body.substr(0, 80));
        server.add_fault(Route::password, Fault::reply(200, c.body));
        // The password is not the user's real one; the scripted reply answers in place of the
        // service's own check.
        auto r = sign_in(" a@example.com ", "pw");
        std::string got = r ? r->get<std::string>() : r.error();
        if (c.outcome.starts_with("prefix:")) EXPECT_TRUE(got.starts_with(c.outcome.substr(7))) << got;
        else EXPECT_EQ(got, c.outcome);
    }
    // A remembered account whose reply gave a refresh token of the wrong type stores none.
    EXPECT_FALSE(settings().accounts.at(0).refresh_token);
}

// Runs account work with standard output and error pointed at files, and looks there for
// any token or password.
TEST_F(CommandsTest, NoSecretReachesStandardOutputOrError) {
    auto out_path = home.root() / "stdout.txt";
    auto err_path = home.root() / "stderr.txt";
    // Empties the buffers first, so text printed earlier goes to the real output and not into the
    // captured files.
    fflush(stdout);
    fflush(stderr);
    // Keeps copies of the real descriptors, to be put back once the sequence is over.
    int saved_out = dup(1), saved_err = dup(2);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    // Replacing descriptors 1 and 2 themselves catches output from stdio, from C++ streams and
    // from direct writes alike.
    dup2(out, 1);
    dup2(err, 2);

    // The outcomes aren't asserted here: an early return would leave output pointed at the files
    // for the tests that follow.
    in(kA);
    in(kB, false);
    call("switch_account", Json{{"email", kA}});
    run(valid_token(app()));
    // Two hours on, the access token is out of date, so the next valid_token has to go through a
    // refresh.
    home.now += 7200;
    run(valid_token(app()));
    // With the tokens revoked and the session forgotten, valid_token meets a refused refresh,
    // which brings the error path into the capture.
    server.revoke_refresh_tokens(kA);
    restart();
    run(valid_token(app()));
    sign_in(kC, "a wrong password");
    call("sign_up", Json{{"email", "new@example.com"}, {"password", "sign-up-secret"}, {"remember", true}});
    call("reset_password", Json{{"email", kA}});
    call("auth_state");
    call("sign_out");
    call("remove_account", Json{{"email", kB}});

    // Must happen while the descriptors still point at the files; a later flush would send
    // buffered text to the real output, and the search would miss it.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    close(out);
    close(err);

    for (const auto& path : {out_path, err_path}) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        const std::string s = text.str();
        // Searches for fragments, not whole values: "pw-" begins the password of each user made in
        // SetUp, so one entry covers them all.
        for (const char* secret : {"vat_", "vrt_", "pw-", "a wrong password", "sign-up-secret", kTestKey})
            EXPECT_EQ(s.find(secret), std::string::npos) << path << " holds " << secret;
    }
    // Guards against an empty success: had the calls failed before reaching the service, there
    // would have been little to leak.
    EXPECT_GE(server.requests().size(), 6u) << "the sequence did talk to the service";
}

}  // namespace
}  // namespace veltaris
