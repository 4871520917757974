/*
 * Checks how a named command with JSON arguments is looked up, read, run and answered. Each call
 * enters through dispatch with a reply function: a sync command answers on the calling thread
 * before dispatch returns, an async one later from the runtime. The fixture registers echo
 * commands that count their runs, and Replies collects the answers under a lock, so it has to
 * outlive the call it serves. A table covers argument reading, while tests that need a command to
 * block, throw or hold the install flag register their own handler under an existing name, which
 * takes the echo's place.
 */
#include "bridge/dispatcher.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace veltaris {
namespace {

using namespace std::chrono_literals;

// Small stand-ins for the launcher's commands: the same names, modes and argument lists
// as the real table, each answering with the arguments it read so a test sees exactly
// what the reading produced.
void register_echo_commands(Dispatcher& d, std::atomic<int>& runs) {
    // Wraps a plain reading function in a coroutine handler. `read` is copied into the handler
    // because the parameter is gone by the time a command runs, while `runs` is held by reference
    // so that the fixture sees the count.
    auto async = [&d, &runs](const std::string& name, std::function<Json(const Args&)> read) {
        d.add_async(name, [&runs, read](App&, Args a) -> awaitable<CommandResult> {
            Json got = read(a);  // all arguments first, before any work
            // Counted only after the reading has succeeded, so a call with an unreadable argument
            // leaves the count at 0.
            ++runs;
            co_return got;
        });
    };
    // The order of these reads decides which argument an error names. For {"remember":"yes"} the
    // missing `email` is reported, although `remember` has the wrong type as well.
    auto creds = [](const Args& a) {
        auto email = a.text("email");
        auto password = a.text("password");
        auto remember = a.flag("remember");
        return Json{{"email", email}, {"password", password}, {"remember", remember}};
    };
    auto sim = [](const Args& a) { return Json(std::string(to_string(a.simulator()))); };

    async("sign_in", creds);
    async("sign_up", creds);
    async("switch_account", [](const Args& a) {
        auto email = a.text("email");
        auto password = a.opt_text("password");
        // Keeps "no password" apart from an empty one: an absent or null password comes back as
        // null, while "" comes back as "".
        return Json{{"email", email}, {"password", password ? Json(*password) : Json(nullptr)}};
    });
    async("remove_account", [](const Args& a) { return Json(a.text("email")); });
    async("reset_password", [](const Args& a) { return Json(a.text("email")); });
    async("sign_out", [](const Args&) { return Json(nullptr); });
    async("get_manifest", sim);
    async("install_update", sim);
    async("launch_game", sim);
    d.add_sync("auth_state", [&runs](App&, const Args&) -> CommandResult {
        ++runs;
        return Json{{"accounts", Json::array()}};
    });
    d.add_sync("set_install_location", [&runs](App&, const Args& a) -> CommandResult {
        auto parent = a.text("parent");
        auto simulator = a.simulator();
        ++runs;
        return Json{{"parent", parent}, {"simulator", std::string(to_string(simulator))}};
    });
}

// One call's answers, gathered from whichever thread delivers them.
struct Replies {
    std::mutex mutex;
    std::vector<CommandResult> got;
    std::promise<void> first;

    // The returned function holds a pointer to this object, so the object must neither move nor
    // end before the answer arrives.
    ReplyFn fn() {
        return [this](CommandResult r) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(r));
            // A promise can be set only once and a second set_value would throw. Further answers
            // are therefore just stored, where count() can find them.
            if (got.size() == 1) first.set_value();
        };
    }
    // Call this once per object, since a promise gives out its future a single time. A missing
    // answer becomes the error "<no answer>" after ten seconds, so a lost reply fails the test
    // without hanging it.
    CommandResult wait() {
        auto f = first.get_future();
        if (f.wait_for(10s) != std::future_status::ready) return std::unexpected(std::string("<no answer>"));
        std::lock_guard lock(mutex);
        return got.front();
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return got.size();
    }
};

class DispatcherTest : public ::testing::Test {
protected:
    TempHome home;
    // Built from home's app, so `home` has to be declared before it.
    Dispatcher dispatcher{home.app()};
    std::atomic<int> runs{0};

    void SetUp() override { register_echo_commands(dispatcher, runs); }

    // Sends one registered command and hands back its answer, after checking that dispatch
    // accepted the name and that exactly one answer came.
    CommandResult call(const std::string& name, const std::string& args_text) {
        Replies replies;
        EXPECT_TRUE(dispatcher.dispatch(name, Json::parse(args_text), replies.fn()));
        CommandResult r = replies.wait();
        // Give a stray second answer the chance to show up before counting.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(replies.count(), 1u) << name << " " << args_text;
        return r;
    }
};

