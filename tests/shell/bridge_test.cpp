// veltaris-bridge as a real process: its first line, the token guard, the command and
// shell routes, the event stream and the page it serves.
#include "platform/sha256.h"
#include "app/app.h"
#include "settings/config.h"
#include "support/update_server.h"
#include "support/zip_builder.h"
#include "support/bridge_process.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <future>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using veltaris::Json;

namespace {

using veltaris::testing::Bridge;

// A request that never got an answer gives a null Json, and a body that does not parse gives a
// discarded value because exceptions are switched off here. Neither equals an expected object, so
// the caller's comparison fails with a message instead of the test ending in a throw.
Json body_of(const httplib::Result& r) {
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
}

// Both processes run at the same time, so a fixed port or a token shared between starts would show
// up here.
TEST(BridgeStart, FirstLineNamesTheAddressAndAFreshToken) {
    Bridge a, b;
    ASSERT_GT(a.port(), 0) << a.first_line();
    ASSERT_GT(b.port(), 0) << b.first_line();
    EXPECT_GE(a.token().size(), 32u);
    EXPECT_NE(a.token(), b.token());
    EXPECT_NE(a.port(), b.port());
}

TEST(BridgeGuard, RequestsWithoutTheTokenAreRefusedAndRunNothing) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    auto client = bridge.client();
    // The install request names a folder that does not exist yet. Its absence at the end is the
    // evidence that the command behind the guard did not run.
    fs::path would_create = bridge.home() / "games";
    std::string wrong = bridge.token();
    // Changes only the last character: a token ending in 0 now ends in 1, and one ending in
    // anything else ends in 0. The result has the right length and always differs from the real
    // token.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    std::string install_body = Json{{"cmd", "set_install_location"}, {"args", {{"parent", would_create.string()}}}}.dump();

    struct Case {
        const char* name;
        httplib::Headers headers;
        // Appended to the path as it stands, so a case with a query posts to "/invoke?token=..."
        // and carries no header.
        std::string query;
    } cases[] = {
        {"no token", {}, ""},
        {"wrong token", {{"X-Bridge-Token", wrong}}, ""},
        {"shortened token", {{"X-Bridge-Token", bridge.token().substr(0, 16)}}, ""},
        {"empty token", {{"X-Bridge-Token", ""}}, ""},
        {"token in the query (only /events takes it)", {}, "?token=" + bridge.token()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto invoke = client.Post(("/invoke" + c.query).c_str(), c.headers, install_body, "application/json");
        ASSERT_TRUE(invoke);
        EXPECT_EQ(invoke->status, 403);
        // The unknown operation "/shell/nope" must give 403 like the real ones, so a caller
        // without the token cannot learn which operations exist.
        for (const char* op : {"/shell/restart", "/shell/pick-folder", "/shell/updater/check", "/shell/nope"}) {
            auto r = client.Post((op + c.query).c_str(), c.headers, "{}", "application/json");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 403) << op;
        }
    }
    // The event route does read the token from the query, so a missing, a wrong and an empty one
    // are tried there separately.
    for (const std::string& query : {std::string(""), "?token=" + wrong, std::string("?token=")}) {
        auto events = client.Get(("/events" + query).c_str());
        ASSERT_TRUE(events);
        EXPECT_EQ(events->status, 403) << query;
    }
    EXPECT_FALSE(fs::exists(would_create));
    // Nothing reached the shell either: the only line is the first one.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The short wait above gives a wrongly accepted operation time to print its line before the
    // lines are counted.
    EXPECT_EQ(bridge.lines().size(), 1u);
}

TEST(BridgeInvoke, AnswersWhatThePageWouldReceive) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    auto client = bridge.client();
    // Each command goes out with the token and must come back with status 200, even when it fails:
    // the failure is told by an "error" member in the body. EXPECT is used because ASSERT cannot
    // return from a lambda that yields a value.
    auto invoke = [&](const Json& body) {
        auto r = client.Post("/invoke", bridge.auth(), body.dump(), "application/json");
        EXPECT_TRUE(r);
        if (r) EXPECT_EQ(r->status, 200);
        return body_of(r);
    };
    Json state = invoke({{"cmd", "auth_state"}});
    ASSERT_TRUE(state.contains("ok")) << state.dump();
    EXPECT_TRUE(state["ok"].is_object());
    EXPECT_EQ(invoke({{"cmd", "no_such_command"}, {"args", Json::object()}}),
              Json({{"error", "command no_such_command not found"}}));
    // Names are matched exactly.
    EXPECT_EQ(invoke({{"cmd", "Auth_State"}}), Json({{"error", "command Auth_State not found"}}));
    // The arguments lack only `remember`, so the answer has to name that key and the command
    // rather than report a general failure.
    EXPECT_EQ(invoke({{"cmd", "sign_in"}, {"args", {{"email", "a@b.c"}, {"password", "pw"}}}}),
              Json({{"error", "invalid args `remember` for command `sign_in`: command sign_in missing required key remember"}}));
}

