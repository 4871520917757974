// What may stand at the settings file's place, met by veltaris-bridge as a real process
// signing in against the loopback auth service: links, folders and fifos instead of a file
// (moved aside, never followed), the pilot's own file without read permission (mended), and
// a file of another user (left alone, the page told why and what to do). For the last two
// the bridge runs as an ordinary user, as a pilot's launcher does; we run as root.
#include "platform/json.h"
#include "support/auth_server.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "support/other_user.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace veltaris::hostile {
namespace {

namespace fs = std::filesystem;
using testing::Bridge;
using testing::TempFolder;

constexpr const char* kApiKey = "sb_publishable_hostile_test_key_0123456789abcd";
constexpr const char* kPilot = "maya@example.com";
constexpr uid_t kPilotUid = 65534;  // "nobody" on Debian

// Each test gets its own auth service, with one pilot known to it, and its own temporary home. A
// test first arranges what stands at config(), then starts a Bridge on that home and questions it
// through invoke, and at last looks at the disk itself, so both the replies and the files are
// checked.
class SettingsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(auth.start());
        auth.add_user(kPilot, "pw");
    }

    std::vector<std::string> options() const {
        return {"--auth-url", auth.url(), "--auth-key", kApiKey, "--update-url", "http://127.0.0.1:9"};
    }
    fs::path settings() const { return home.path() / "config" / "com.veltaris.launcher"; }
    fs::path config() const { return settings() / "config.json"; }

    // Returns the whole reply, so a test can compare it in one step with either {"ok": email} or
    // {"error": sentence}. The password is the right one, so a refusal is about the settings file,
    // not the account.
    static Json sign_in(Bridge& bridge) {
        return bridge.invoke("sign_in", {{"email", kPilot}, {"password", "pw"}, {"remember", true}});
    }

    // Gives the home to the pilot's uid (links themselves, not their targets).
    void give_home() {
        // The iterator below yields what is inside the home but not the home itself, so that is
        // changed first. Changing owners needs root. A failed assertion returns from this helper
        // only, and the calling test runs on.
        ASSERT_EQ(::lchown(home.path().c_str(), kPilotUid, kPilotUid), 0);
        for (const auto& e : fs::recursive_directory_iterator(home.path()))
            ASSERT_EQ(::lchown(e.path().c_str(), kPilotUid, kPilotUid), 0);
    }

    AuthServer auth{kApiKey};
    TempFolder home;
};