// Exactly one of `ok` and `error` is set, and the test picks its branch by `ok`. `name` becomes
// part of the test's name, so it must be unique and made of letters, digits and underscores.
struct CallCase {
    const char* name;
    const char* command;
    const char* args;
    const char* ok;     // the JSON answer, or nullptr
    const char* error;  // the error string, or nullptr
};

const CallCase kCallCases[] = {
    {"sign_in_reads_all", "sign_in", R"({"email":" A@b.c ","password":"p w","remember":true})",
     R"({"email":" A@b.c ","password":"p w","remember":true})", nullptr},
    {"sign_in_without_remember", "sign_in", R"({"email":"a@b.c","password":"p"})", nullptr,
     "invalid args `remember` for command `sign_in`: command sign_in missing required key remember"},
    {"first_unreadable_argument_is_reported", "sign_in", R"({"remember":"yes"})", nullptr,
     "invalid args `email` for command `sign_in`: command sign_in missing required key email"},
    {"text_of_wrong_type", "sign_in", R"({"email":5,"password":"p","remember":true})", nullptr,
     "invalid args `email` for command `sign_in`: invalid type: integer `5`, expected a string"},
    {"text_null", "sign_up", R"({"email":"a@b.c","password":null,"remember":true})", nullptr,
     "invalid args `password` for command `sign_up`: invalid type: null, expected a string"},
    {"flag_of_wrong_type", "sign_up", R"({"email":"a@b.c","password":"p","remember":"true"})", nullptr,
     "invalid args `remember` for command `sign_up`: invalid type: string \"true\", expected a boolean"},
    {"flag_null", "sign_in", R"({"email":"a@b.c","password":"p","remember":null})", nullptr,
     "invalid args `remember` for command `sign_in`: invalid type: null, expected a boolean"},
    {"unlisted_members_ignored", "sign_in",
     R"({"extra":[1],"email":"a@b.c","Remember":false,"password":"p","remember":false,"simulator":"bad"})",
     R"({"email":"a@b.c","password":"p","remember":false})", nullptr},
    {"optional_text_absent", "switch_account", R"({"email":"a@b.c"})", R"({"email":"a@b.c","password":null})",
     nullptr},
    {"optional_text_null", "switch_account", R"({"email":"a@b.c","password":null})",
     R"({"email":"a@b.c","password":null})", nullptr},
    {"optional_text_given", "switch_account", R"({"email":"a@b.c","password":""})",
     R"({"email":"a@b.c","password":""})", nullptr},
    {"optional_text_wrong_type", "switch_account", R"({"email":"a@b.c","password":false})", nullptr,
     "invalid args `password` for command `switch_account`: invalid type: boolean `false`, expected a string"},
    {"remove_account_missing_email", "remove_account", "{}", nullptr,
     "invalid args `email` for command `remove_account`: command remove_account missing required key email"},
    {"reset_password", "reset_password", R"({"email":"a@b.c"})", R"("a@b.c")", nullptr},
    {"no_arguments", "sign_out", "{}", "null", nullptr},
    {"null_arguments_read_as_empty", "sign_out", "null", "null", nullptr},
    {"simulator_absent_is_next", "get_manifest", "{}", R"("next")", nullptr},
    {"simulator_null_is_next", "install_update", R"({"simulator":null})", R"("next")", nullptr},
    {"simulator_classic", "launch_game", R"({"simulator":"classic"})", R"("classic")", nullptr},
    {"simulator_unknown", "get_manifest", R"({"simulator":"Next"})", nullptr,
     "invalid args `simulator` for command `get_manifest`: unknown variant `Next`, expected `classic` or `next`"},
    {"simulator_empty", "install_update", R"({"simulator":""})", nullptr,
     "invalid args `simulator` for command `install_update`: unknown variant ``, expected `classic` or `next`"},
    {"simulator_wrong_type", "launch_game", R"({"simulator":1})", nullptr,
     "invalid args `simulator` for command `launch_game`: invalid type: integer `1`, expected a simulator id"},
    {"sync_command_reads_arguments", "set_install_location", R"({"parent":"/games"})",
     R"({"parent":"/games","simulator":"next"})", nullptr},
    {"sync_command_classic", "set_install_location", R"({"parent":"/games","simulator":"classic"})",
     R"({"parent":"/games","simulator":"classic"})", nullptr},
    {"sync_command_missing_parent", "set_install_location", R"({"simulator":"classic"})", nullptr,
     "invalid args `parent` for command `set_install_location`: command set_install_location missing required key "
     "parent"},
    {"sync_command_bad_simulator", "set_install_location", R"({"parent":"/games","simulator":["next"]})", nullptr,
     "invalid args `simulator` for command `set_install_location`: invalid type: a sequence, expected a simulator "
     "id"},
    {"arguments_not_an_object", "sign_in", R"(["a@b.c","p",true])", nullptr,
     "invalid args for command `sign_in`: expected a JSON object"},
};

