// The page bridge's message reading and answer scripts, the permission check of shell
// operations, and the embedded page's files.
#include "page/page.h"
#include "host/messages.h"
#include "host/services.h"
#include "support/temp_home.h"
#include "support/update_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <thread>

namespace veltaris::shell {
namespace {

TEST(PageMessages, ReadsInvokeAndShellMessages) {
    auto invoke = parse_message(R"({"id":7,"kind":"invoke","cmd":"sign_in","args":{"email":"a@b.c"}})");
    // get_if returns null when the variant holds another kind, so the assertion below has to come
    // before the fields are read. The pointer looks into `invoke`, which must outlive it.
    auto* call = std::get_if<InvokeMessage>(&invoke);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->id, 7);
    EXPECT_EQ(call->cmd, "sign_in");
    // The arguments pass through unchecked: sign_in without a password is still a valid message
    // here, and judging it is left to the command.
    EXPECT_EQ(call->args, Json({{"email", "a@b.c"}}));

    auto shell = parse_message(R"({"id":8,"kind":"shell","op":"pick-folder","args":{"title":"Where?"}})");
    auto* op = std::get_if<ShellMessage>(&shell);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->id, 8);
    EXPECT_EQ(op->op, "pick-folder");

    // No args member: the command sees an empty object.
    auto bare = parse_message(R"({"id":9,"kind":"invoke","cmd":"auth_state"})");
    ASSERT_TRUE(std::holds_alternative<InvokeMessage>(bare));
    EXPECT_EQ(std::get<InvokeMessage>(bare).args, Json::object());
}

TEST(PageMessages, MalformedMessagesKeepTheirIdWhenOneCanBeFound) {
    struct Case {
        const char* text;
        std::optional<int> id;  // the id an error reply goes to; none = ignored
    } cases[] = {
        {R"({"id":3,"kind":"invoke","cmd":)", 3},          // cut JSON, id readable
        {R"({ "id" : 12 , "kind": "invoke", cmd})", 12},   // not JSON
        {R"(not json at all)", std::nullopt},
        {R"([1,2,3])", std::nullopt},
        {R"({"kind":"invoke","cmd":"auth_state"})", std::nullopt},   // no id
        {R"({"id":"4","kind":"invoke","cmd":"x"})", std::nullopt},   // id of the wrong type
        {R"({"id":5,"kind":"invoke"})", 5},                           // no command name
        {R"({"id":6,"kind":"invoke","cmd":42})", 6},
        {R"({"id":7,"kind":"shell"})", 7},                            // no operation
        {R"({"id":8,"kind":"window","op":"close"})", 8},              // unknown kind
    };
    // Each text must come out as a BadMessage with a reason. The id is kept when it can be read as
    // a number, even from text that is not JSON, so that the page's waiting call gets its error.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto message = parse_message(c.text);
        auto* bad = std::get_if<BadMessage>(&message);
        ASSERT_NE(bad, nullptr);
        EXPECT_FALSE(bad->reason.empty());
        if (c.id) {
            ASSERT_TRUE(bad->id.has_value());
            EXPECT_EQ(*bad->id, *c.id);
        } else {
            // A string id such as "4" is not turned into the number 4; it counts as no id, and
            // there is no call to answer.
            EXPECT_FALSE(bad->id.has_value());
        }
    }
}

TEST(PageMessages, AnswerScriptsCarryCompactJson) {
    // The `window.__veltaris&&` in front makes the script do nothing on a page that has not
    // defined that object, where a bare call would throw.
    EXPECT_EQ(reply_script(Json(3), Json("a@b.c")), R"(window.__veltaris&&window.__veltaris.reply(3,{"ok":"a@b.c"}))");
    EXPECT_EQ(reply_script(Json(4), Json(nullptr)), R"(window.__veltaris&&window.__veltaris.reply(4,{"ok":null}))");
    // An unexpected value becomes an "error" member and a plain one becomes "ok", the same two
    // shapes the bridge sends over HTTP.
    EXPECT_EQ(reply_script(Json(5), std::unexpected(std::string("Sign in first."))),
              R"(window.__veltaris&&window.__veltaris.reply(5,{"error":"Sign in first."}))");
    // A sentence that looks like script stays a JSON string.
    EXPECT_EQ(reply_script(Json(6), std::unexpected(std::string("\"); alert(1); //\n</script>"))),
              R"(window.__veltaris&&window.__veltaris.reply(6,{"error":"\"); alert(1); //\n</script>"}))");
    Json progress = {{"simulator", "next"}, {"phase", "download"}, {"downloaded", 10}, {"total", 100}};
    // The members appear in the order they were written above. A Json type that sorted its keys
    // would put "downloaded" first and fail this comparison.
    EXPECT_EQ(event_script("install-progress", progress),
              R"(window.__veltaris&&window.__veltaris.event("install-progress",{"simulator":"next","phase":"download","downloaded":10,"total":100}))");
    // Bytes that are not UTF-8 (a path on disk) cannot break the answer.
    EXPECT_NO_THROW(reply_script(Json(7), Json(std::string("/home/\xff\xfe"))));
}