TEST_F(SettingsFiles, SignInWorksWhateverStandsAtTheFilesPlace) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& config, const fs::path& outside)> make;
    } cases[] = {
        {"a dangling link", [](const fs::path& c, const fs::path& o) { fs::create_symlink(o / "gone.json", c); }},
        {"a link to a damaged file elsewhere",
         [](const fs::path& c, const fs::path& o) {
             testing::write_text(o / "notes.txt", "{not settings", 0644);
             fs::create_symlink(o / "notes.txt", c);
         }},
        {"a folder", [](const fs::path& c, const fs::path&) { testing::write_text(c / "inside.txt", "kept"); }},
        {"a fifo", [](const fs::path& c, const fs::path&) { ASSERT_EQ(::mkfifo(c.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path outside = home.path() / "outside";
        // The cases share one home, so the last case's config.json and its moved-aside copy must
        // go first; otherwise the second case would count 2 copies at the end instead of 1.
        fs::remove_all(settings());
        fs::remove_all(outside);
        fs::create_directories(settings());
        fs::create_directories(outside);
        c.make(config(), outside);
        // Catches writes that went through a link: saving through the dangling one, for instance,
        // would create gone.json in this folder and change the snapshot.
        const auto outside_before = testing::tree_snapshot(outside);
        const unsigned notes_mode = testing::mode_of(outside / "notes.txt");

        Bridge bridge(options(), home.path());
        ASSERT_TRUE(bridge.started()) << bridge.output();
        EXPECT_EQ(sign_in(bridge), Json({{"ok", kPilot}}));
        Json state = bridge.invoke("auth_state");
        ASSERT_TRUE(state.contains("ok")) << state.dump();
        EXPECT_EQ(state["ok"]["email"], kPilot);
        EXPECT_FALSE(state["ok"].contains("settings_error"));

        struct stat st {};
        // lstat looks at the entry itself. With stat, a link still standing here would pass as the
        // regular file it points to.
        ASSERT_EQ(::lstat(config().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
        EXPECT_EQ(testing::mode_of(outside / "notes.txt"), notes_mode);
        std::size_t kept = 0;
        for (const auto& e : fs::directory_iterator(settings()))
            if (e.path().filename().string().starts_with("config.json.damaged-")) ++kept;
        // Zero would mean the old entry was not kept under its new name, two that something was
        // moved aside again by a later call.
        EXPECT_EQ(kept, 1u);
    }
}

TEST_F(SettingsFiles, ThePilotsOwnUnreadableFileIsMendedAndItsAccountsShown) {
    if (auto why = testing::why_cannot_act_as(kPilotUid, VELTARIS_BRIDGE_PATH))
        GTEST_SKIP() << "cannot start the bridge as uid " << kPilotUid << " here: " << *why;
    // Written before give_home, so the pilot owns it. With mode 0000 even the owner cannot open
    // the file, but an owner may change the mode, which is what makes mending possible.
    testing::write_text(config(),
                        R"({"accounts":[{"email":"maya@example.com","remember":true,"refresh_token":"rt-1"}],)"
                        R"("active_email":"maya@example.com"})",
                        0000);
    give_home();

    Bridge bridge(options(), home.path(), kPilotUid);
    ASSERT_TRUE(bridge.started()) << bridge.output();
    // Asked before any sign-in, so the account in the reply can only have come from the file.
    Json state = bridge.invoke("auth_state");
    ASSERT_TRUE(state.contains("ok")) << state.dump();
    EXPECT_EQ(state["ok"]["email"], kPilot);
    ASSERT_EQ(state["ok"]["accounts"].size(), 1u);
    EXPECT_EQ(state["ok"]["accounts"][0]["ready"], true);
    EXPECT_EQ(testing::mode_of(config()), 0600u);
    EXPECT_EQ(sign_in(bridge), Json({{"ok", kPilot}}));
}

TEST_F(SettingsFiles, AFileOfAnotherUserIsLeftAloneAndThePageIsToldWhy) {
    if (auto why = testing::why_cannot_act_as(kPilotUid, VELTARIS_BRIDGE_PATH))
        GTEST_SKIP() << "cannot start the bridge as uid " << kPilotUid << " here: " << *why;
    // The reverse order of the test above: the folders are handed over first and the file is
    // written afterwards, so root keeps a file inside a folder the pilot owns. The pilot could
    // rename it there, so the system alone does not keep it in place.
    fs::create_directories(settings());
    give_home();
    // Written by a launcher once run with sudo.
    const std::string text =
        R"({"accounts":[{"email":"maya@example.com","remember":true,"refresh_token":"rt-1"}],"active_email":"maya@example.com"})";
    testing::write_text(config(), text, 0600);

    Bridge bridge(options(), home.path(), kPilotUid);
    ASSERT_TRUE(bridge.started()) << bridge.output();

    const std::string sentence = "The settings file " + config().string() +
                                 " belongs to another user (root), so the launcher cannot keep your settings in it; "
                                 "give it back by running sudo chown -R nobody " +
                                 settings().string() + " and try again.";
    Json state = bridge.invoke("auth_state");
    ASSERT_TRUE(state.contains("ok")) << state.dump();
    EXPECT_EQ(state["ok"]["email"], nullptr);
    EXPECT_EQ(state["ok"]["accounts"], Json::array());
    EXPECT_EQ(state["ok"]["settings_error"], sentence);
    EXPECT_EQ(sign_in(bridge), Json({{"error", sentence}}));
    EXPECT_EQ(bridge.invoke("remove_account", {{"email", kPilot}}), Json({{"error", sentence}}));

    struct stat st {};
    ASSERT_EQ(::lstat(config().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testing::read_text(config()), text);

    // Given back, the same launcher goes on without a restart.
    give_home();
    // The process that refused before is asked again, so the refusal must not be remembered; the
    // one account is read from the file that now belongs to the pilot.
    state = bridge.invoke("auth_state");
    EXPECT_FALSE(state["ok"].contains("settings_error")) << state.dump();
    EXPECT_EQ(state["ok"]["accounts"].size(), 1u);
    EXPECT_EQ(sign_in(bridge), Json({{"ok", kPilot}}));
}

}  // namespace
}  // namespace veltaris::hostile