class DispatchCall : public DispatcherTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(DispatchCall, AnswersOnceWithResultOrReadingError) {
    const CallCase& c = GetParam();
    CommandResult r = call(c.command, c.args);
    if (c.ok) {
        ASSERT_TRUE(r) << r.error();
        // Both sides are printed from parsed values, so spacing in the table's JSON does not
        // matter.
        EXPECT_EQ(r->dump(), Json::parse(c.ok).dump());
        // Each case gets a fresh fixture, so the count starts from 0.
        EXPECT_EQ(runs, 1);
    } else {
        ASSERT_FALSE(r) << r->dump();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(runs, 0) << "a command whose arguments cannot be read must not run";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DispatchCall, ::testing::ValuesIn(kCallCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Names match exactly, including case and spaces. For an unknown one dispatch returns false and
// leaves the reply function uncalled, so the caller has to answer, with the text that
// not_found_error builds.
TEST_F(DispatcherTest, UnknownNamesAreNotRecognisedAndNothingRuns) {
    for (const char* name : {"SIGN_IN", "Sign_in", "sign_in ", "signin", "", "auth-state", "Auth_State", "nope"}) {
        bool answered = false;
        EXPECT_FALSE(dispatcher.dispatch(name, Json::object(), [&](CommandResult) { answered = true; })) << name;
        EXPECT_FALSE(answered) << name;
    }
    // Gives an async command started by mistake the time to raise the count before it is read.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(Dispatcher::not_found_error("nope"), "command nope not found");
}

TEST_F(DispatcherTest, SyncCommandAnswersBeforeDispatchReturnsOnTheCallingThread) {
    // Plain locals are enough here because the reply runs inside dispatch, on this same thread.
    std::thread::id answered_on;
    int answers = 0;
    ASSERT_TRUE(dispatcher.dispatch("auth_state", Json::object(), [&](CommandResult r) {
        ++answers;
        answered_on = std::this_thread::get_id();
        EXPECT_TRUE(r);
    }));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(DispatcherTest, AsyncCommandReturnsAtOnceAndAnswersFromTheRuntime) {
    std::promise<void> gate;
    // A shared future can be copied into the handler and waited on by more than one call, which a
    // plain future does not allow.
    std::shared_future<void> open = gate.get_future().share();
    dispatcher.add_async("get_manifest", [open](App&, Args a) -> awaitable<CommandResult> {
        auto simulator = a.simulator();
        auto wait = [&open] { open.wait(); };  // a named closure: see `blocking`
        co_await blocking(wait);
        co_return Json(std::string(to_string(simulator)));
    });

    Replies replies;
    std::thread::id answered_on;
    ASSERT_TRUE(dispatcher.dispatch("get_manifest", Json{{"simulator", "classic"}}, [&](CommandResult r) {
        // Written before the answer is recorded. The wait below then orders this write before the
        // test thread's read, so the thread id needs no lock.
        answered_on = std::this_thread::get_id();
        replies.fn()(std::move(r));
    }));
    // Cannot fail by timing: the command stays behind the gate until the next line opens it.
    EXPECT_EQ(replies.count(), 0u) << "dispatch must not wait for an async command";
    gate.set_value();
    CommandResult r = replies.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Json("classic"));
    EXPECT_NE(answered_on, std::this_thread::get_id());
}

// A command that throws is still answered, exactly once, with a sentence.
TEST_F(DispatcherTest, ThrowingCommandsAreAnsweredExactlyOnce) {
    dispatcher.add_async("sign_out", [](App&, Args) -> awaitable<CommandResult> {
        // Suspends once first, so the exception comes from a resumed coroutine and not from its
        // first step.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        throw std::runtime_error("boom");
    });
    dispatcher.add_async("reset_password", [](App&, Args) -> awaitable<CommandResult> {
        throw 42;  // not even a std::exception
        // Never reached, but it makes this lambda a coroutine. Without it the throw would happen
        // before an awaitable exists, which is the case remove_account covers below.
        co_return Json(nullptr);
    });
    dispatcher.add_sync("auth_state", [](App&, const Args&) -> CommandResult { throw std::logic_error("sync boom"); });
    // Not a coroutine: throws before an awaitable exists.
    dispatcher.add_async("remove_account",
                         [](App&, Args) -> awaitable<CommandResult> { throw std::runtime_error("early"); });

    // An exception derived from std::exception adds its what() text after "internal error: ".
    // Anything else, such as the thrown 42, leaves only "internal error".
    EXPECT_EQ(call("sign_out", "{}"), CommandResult(std::unexpected("internal error: boom")));
    EXPECT_EQ(call("reset_password", "{}"), CommandResult(std::unexpected("internal error")));
    EXPECT_EQ(call("remove_account", "{}"), CommandResult(std::unexpected("internal error: early")));

    int answers = 0;
    CommandResult got;
    // Dispatch still returns true, since the name was recognised; the failure travels in the
    // answer alone.
    EXPECT_TRUE(dispatcher.dispatch("auth_state", Json::object(), [&](CommandResult r) {
        ++answers;
        got = std::move(r);
    }));
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(got, CommandResult(std::unexpected("internal error: sync boom")));
}

// An exception from the reply function has to stay inside dispatch, and it must not be treated as
// a failure of the command. Answering it with an error would call the same function again and make
// two attempts.
TEST_F(DispatcherTest, ATransportThatCannotDeliverDoesNotEscapeDispatch) {
    int attempts = 0;
    EXPECT_NO_THROW(EXPECT_TRUE(dispatcher.dispatch("auth_state", Json::object(), [&](CommandResult) {
        ++attempts;
        throw std::runtime_error("window closed");
    })));
    EXPECT_EQ(attempts, 1);
}

// Two installations in a row: both calls are accepted; the second finds the flag taken
// by the first and is answered with the busy sentence while the first still runs.
TEST_F(DispatcherTest, SecondInstallWhileTheFirstRunsIsBusy) {
    std::promise<void> started, gate;
    std::shared_future<void> open = gate.get_future().share();
    auto started_ptr = &started;
    std::atomic<int> calls{0};
    dispatcher.add_async("install_update", [&, open](App& app, Args a) -> awaitable<CommandResult> {
        auto simulator = a.simulator();
        // Holds the install flag for as long as this local lives, including across the co_await.
        // It is destroyed when the coroutine finishes, before its result is passed on, so the flag
        // is free by the time the answer arrives.
        auto hold = app.install_activity.begin();
        if (!hold) co_return std::unexpected(hold.error());
        // Only calls that got the flag are counted. The third call gets here as well, and setting
        // the promise a second time would throw.
        if (calls++ == 0) started_ptr->set_value();
        auto wait = [&open] { open.wait(); };  // a named closure: see `blocking`
        co_await blocking(wait);
        co_return Json(std::string(to_string(simulator)));
    });

    Replies first, second;
    ASSERT_TRUE(dispatcher.dispatch("install_update", Json::object(), first.fn()));
    // Waits until the first call holds the flag. Without this the two calls could reach begin() in
    // either order and the wrong one might be told it is busy.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    ASSERT_TRUE(dispatcher.dispatch("install_update", Json::object(), second.fn()));
    EXPECT_EQ(second.wait(), CommandResult(std::unexpected("An installation is already in progress. Please wait.")));
    EXPECT_EQ(first.count(), 0u);

    // The gate stays open from here on, so the third installation passes it without waiting.
    gate.set_value();
    EXPECT_EQ(first.wait(), CommandResult(Json("next")));
    // The flag is free again once the first installation ended.
    Replies third;
    ASSERT_TRUE(dispatcher.dispatch("install_update", Json{{"simulator", "classic"}}, third.fn()));
    EXPECT_EQ(third.wait(), CommandResult(Json("classic")));
}

// Many calls of the same command overlap freely; each gets its own answer.
TEST_F(DispatcherTest, ManyConcurrentCallsEachGetTheirOwnAnswer) {
    constexpr int kCalls = 200;
    // Held by pointer because a Replies cannot be moved, and because the reply functions keep its
    // address while the vector grows.
    std::vector<std::unique_ptr<Replies>> replies;
    for (int i = 0; i < kCalls; ++i) {
        replies.push_back(std::make_unique<Replies>());
        // Each call carries its own number as the e-mail, so an answer delivered to the wrong
        // caller shows up as a wrong number.
        ASSERT_TRUE(dispatcher.dispatch("remove_account", Json{{"email", std::to_string(i)}}, replies.back()->fn()));
    }
    for (int i = 0; i < kCalls; ++i) EXPECT_EQ(replies[i]->wait(), CommandResult(Json(std::to_string(i))));
    std::this_thread::sleep_for(10ms);
    for (auto& r : replies) EXPECT_EQ(r->count(), 1u);
    // Together with the counts above, this shows that each call ran once and was answered once.
    EXPECT_EQ(runs, kCalls);
}

}  // namespace
}  // namespace veltaris
