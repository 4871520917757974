// The content commands as the page calls them: through the dispatcher, with argument
// reading in table order and the replies encoded as the page receives them.
#include "bridge/dispatcher.h"
#include "content/manifest.h"
#include "settings/config.h"
#include "support/temp_home.h"
#include "support/update_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <thread>

namespace veltaris {
namespace {

namespace fs = std::filesystem;

// The reply to this manifest drops the "unknown" member and fills in those left out here:
// shellVersion and patchNotes as null, content as an empty list.
const std::string kNextManifest =
    R"({"simulator":"next","version":"3.0","downloadUrl":"http://127.0.0.1:1/p.zip","sizeBytes":10,)"
    R"("sha256":null,"unknown":[1,2]})";

class ContentCommands : public ::testing::Test {
protected:
    // The server starts inside home_'s initializer, so its address is known before the app that
    // will call it is built.
    ContentCommands() : home_(Endpoints{.update_url = start(server_)}), dispatcher_(home_.app()) {
        register_commands(dispatcher_);
    }

    // start() returns once the server accepts connections.
    static std::string start(testing::UpdateServer& server) {
        // ASSERT_TRUE would not compile here, because it returns without a value and this function
        // returns a string. A failed start is recorded and the test goes on.
        EXPECT_TRUE(server.start());
        return server.base_url();
    }

    // Calls a command and waits for its one answer.
    CommandResult call(const std::string& name, Json args) {
        // std::promise can only be moved. Holding it through a shared pointer keeps the callback
        // copyable and the promise alive until the callback is gone.
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        bool known = dispatcher_.dispatch(name, std::move(args), [promise](CommandResult r) { promise->set_value(std::move(r)); });
        EXPECT_TRUE(known) << name;
        // An unknown command returns here, so the test does not sit out the 30 seconds waiting for
        // an answer.
        if (!known) return std::unexpected(std::string("not found"));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << name;
        return future.get();
    }

    // The order of these members matters: home_ is built from the running server's address and
    // dispatcher_ from home_'s app. They are destroyed in reverse, so the server outlives both.
    testing::UpdateServer server_;
    TempHome home_;
    Dispatcher dispatcher_;
};

TEST_F(ContentCommands, GetManifestRepliesInThePagesForm) {
    server_.set_manifest("next", kNextManifest);
    // A missing simulator, a null one and an explicit "next" must all give the same reply, and the
    // extra member "other" is ignored.
    for (Json args : {Json::object(), Json{{"simulator", nullptr}}, Json{{"simulator", "next"}, {"other", 1}}}) {
        auto r = call("get_manifest", args);
        ASSERT_TRUE(r) << r.error();
        // Comparing the dumped text checks the order of the members as well as their values. With
        // sizeBytes 10, room_needed comes out as 20.
        EXPECT_EQ(r->dump(),
                  R"({"simulator":"next","version":"3.0","downloadUrl":"http://127.0.0.1:1/p.zip","sizeBytes":10,)"
                  R"("sha256":null,"shellVersion":null,"content":[],"patchNotes":null,"room_needed":20})");
    }
    // The query names the simulator even when the page left it out.
    for (const auto& req : server_.requests())
        EXPECT_EQ(req.target, "/launcher/manifest?platform=macos&simulator=next");
}

TEST_F(ContentCommands, GetManifestRepliesNullWithoutARelease) {
    server_.set_release_unavailable("classic");
    auto r = call("get_manifest", {{"simulator", "classic"}});
    ASSERT_TRUE(r) << r.error();
    // Having no release counts as a successful answer holding null, so the page can tell it from a
    // failed request.
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(server_.requests().at(0).target, "/launcher/manifest?platform=macos&simulator=classic");
}

TEST_F(ContentCommands, GetManifestPassesTheSentenceOn) {
    server_.set_manifest("next", "{}", 503);
    auto r = call("get_manifest", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not reach the update server.");
}

// Each sentence is compared whole. Simulator names are case-sensitive, and a missing parent is
// worded differently from a null one.
TEST_F(ContentCommands, ArgumentErrors) {
    struct Case {
        const char* command;
        Json args;
        std::string error;
    } cases[] = {
        {"get_manifest", {{"simulator", "Next"}},
         "invalid args `simulator` for command `get_manifest`: unknown variant `Next`, expected `classic` or `next`"},
        {"set_install_location", Json::object(),
         "invalid args `parent` for command `set_install_location`: command set_install_location missing required "
         "key parent"},
        {"set_install_location", {{"parent", nullptr}},
         "invalid args `parent` for command `set_install_location`: invalid type: null, expected a string"},
        // parent is read first, so it is the one reported when both are wrong.
        {"set_install_location", {{"simulator", "other"}, {"parent", 5}},
         "invalid args `parent` for command `set_install_location`: invalid type: integer `5`, expected a string"},
        {"set_install_location", {{"parent", "/tmp/x"}, {"simulator", "Classic"}},
         "invalid args `simulator` for command `set_install_location`: unknown variant `Classic`, expected `classic` "
         "or `next`"},
    };
    for (const auto& c : cases) {
        auto r = call(c.command, c.args);
        ASSERT_FALSE(r) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }
    // Bad arguments end a command before it contacts the server or records a root for next, even
    // in the last case, where parent itself is valid.
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(read_config(home_.app()).next.install_root);
}

TEST_F(ContentCommands, InstallUpdateAnswersWithTheTransactionsSentence) {
    // Nobody is signed in in this fresh home, so valid arguments get as far as the installation's
    // own refusal.
    auto r = call("install_update", {{"simulator", "classic"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign in first.");

    auto bad = call("install_update", {{"simulator", 1}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("invalid args `simulator` for command `install_update`: ")) << bad.error();

    // begin() must succeed, which shows that the refused calls above left no activity running.
    // While hold lives, the next call gets the busy sentence instead of "Sign in first.", so the
    // activity is checked before the sign-in.
    auto hold = home_.app().install_activity.begin();
    ASSERT_TRUE(hold);
    auto busy = call("install_update", Json::object());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "An installation is already in progress. Please wait.");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ContentCommands, SetInstallLocationRepliesWithTheNewRoot) {
    fs::path parent = home_.root() / "Games";
    auto r = call("set_install_location", {{"parent", parent.string()}});
    ASSERT_TRUE(r) << r.error();
    // The reply is the chosen parent with the simulator's own folder added: "Veltaris Next" by
    // default, "Veltaris Simulator" for classic.
    EXPECT_EQ(*r, Json((parent / "Veltaris Next").string()));

    auto c = call("set_install_location", {{"parent", parent.string()}, {"simulator", "classic"}});
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, Json((parent / "Veltaris Simulator").string()));

    // Reading the config after both calls shows that each simulator keeps its own root and the
    // second call did not overwrite the first.
    Config config = read_config(home_.app());
    EXPECT_EQ(config.next.install_root, (parent / "Veltaris Next").string());
    EXPECT_EQ(config.classic.install_root, (parent / "Veltaris Simulator").string());
}

TEST_F(ContentCommands, SetInstallLocationIsBusyWhileAnInstallationRuns) {
    // hold has to stay in scope during the call. The arguments are valid, so the running activity
    // is the only reason for the refusal.
    auto hold = home_.app().install_activity.begin();
    ASSERT_TRUE(hold);
    auto r = call("set_install_location", {{"parent", (home_.root() / "Games").string()}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "An installation is already in progress. Please wait.");
}

}  // namespace
}  // namespace veltaris