TEST(ShellPermissions, OnlyThePagesServicesArePermitted) {
    for (const char* op : {"pick-folder", "updater/check", "updater/install", "restart", "open-game-folder", "notify", "quit"})
        EXPECT_TRUE(is_permitted(op)) << op;
    // Names must match exactly: a capital letter, a trailing slash, a shortened name or an empty
    // one is refused. "close" is refused too, so the bridge's own close route does not rest on
    // this list.
    for (const char* op : {"save-dialog", "window/set-size", "exit", "updater/download", "Pick-Folder", "", "restart/",
                           "open-path", "open", "open-game-folder/", "close", "quit/"})
        EXPECT_FALSE(is_permitted(op)) << op;
    EXPECT_EQ(not_permitted("save-dialog"), "shell operation not permitted: save-dialog");
}

TEST(ShellUpdater, SettingsNameTheFeedOfThisVersion) {
    Endpoints e;
    e.update_url = "http://127.0.0.1:54322";
    e.updater_pubkey = "RWQ-key";
    auto s = updater_settings(e, "/opt/veltaris");
    // The path is added to the server address with its placeholders untouched; they are filled in
    // later, when a request is made.
    EXPECT_EQ(s.endpoint, "http://127.0.0.1:54322/launcher/update/{{target}}/{{arch}}/{{current_version}}");
    EXPECT_EQ(s.pubkey, "RWQ-key");
    // The test does not set this version, so raising the launcher's version means changing this
    // line as well.
    EXPECT_EQ(s.current_version, "1.1.0");
    EXPECT_EQ(s.install_unit, "/opt/veltaris");
}

// A front end that does nothing: the updater tests need none of its services.
class QuietHost : public Host {
public:
    // Answers at once, on the caller's thread, with no folder, which is what a cancelled dialog
    // looks like. Without the call, whoever waits for the answer would wait forever.
    void pick_folder(const std::string&, std::function<void(std::optional<std::string>)> done) override { done({}); }
    std::expected<void, std::string> restart(const std::vector<std::string>&) override {
        return std::unexpected(std::string("not here"));
    }
    std::expected<void, std::string> open_path(const std::filesystem::path&) override {
        return std::unexpected(std::string("not here"));
    }
    void deliver_event(const std::string&, const Json&) override {}
    void notify(const std::string&, const std::string&) override {}
    void quit() override {}
};

// Turns the callback form of an operation into a plain return value by blocking on a promise. The
// operation has to answer exactly once, since a second set_value would throw.
CommandResult shell_op(Services& services, const std::string& op, const Json& args = Json::object()) {
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    services.shell(op, args, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
    // An operation that has not answered within 30 seconds becomes an ordinary error, so a lost
    // answer fails the test instead of hanging it.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::unexpected(std::string("<no answer>"));
    return future.get();
}

// The check begun at process start is the one the page's first check answers with: the
// feed sees one request for both, and only later checks ask it again.
TEST(ShellUpdater, TheFirstCheckTakesTheOneBegunAtStart) {
    veltaris::testing::UpdateServer server;
    ASSERT_TRUE(server.start());
    Json offer{{"version", "1.2.0"}, {"url", server.url("/launcher/releases/l.tar.gz")}, {"signature", "c2ln"}};
    server.set_update_feed(200, offer.dump());
    // The slow answer keeps the first request open long enough for the page's check to arrive
    // while it is still running.
    server.set_feed_delay(std::chrono::milliseconds(400));
    // This is the endpoint from the settings below with its three placeholders filled in, the last
    // one with version 1.1.0. The two have to change together, or the count stays at 0.
    const std::string feed = "/launcher/update/" + updater::target_name() + "/" + updater::arch_name() + "/1.1.0";
    updater::Settings settings{server.url("/launcher/update/{{target}}/{{arch}}/{{current_version}}"), "RWQ-key",
                               "1.1.0", "/nonexistent/veltaris"};

    veltaris::TempHome home;
    Dispatcher dispatcher(home.app());
    QuietHost host;
    Services services(home.app(), dispatcher, host, settings);
    services.begin_check();
    services.begin_check();  // a second start request changes nothing
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.count(feed) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Fails on 0, when the check never began, and also on 2, when the second begin_check sent a
    // request of its own.
    ASSERT_EQ(server.count(feed), 1u) << "the check did not start on its own";

    auto first = shell_op(services, kUpdaterCheck);  // the feed is still silent: this waits for the same request
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)["version"], "1.2.0");
    // Still one request although a check was begun at start and another was asked for by the page.
    EXPECT_EQ(server.count(feed), 1u);

    server.set_feed_delay(std::chrono::milliseconds(0));
    // Status 204 is the feed's way of saying there is nothing newer. It must come back as a
    // success holding null, not as an error.
    server.set_update_feed(204, "");
    auto again = shell_op(services, kUpdaterCheck);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_TRUE(again->is_null());
    // The second request shows that the result begun at start is used up by the first check and
    // not kept for later ones.
    EXPECT_EQ(server.count(feed), 2u);
    server.stop();
}