TEST(BridgeInvoke, MalformedBodiesAreAnsweredWithAnError) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    auto client = bridge.client();
    // In order: an empty body, plain text, an array, an object without a command, a command that
    // is a number, and JSON cut before its closing brace. All of them must give 400, unlike an
    // unknown command, which gives 200 with an error.
    for (const char* body : {"", "not json", "[\"auth_state\"]", "{\"args\":{}}", "{\"cmd\":5}", "{\"cmd\":\"auth_state\""}) {
        SCOPED_TRACE(body);
        auto r = client.Post("/invoke", bridge.auth(), body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        Json reply = body_of(r);
        // This has to hold before the lookups below, since indexing an array or a discarded value
        // by key throws.
        ASSERT_TRUE(reply.is_object());
        EXPECT_TRUE(reply["error"].is_string());
        EXPECT_FALSE(reply.contains("ok"));
    }
    // Arguments that are not an object reach the dispatcher's own check.
    auto r = client.Post("/invoke", bridge.auth(), R"({"cmd":"auth_state","args":[1]})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_TRUE(body_of(r)["error"].is_string());
}

TEST(BridgeShell, PickFolderRestartAndRefusedOperations) {
    // The option supplies the folder that pick-folder answers with, so no dialog or user is
    // needed.
    Bridge bridge({"--pick-folder", "/srv/games/Veltaris"});
    ASSERT_GT(bridge.port(), 0);
    auto client = bridge.client();
    auto shell = [&](const std::string& op, const std::string& body = "{}") {
        return body_of(client.Post(("/shell/" + op).c_str(), bridge.auth(), body, "application/json"));
    };
    EXPECT_EQ(shell("pick-folder", R"({"title":"Choose"})"), Json({{"ok", "/srv/games/Veltaris"}}));
    EXPECT_EQ(shell("save-dialog"), Json({{"error", "shell operation not permitted: save-dialog"}}));
    EXPECT_EQ(shell("window/set-size"), Json({{"error", "shell operation not permitted: window/set-size"}}));
    // Neither the pick nor the refusals may print a line. This has to be checked before the
    // restart, which adds one.
    EXPECT_EQ(bridge.lines().size(), 1u);

    EXPECT_EQ(shell("restart"), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.wait_line(1), "RESTART");
}

// The bridge's file manager is a line on its output: the game folder it would open.
TEST(BridgeShell, OpenGameFolderNamesThePayloadRoot) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    const fs::path root = bridge.home() / "data" / "com.veltaris.launcher" / "simulators" / "next";
    auto open = [&] {
        return body_of(bridge.client().Post("/shell/open-game-folder", bridge.auth(), R"({"simulator":"next"})",
                                            "application/json"));
    };
    EXPECT_EQ(open(), Json({{"error", "Could not open the game folder: the folder does not exist: " + root.string()}}));
    fs::create_directories(root);
    EXPECT_EQ(open(), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.wait_line(1), "OPEN " + root.string());
}

