// Documents nested far deeper than any stack, and bytes hidden behind a NUL, sent from
// outside: through the real bridge process (a manifest from the update server, a sign-in
// reply from the auth service) and through the page's message reader.
#include "platform/json.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "host/messages.h"
#include "support/auth_server.h"
#include "support/update_server.h"

#include <gtest/gtest.h>

namespace veltaris::hostile {
namespace {

using testing::Bridge;
using testing::TempFolder;


constexpr const char* kApiKey = "sb_publishable_hostile_test_key_0123456789abcd";
const std::string kTooDeep = "the value is nested deeper than 64 levels";

std::string deep_array(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

class DeepDocuments : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(update.start());
        ASSERT_TRUE(auth.start());
        auth.add_user("pilot@example.com", "correct horse");
    }

    std::vector<std::string> options() const {
        return {"--auth-url", auth.url(), "--auth-key", kApiKey, "--update-url", update.base_url(),
                "--site-url", "http://127.0.0.1:9"};
    }

    TempFolder home;
    testing::UpdateServer update;
    AuthServer auth{kApiKey};
};

TEST_F(DeepDocuments, AManifestNested100000DeepIsRefusedAndTheBridgeLivesOn) {
    // About 200 KB: one valid manifest with a deep member the launcher does not even read.
    std::string body = R"({"simulator":"next","version":"1.0.0","downloadUrl":"http://127.0.0.1:9/p.zip",)"
                       R"("sizeBytes":1,"extra":)" + deep_array(100000) + "}";
    update.set_manifest("next", body);
    Bridge bridge(options(), home.path());
    ASSERT_TRUE(bridge.started()) << bridge.output();

    Json reply = bridge.invoke("get_manifest", {{"simulator", "next"}});
    ASSERT_TRUE(reply.is_object()) << "no answer; the bridge " << (bridge.running() ? "runs" : "ended") << "\n"
                                   << bridge.output();
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    std::string error = reply["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("error decoding response body: parse error at line 1, column ")) << error;
    EXPECT_TRUE(error.ends_with(kTooDeep)) << error;

    // The 404 reply is read by the other reader; it too refuses.
    update.set_manifest("classic", deep_array(100000), 404);
    reply = bridge.invoke("get_manifest", {{"simulator", "classic"}});
    EXPECT_EQ(reply, Json({{"error", "error decoding response body: parse error at line 1, column 65: " + kTooDeep}}));

    EXPECT_TRUE(bridge.running());
    reply = bridge.invoke("auth_state");
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
}

TEST_F(DeepDocuments, ASignInReplyNested100000DeepIsRefusedAndTheBridgeLivesOn) {
    Bridge bridge(options(), home.path());
    ASSERT_TRUE(bridge.started()) << bridge.output();
    const Json credentials{{"email", "pilot@example.com"}, {"password", "correct horse"}, {"remember", true}};

    for (int status : {200, 400}) {
        SCOPED_TRACE(status);
        auth.add_fault(AuthServer::Route::password,
                       AuthServer::Fault::reply(status, "{\"access_token\":" + deep_array(100000) + "}"));
        Json reply = bridge.invoke("sign_in", credentials);
        ASSERT_TRUE(reply.is_object()) << "no answer; the bridge " << (bridge.running() ? "runs" : "ended") << "\n"
                                       << bridge.output();
        EXPECT_EQ(reply,
                  Json({{"error", "error decoding response body: parse error at line 1, column 80: " + kTooDeep}}));
    }

    // Bytes after a NUL are not ignored: this reply is not a session.
    auth.add_fault(AuthServer::Route::password,
                   AuthServer::Fault::reply(200, std::string("{\"access_token\":\"a\"}\0{", 22)));
    Json reply = bridge.invoke("sign_in", credentials);
    EXPECT_EQ(reply, Json({{"error", "error decoding response body: parse error at line 1, column 21: syntax error "
                                     "while parsing value - unexpected NUL byte; expected end of input"}}));

    // And the same process still signs in.
    reply = bridge.invoke("sign_in", credentials);
    EXPECT_TRUE(reply.contains("ok")) << reply.dump();
}

// The page's messages go through the same reader: a deep message is "not JSON" and is
// answered when its id can be found, without touching the stack.
TEST(PageMessagesFromOutside, DeepNestingAndTrailingBytesAreMalformed) {
    using veltaris::BadMessage;
    using veltaris::InvokeMessage;
    std::string deep = R"({"id":5,"kind":"invoke","cmd":"auth_state","args":{"a":)" + deep_array(100000) + "}}";
    auto m = parse_message(deep);
    auto* bad = std::get_if<BadMessage>(&m);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->reason, "malformed message: not JSON");
    EXPECT_EQ(bad->id, Json(5));

    auto trailing = parse_message(std::string(R"({"id":6,"kind":"invoke","cmd":"auth_state"})") +
                                         std::string("\0{\"cmd\":\"sign_out\"}", 19));
    bad = std::get_if<BadMessage>(&trailing);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->reason, "malformed message: not JSON");

    // 64 levels of arguments are still a message.
    std::string fine = R"({"id":7,"kind":"invoke","cmd":"auth_state","args":{"a":)" + deep_array(62) + "}}";
    EXPECT_TRUE(std::holds_alternative<InvokeMessage>(parse_message(fine)));
}

}  // namespace
}  // namespace veltaris::hostile