// Remembers the paths it was asked to open.
class OpenRecorder : public QuietHost {
public:
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex);
        // The path is recorded before the refusal is considered, so an open that fails is seen as
        // well.
        opened.push_back(path);
        if (refuse) return std::unexpected(std::string("No such file or directory"));
        return {};
    }
    // Returns a copy made under the lock, so the test can look through it while another thread
    // adds to the list.
    std::vector<std::filesystem::path> seen() {
        std::lock_guard lock(mutex);
        return opened;
    }
    // Changed only between operations. shell_op has waited for the previous answer by then, so no
    // open is in progress.
    bool refuse = false;

private:
    std::mutex mutex;
    std::vector<std::filesystem::path> opened;
};

// The page names a simulator, never a path: the folder opened is the payload root the
// launcher resolves itself, and only once it exists.
TEST(ShellOpenGameFolder, OpensThePayloadRootTheLauncherResolves) {
    veltaris::TempHome home;
    Dispatcher dispatcher(home.app());
    OpenRecorder host;
    Services services(home.app(), dispatcher, host, updater::Settings{});
    const auto next_root = home.data_dir() / "simulators" / "next";
    // The classic payload root is the data directory itself, while next has a folder of its own
    // below it.
    const auto classic_root = home.data_dir();

    auto missing = shell_op(services, kOpenGameFolder, Json{{"simulator", "next"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not open the game folder: the folder does not exist: " + next_root.string());
    // The folder's existence is checked before the host is involved, so a missing one never
    // reaches open_path.
    EXPECT_TRUE(host.seen().empty());

    // This also creates every parent, and classic_root is one of them, so the classic case below
    // finds its folder too.
    std::filesystem::create_directories(next_root);
    struct Case {
        const char* what;
        Json args;
        std::filesystem::path opened;
    };
    const Case cases[] = {
        {"next", Json{{"simulator", "next"}}, next_root},
        {"no simulator means next", Json::object(), next_root},
        {"a path from the page is not used", Json{{"simulator", "next"}, {"path", "/usr/bin/xterm"}}, next_root},
        {"classic", Json{{"simulator", "classic"}}, classic_root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = shell_op(services, kOpenGameFolder, c.args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(r->is_null());
        ASSERT_FALSE(host.seen().empty());
        // The recorder keeps the paths of all earlier cases, so only the last entry belongs to
        // this one.
        EXPECT_EQ(host.seen().back(), c.opened);
    }

    // The name is compared with the known simulators and never joined to a path, so a value with
    // ".." is just an unknown variant.
    auto bad = shell_op(services, kOpenGameFolder, Json{{"simulator", "../../etc"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              "invalid args `simulator` for command `open-game-folder`: unknown variant `../../etc`, expected `classic` or `next`");

    // With the folder in place, the failure now comes from the host, and its text is put behind
    // the same opening words as before.
    host.refuse = true;
    auto refused = shell_op(services, kOpenGameFolder, Json{{"simulator", "next"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not open the game folder: No such file or directory");
}

TEST(EmbeddedPage, ServesTheBuiltFilesByPath) {
    auto index = page::find("index.html");
    ASSERT_TRUE(index.has_value());
    EXPECT_EQ(index->mime, "text/html; charset=utf-8");
    EXPECT_NE(index->body.find("<title>Veltaris Launcher</title>"), std::string::npos);
    // The script is a classic deferred one: module scripts do not load from the window's scheme.
    EXPECT_EQ(index->body.find("type=\"module\""), std::string::npos);
    auto src = index->body.find("<script defer src=\"/assets/");
    ASSERT_NE(src, std::string::npos);
    auto start = src + std::string("<script defer src=\"").size();
    // `start` lies just past the opening quote, 19 characters after `src`, and the path runs to
    // the next quote. It therefore keeps its leading slash, as in "/assets/...".
    std::string script_path = index->body.substr(start, index->body.find('"', start) - start);

    // An empty path and "/" both mean the index, a leading slash is optional, and a query or
    // fragment is ignored.
    for (const char* same : {"", "/", "/index.html", "index.html?x=1", "/#token=abc"}) {
        auto f = page::find(same);
        ASSERT_TRUE(f.has_value()) << same;
        EXPECT_EQ(f->body, index->body) << same;
    }
    auto script = page::find(script_path);
    ASSERT_TRUE(script.has_value()) << script_path;
    EXPECT_EQ(script->mime, "text/javascript; charset=utf-8");
    EXPECT_GT(script->body.size(), 1000u);

    // Unknown paths are not answered with the index: a bare folder, a path with "..", a near miss
    // in the name and a source file all give nothing.
    for (const char* missing : {"/nope.html", "/assets/", "/../index.html", "index.htm", "/src/main.tsx"})
        EXPECT_FALSE(page::find(missing).has_value()) << missing;
}

// Records what the core asked of it: events, notifications and quits.
class MannersHost : public QuietHost {
public:
    void deliver_event(const std::string& name, const Json&) override {
        std::lock_guard lock(mutex);
        events.push_back(name);
    }
    void notify(const std::string& title, const std::string& body) override {
        std::lock_guard lock(mutex);
        notes.emplace_back(title, body);
    }
    // An atomic counter, since quit may be called from a thread other than the one reading it.
    void quit() override { quits.fetch_add(1); }

    std::vector<std::string> seen_events() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::vector<std::pair<std::string, std::string>> seen_notes() {
        std::lock_guard lock(mutex);
        return notes;
    }
    std::atomic<int> quits{0};

private:
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::pair<std::string, std::string>> notes;
};

// The window closes at once when nothing would be lost; while an installation runs it asks
// the page instead, and "Pause and quit" first stops the installation and waits for its end.
TEST(ShellClose, AsksWhileAnInstallationRunsAndPausesItBeforeQuitting) {
    veltaris::TempHome home;
    Dispatcher dispatcher(home.app());
    MannersHost host;
    Services services(home.app(), dispatcher, host, updater::Settings{});
    App& app = home.app();

    EXPECT_EQ(services.request_close(), CloseDecision::close);
    EXPECT_TRUE(host.seen_events().empty());

    // Entering the scope makes an installation count as running. Holding it in an optional lets
    // the test end it with reset() partway through.
    std::optional<RunningInstalls::Scope> running(app.running_installs.enter());
    app.install_cancel.open();
    // The window stays open and the decision passes to the page, which gets exactly one event. No
    // quit may happen on this path by itself.
    EXPECT_EQ(services.request_close(), CloseDecision::asked);
    EXPECT_EQ(host.seen_events(), std::vector<std::string>{kCloseRequested});
    EXPECT_EQ(host.quits.load(), 0);

    std::promise<CommandResult> answer;
    auto answered = answer.get_future();
    // Called directly and not through shell_op, which would block: the answer cannot come until
    // this same thread has ended the installation further down.
    services.shell(kQuit, Json{{"pause", true}}, [&answer](CommandResult r) { answer.set_value(std::move(r)); });
    // The installation hears the pause; the launcher does not end before the installation has.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!app.install_cancel.requested() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(app.install_cancel.requested());
    // A timeout is the wanted result here. The pause has been heard, but the installation has not
    // ended, so neither an answer nor a quit may come yet.
    EXPECT_EQ(answered.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(host.quits.load(), 0);
    app.install_cancel.end();
    // Leaving the scope after ending the cancel request is what lets the waiting quit go on; until
    // then the installation still counts as running.
    running.reset();
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto result = answered.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(host.quits.load(), 1);
    EXPECT_EQ(services.request_close(), CloseDecision::close);
}

TEST(ShellNotify, ShowsPlainTextWithTheLaunchersNameByDefault) {
    veltaris::TempHome home;
    Dispatcher dispatcher(home.app());
    MannersHost host;
    Services services(home.app(), dispatcher, host, updater::Settings{});
    ASSERT_TRUE(shell_op(services, kNotify, Json{{"body", "Veltaris is installed."}}).has_value());
    ASSERT_TRUE(shell_op(services, kNotify, Json{{"title", "Veltaris"}, {"body", std::string(400, 'x')}}).has_value());
    // A notification needs a body. This one is refused and must not reach the host, which is why
    // only two notes are counted below.
    auto empty = shell_op(services, kNotify, Json{{"title", "Veltaris"}});
    ASSERT_FALSE(empty.has_value());
    auto notes = host.seen_notes();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], std::make_pair(std::string("Veltaris Launcher"), std::string("Veltaris is installed.")));
    EXPECT_EQ(notes[1].first, "Veltaris");
    // A long body is shortened rather than refused: 400 characters go in and 300 arrive.
    EXPECT_EQ(notes[1].second.size(), 300u);
}

}  // namespace
}  // namespace veltaris::shell