// The window's close button and the page's answers, as lines on the bridge's output: with
// nothing running the close is immediate; a notification is one line of compact JSON; a
// close without the token runs nothing.
TEST(BridgeShell, CloseQuitAndNotifyAreLinesOnItsOutput) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    auto client = bridge.client();
    // Sent without the token header on purpose. The line count after it shows that the refusal
    // came before any QUIT was printed.
    auto refused = client.Post("/shell/close", "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(bridge.lines().size(), 1u);

    EXPECT_EQ(body_of(client.Post("/shell/close", bridge.auth(), "{}", "application/json")), Json({{"ok", "closed"}}));
    // QUIT is only a line for whoever reads the output. The process goes on serving, which is why
    // the notify and quit requests below still get answers.
    EXPECT_EQ(bridge.wait_line(1), "QUIT");
    EXPECT_EQ(body_of(client.Post("/shell/notify", bridge.auth(), R"({"title":"Veltaris Launcher","body":"Line one\nand two"})",
                                  "application/json")),
              Json({{"ok", nullptr}}));
    // In this raw string \n is a backslash and an n, not a line break. The newline in the body has
    // to stay escaped, or one notification would spread over two output lines.
    EXPECT_EQ(bridge.wait_line(2), R"(NOTIFY {"title":"Veltaris Launcher","body":"Line one\nand two"})");
    EXPECT_EQ(body_of(client.Post("/shell/quit", bridge.auth(), R"({"pause":true})", "application/json")), Json({{"ok", nullptr}}));
    EXPECT_EQ(bridge.wait_line(3), "QUIT");
}

TEST(BridgeShell, PickFolderWithoutAChoiceIsACancel) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    auto r = bridge.client().Post("/shell/pick-folder", bridge.auth(), R"({"title":"Choose"})", "application/json");
    // With no --pick-folder option there is no folder to return. A cancel is a success with null,
    // so the page can tell it from an error.
    EXPECT_EQ(body_of(r), Json({{"ok", nullptr}}));
}

TEST(BridgeShell, UpdaterCheckAgainstAnUnreachableServerIsAPlainError) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    Json reply = body_of(bridge.client().Post("/shell/updater/check", bridge.auth(), "{}", "application/json"));
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    // Only the shape is fixed, an object whose "error" is a string, and not the wording of the
    // network failure.
    EXPECT_TRUE(reply["error"].is_string()) << reply.dump();
}

TEST(BridgeEvents, StreamOpensWithTheTokenInTheQueryOrHeader) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    // The query form matters because a browser's EventSource cannot set request headers. The
    // header form is what the other routes use.
    for (bool in_query : {true, false}) {
        SCOPED_TRACE(in_query ? "query" : "header");
        auto client = bridge.client();
        std::string content_type;
        std::string received;
        httplib::Headers headers = in_query ? httplib::Headers{} : bridge.auth();
        std::string path = in_query ? "/events?token=" + bridge.token() : "/events";
        auto r = client.Get(
            path.c_str(), headers,
            [&](const httplib::Response& res) {
                // Runs before any of the body arrives. Returning false for a status other than 200
                // ends the request, so a refusal is not read as stream data.
                content_type = res.get_header_value("Content-Type");
                return res.status == 200;
            },
            [&](const char* data, size_t n) {
                received.append(data, n);
                // An event stream message ends with a blank line. The search covers all the text
                // so far because the two newlines can arrive in different chunks. Returning false
                // cancels the request, so the checks below use the captured strings and not the
                // result.
                return received.find("\n\n") == std::string::npos;  // stop after the first message
            });
        // rfind with position 0 can match only at the start, so this is a prefix test that allows
        // a charset after the type.
        EXPECT_EQ(content_type.rfind("text/event-stream", 0), 0u) << content_type;
        EXPECT_EQ(received.rfind(":", 0), 0u) << received;  // a comment opens the stream
    }
}

using veltaris::platform::sha256_hex;

