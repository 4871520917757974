// No token, password or key reaches a sentence: a marker secret is planted in every shape of
// broken reply the launcher reads from outside (sign-in, sign-up and refresh replies of the
// auth service, manifests and their 404 replies, the launcher update feed), and the real
// bridge's answers, its event stream and everything it prints are searched for it.
#include "platform/json.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "support/auth_server.h"
#include "support/update_server.h"

#include <gtest/gtest.h>

#include <fstream>

namespace veltaris::hostile {
namespace {

using testing::Bridge;
using testing::TempFolder;

using Route = AuthServer::Route;
using Fault = AuthServer::Fault;

constexpr const char* kApiKey = "sb_publishable_hostile_test_key_0123456789abcd";
// The checks search for the first word of this marker only, so a sentence that quotes a shortened
// piece of the token is still caught.
const std::string kMarker = "MARKER-SECRET-5e1f";

// Broken bodies with the marker where a token would be, each failing in its own way.
std::vector<std::pair<std::string, std::string>> broken_bodies(const std::string& head) {
    using namespace std::string_literals;
    // The head ends just after a member's colon, and each entry supplies the rest. With the
    // sign-in head the first body is {"access_token":"at","refresh_token":"MARKER-SECRET-5e1f with
    // no closing quote. The NUL entry needs the s suffix, since a plain literal would end at the
    // NUL and drop it. The last entry is well-formed JSON and is wrong only in its type.
    return {
        {"cut inside the token", head + "\"" + kMarker},
        {"raw line break in the token", head + "\"" + kMarker + "\n\"}"},
        {"ill-formed UTF-8 in the token", head + "\"" + kMarker + "\xC3\"}"},
        {"bad escape in the token", head + "\"" + kMarker + "\\x\"}"},
        {"token without quotes", head + kMarker + "}"},
        {"marker after the value", head + "\"x\"} " + kMarker},
        {"marker after a NUL", head + "\"x\"}\0"s + kMarker},
        {"number overflow beside the marker", head + "1e99999" + kMarker + "}"},
        {"deep value after the marker", head + "\"" + kMarker + "\",\"x\":" + std::string(100000, '[') + "}"},
        {"marker in a value of the wrong type", head + "{\"t\":\"" + kMarker + "\"}}"},
    };
}

// The fixture owns both loopback services, the home folder and the collected answers. The bridge
// is a local of the test, so it is gone before any of these are destroyed.
class Secrets : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(update.start());
        ASSERT_TRUE(auth.start());
        auth.add_user("pilot@example.com", "pw");
    }

    // Writes a settings file with one remembered account and its refresh token, which gives
    // switch_account a token to refresh. It is written again before every switch, because the
    // sign-in calls and the previous switch may have changed the stored account.
    void seed_remembered_account() {
        auto dir = home.path() / "config" / "com.veltaris.launcher";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "config.json")
            << R"({"accounts":[{"email":"pilot@example.com","remember":true,"refresh_token":"stored-rt"}],)"
               R"("active_email":"pilot@example.com"})";
    }

    // Records the answer of one call (a reply that parses may even succeed).
    void record(const std::string& what, const Json& reply) {
        // A failed ASSERT here leaves only this helper, so the caller's loop goes on with the next
        // body and the trace names the call that gave no answer.
        SCOPED_TRACE(what);
        ASSERT_TRUE(reply.is_object()) << "no answer";
        sentences.push_back(what + ": " + reply.dump());
    }

    TempFolder home;
    testing::UpdateServer update;
    AuthServer auth{kApiKey};
    std::vector<std::string> sentences;
};