TEST(BridgeEvents, InstallProgressReachesTheStream) {
    // A signed-in pilot in a fresh home, and a loopback update server with a release.
    std::string tmpl = (fs::temp_directory_path() / "veltaris-bridge-test-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters in place, so `home` may be taken from
    // `tmpl` only after this call.
    ASSERT_TRUE(mkdtemp(tmpl.data()));
    fs::path home = tmpl;
    {
        // This App exists only to write the signed-in account to the config file. The inner scope
        // ends it before the bridge starts on the same home.
        veltaris::Runtime runtime(1);
        veltaris::App app({}, runtime);
        app.config_dir = [&]() -> veltaris::PathResult { return home / "config" / "com.veltaris.launcher"; };
        ASSERT_TRUE(veltaris::update_config(app, [](veltaris::Config& c) { c.active_email = "pilot@example.com"; }));
    }
    veltaris::testing::UpdateServer server;
    ASSERT_TRUE(server.start());
    auto package = veltaris::testing::ZipBuilder().generated_file("payload.bin", 256 * 1024, 7).store().bytes();
    ASSERT_TRUE(package.has_value());
    server.serve_bytes("/pkg/next.zip", *package);
    // Size and hash are computed from the very bytes the server hands out, so the manifest and the
    // download agree.
    Json manifest = {{"simulator", "next"},           {"version", "2.0.0"},
                     {"downloadUrl", server.url("/pkg/next.zip")}, {"sizeBytes", package->size()},
                     {"sha256", sha256_hex(*package)}, {"content", Json::array()}};
    server.set_manifest("next", manifest.dump());

    std::string received;
    std::mutex received_mutex;
    // Declared outside the bridge's scope because the thread's request ends only when the bridge
    // stops, so it can be joined only after that.
    std::thread listener;
    {
        Bridge bridge({"--update-url", server.base_url()}, home);
        ASSERT_GT(bridge.port(), 0);
        // The install must not be posted before the stream is open, or its first progress events
        // could be sent with nobody listening.
        std::promise<void> opened;
        // Port and token are copied into the thread, so it does not touch the Bridge object while
        // the test is using or ending it.
        listener = std::thread([&, port = bridge.port(), token = bridge.token()] {
            httplib::Client client("127.0.0.1", port);
            bool signalled = false;
            client.Get(("/events?token=" + token).c_str(), [&](const char* data, size_t n) {
                std::lock_guard lock(received_mutex);
                received.append(data, n);
                // A promise can be set only once and a second set_value throws, so just the first
                // chunk signals.
                if (!signalled) {
                    signalled = true;
                    opened.set_value();
                }
                return true;
            });
            // When the request ends without delivering a byte, the waiting test is still released
            // and fails on its checks instead of hanging.
            if (!signalled) opened.set_value();
        });
        opened.get_future().wait();
        auto r = bridge.client().Post("/invoke", bridge.auth(), R"({"cmd":"install_update","args":{"simulator":"next"}})",
                                      "application/json");
        ASSERT_TRUE(r);
        Json reply = body_of(r);
        // Whether the installation succeeds is left open here. The test is about the events sent
        // along the way.
        ASSERT_TRUE(reply.contains("ok") || reply.contains("error")) << r->body;
        // Leaves time for events already sent to reach the listener before the bridge is stopped.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }  // stopping the bridge ends the stream
    listener.join();

    std::lock_guard lock(received_mutex);
    std::smatch m;
    // Matches one whole message: the event name, a single data line holding a JSON object, and the
    // blank line. [^\n]* keeps the match inside that line, and the search returns the earliest
    // one, so group 1 is the first progress report.
    std::regex progress(R"(event: install-progress\ndata: (\{[^\n]*\})\n\n)");
    ASSERT_TRUE(std::regex_search(received, m, progress)) << received;
    Json first = Json::parse(m[1].str());
    EXPECT_EQ(first["simulator"], "next");
    EXPECT_EQ(first["phase"], "download");
    // The total is the size of the zip that is downloaded, not of the 262144-byte file packed in
    // it.
    EXPECT_EQ(first["total"], package->size());
    std::error_code ec;
    fs::remove_all(home, ec);
}

TEST(BridgePage, ServesThePageWithoutAToken) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0);
    auto client = bridge.client();
    auto index = client.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->get_header_value("Content-Type").rfind("text/html", 0), 0u);
    EXPECT_NE(index->body.find("<title>Veltaris Launcher</title>"), std::string::npos);
    // The page is given to anyone who asks, so a token inside it would open every guarded route.
    EXPECT_EQ(index->body.find(bridge.token()), std::string::npos);

    std::smatch m;
    // The script's path is taken from the page, so a new file name does not break the test. The
    // backslash before the last quote keeps the bracket and quote from ending the raw string
    // early; the regex reads it as a plain quote.
    ASSERT_TRUE(std::regex_search(index->body, m, std::regex(R"(src="(/assets/[^"]+\.js)\")")));
    auto script = client.Get(m[1].str().c_str());
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 200);
    EXPECT_EQ(script->get_header_value("Content-Type").rfind("text/javascript", 0), 0u);

    auto same = client.Get("/index.html");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->body, index->body);
    auto missing = client.Get("/assets/missing.js");
    ASSERT_TRUE(missing);
    // A missing file is 404 and not 403, because these routes do not ask for the token at all.
    EXPECT_EQ(missing->status, 404);
}

}  // namespace