TEST_F(Secrets, NoBrokenReplyHandsItsTextOn) {
    Bridge bridge({"--auth-url", auth.url(), "--auth-key", kApiKey, "--update-url",
                                       update.base_url(), "--site-url", "http://127.0.0.1:9"}, home.path());
    ASSERT_TRUE(bridge.started()) << bridge.output();

    // Everything the bridge sends to the page's event listeners meanwhile.
    std::string events;
    // Guards the text while the listener appends to it. The test reads it only after the join, so
    // that read takes no lock.
    std::mutex events_mutex;
    // The GET on the event stream blocks for as long as the stream is open, so it needs a thread
    // of its own beside the calls below.
    std::thread listener([&] {
        httplib::Client c("127.0.0.1", bridge.port());
        c.set_read_timeout(120, 0);
        c.Get("/events", {{"X-Bridge-Token", bridge.token()}}, [&](const char* data, size_t n) {
            std::lock_guard lock(events_mutex);
            events.append(data, n);
            return true;
        });
    });

    const Json credentials{{"email", "pilot@example.com"}, {"password", "pw"}, {"remember", true}};
    // Each status goes through ten bodies with three account calls and two manifest calls, which
    // makes 50 answers a status and 150 in all. The feed loop adds ten more.
    for (int status : {200, 400, 500}) {
        for (const auto& [what, body] : broken_bodies(R"({"access_token":"at","refresh_token":)")) {
            std::string tag = std::to_string(status) + " " + what;
            // A fault is queued right before the call that is to meet it, so each call gets its
            // own broken reply.
            auth.add_fault(Route::password, Fault::reply(status, body));
            record("sign_in " + tag, bridge.invoke("sign_in", credentials));
            auth.add_fault(Route::signup, Fault::reply(status, body));
            record("sign_up " + tag, bridge.invoke("sign_up", credentials));
            seed_remembered_account();
            auth.add_fault(Route::refresh, Fault::reply(status, body));
            record("switch_account " + tag, bridge.invoke("switch_account", {{"email", "pilot@example.com"}}));
        }
        const std::string manifest_head = R"({"simulator":"next","downloadUrl":"u","sizeBytes":1,"version":)";
        for (const auto& [what, body] : broken_bodies(manifest_head)) {
            std::string tag = std::to_string(status) + " " + what;
            // A status of 400 becomes 404 here, because a manifest's 404 reply has a reader of its
            // own that must be covered too.
            update.set_manifest("next", body, status == 400 ? 404 : status);
            record("get_manifest " + tag, bridge.invoke("get_manifest", {{"simulator", "next"}}));
            // The manifest set above stays in place, so the install meets the same broken body as
            // the plain read.
            record("install_update " + tag, bridge.invoke("install_update", {{"simulator", "next"}}));
        }
    }
    const std::string feed_head = R"({"url":"http://127.0.0.1:9/a.tar.gz","version":"1.2.0","signature":)";
    for (const auto& [what, body] : broken_bodies(feed_head)) {
        update.set_update_feed(200, body);
        httplib::Client c("127.0.0.1", bridge.port());
        c.set_read_timeout(60, 0);
        // The updater is reached through the bridge's HTTP route and not through invoke, so the
        // token header has to be sent by hand.
        auto res = c.Post("/shell/updater/check", {{"X-Bridge-Token", bridge.token()}}, "{}", "application/json");
        ASSERT_TRUE(res) << what;
        // With exceptions off, an answer that is not JSON becomes a discarded value. That is not
        // an object, so record reports it as no answer instead of the test throwing.
        record("updater check " + what, Json::parse(res->body, nullptr, false));
    }

    EXPECT_TRUE(bridge.running());
    // Stopping comes before joining: the listener's GET returns when the stream ends, and
    // otherwise only after 120 seconds without data. It also means the output searched below
    // includes what the bridge prints while ending.
    bridge.stop();
    listener.join();

    ASSERT_FALSE(sentences.empty());
    // The search is case-sensitive, which matters because labels such as "marker after a NUL"
    // stand in the same strings in lower case.
    for (const auto& s : sentences) EXPECT_EQ(s.find("MARKER"), std::string::npos) << s;
    EXPECT_EQ(events.find("MARKER"), std::string::npos) << events;
    EXPECT_EQ(bridge.output().find("MARKER"), std::string::npos) << bridge.output();
    // The sentences still say where the reply broke.
    EXPECT_NE(sentences.front().find("parse error at line 1, column "), std::string::npos) << sentences.front();
}

}  // namespace
}  // namespace veltaris::hostile
