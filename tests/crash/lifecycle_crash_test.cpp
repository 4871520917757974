// Crash safety of uninstall and move, with real processes: veltaris-bridge is killed with
// SIGKILL at a named step (the development build's test hook), then started again on the
// same home. After an uninstall there is no game and the settings say so; after a move
// there is exactly one complete game, where the settings say, and nothing half-done.
#include "content/lifecycle.h"
#include "content/file_list.h"
#include "content/location.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// The one file install_game puts under content/, outside the game folder. Uninstall has to delete
// it too, and Verify counts it after a move.
constexpr const char* kPatch = "Veltaris-Mac_P.pak";

// Starts veltaris-bridge on `home` with VELTARIS_TEST_KILL_AT naming `kill_at` (or unset).
std::unique_ptr<testing::Bridge> start_bridge(const fs::path& home, const std::string& kill_at,
                                              std::vector<std::string> extra = {}) {
    // The child inherits the variable from this process, so it is set before the Bridge is
    // constructed. An empty name clears it, so that a value from the surrounding shell cannot kill
    // a recovery run.
    if (kill_at.empty()) ::unsetenv("VELTARIS_TEST_KILL_AT");
    else ::setenv("VELTARIS_TEST_KILL_AT", kill_at.c_str(), 1);
    auto bridge = std::make_unique<testing::Bridge>(std::move(extra), home);
    ::unsetenv("VELTARIS_TEST_KILL_AT");
    return bridge;
}

// The bridge ran into its kill point: no answer, and it died of SIGKILL.
void expect_killed(testing::Bridge& bridge, const Json& answer) {
    EXPECT_TRUE(answer.is_null()) << "answered: " << answer.dump();
    // The exit may not have been noticed yet when invoke returns, so this polls up to 200 times at
    // 10 ms, about two seconds.
    for (int i = 0; i < 200 && bridge.running(); ++i) ::usleep(10'000);
    EXPECT_FALSE(bridge.running());
    // WTERMSIG means something only once WIFSIGNALED holds. Asking for SIGKILL itself keeps an
    // ordinary exit, or a crash with another signal, from passing as the kill point.
    EXPECT_TRUE(WIFSIGNALED(bridge.wait_status()) && WTERMSIG(bridge.wait_status()) == SIGKILL);
}

// Each kill point gets its own installation: fresh_home comes first, because it creates the home
// that default_root and install_game use, then install_game fills it and writes the matching
// settings.
class LifecycleCrashTest : public ::testing::Test {
protected:
    fs::path default_root() const { return home->data_dir() / "simulators" / "next"; }

    void fresh_home() {
        home = std::make_unique<TempHome>();
        ASSERT_TRUE(update_config(home->app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
    }

    // An installed game with its record, some 60 files so that a copy takes a while.
    void install_game(const fs::path& at) {
        const fs::path app = at / "game" / "VeltarisNext.app";
        write_text(app / "Contents/MacOS/VeltarisNext", "#!/bin/sh\necho build-7\n", 0755);
        FileList list{"shell-7", "7", {}};
        // 23 is the script's length in bytes: 10 for the first line with its newline and 13 for
        // the second. The size and the hash must both follow the text written above.
        list.files.push_back(ListedFile{"game/VeltarisNext.app/Contents/MacOS/VeltarisNext", 23,
                                        platform::sha256_hex("#!/bin/sh\necho build-7\n")});
        // Sixty files of 64 KiB come to 3.75 MiB. The fill letter wraps after z, so 0.bin, 26.bin
        // and 52.bin have equal bytes and differ only in path.
        for (int i = 0; i < 60; ++i) {
            const std::string rel = "VeltarisNext.app/Contents/Resources/pak/" + std::to_string(i) + ".bin";
            const std::string bytes(64 * 1024, static_cast<char>('a' + i % 26));
            write_text(at / "game" / rel, bytes);
            // Listed paths start at the installation root, hence the added "game/", while rel
            // itself starts below the game folder.
            list.files.push_back(ListedFile{"game/" + rel, bytes.size(), platform::sha256_hex(bytes)});
        }
        write_text(at / "content" / kPatch, "patch bytes");
        list.files.push_back(ListedFile{std::string("content/") + kPatch, 11, platform::sha256_hex("patch bytes")});
        // The list is stored in the game folder but covers content/ as well: one executable, 60
        // resource files and one patch make 62 entries.
        ASSERT_TRUE(write_file_list(at / "game", list));
        // Progress goes below the data folder whatever `at` is, because it belongs to the pilot
        // and must outlive both an uninstall and a move.
        write_text(home->data_dir() / "simulators/next/userdata/progress.sav", "medals");
        ASSERT_TRUE(update_config(home->app(), [](Config& c) {
            c.next.installed_version = "7";
            c.next.installed_shell_version = "shell-7";
        }));
    }

    // This only asks whether the executable can be located. Comparing sizes and hashes is left to
    // verify_files.
    bool complete_game_at(const fs::path& root) {
        return locate_executable(root / "game", SimulatorId::next).has_value();
    }

    std::unique_ptr<TempHome> home;
};

// For each kill point, build 7 is installed, its uninstall is killed, and a second start without
// the hook has to finish the work. Installing build 8 from the local server then shows that the
// recovered home is usable.
TEST_F(LifecycleCrashTest, UninstallKilledAtEachStepLeavesNoGameAndRecoveryFinishesIt) {
    testing::UpdateServer server;
    ASSERT_TRUE(server.start());
    const std::string package = testing::game_package("VeltarisNext", "build-8").bytes().value();
    server.serve_bytes("/pkg/next-8.zip", package);
    server.set_manifest("next", Json{{"simulator", "next"},
                                     {"version", "8"},
                                     {"downloadUrl", server.url("/pkg/next-8.zip")},
                                     {"sizeBytes", package.size()},
                                     {"sha256", platform::sha256_hex(package)},
                                     {"content", Json::array()}}
                                    .dump());
    for (const char* point : {"uninstall-moved", "uninstall-recorded", "uninstall-deleting"}) {
        SCOPED_TRACE(point);
        fresh_home();
        install_game(default_root());
        // A package kept from an earlier download is planted so that the test can see it go with
        // the game.
        write_text(default_root() / "download.zip", "kept package");
        {
            auto bridge = start_bridge(home->root(), point);
            ASSERT_TRUE(bridge->started());
            expect_killed(*bridge, bridge->invoke("uninstall_game"));
        }
        auto bridge = start_bridge(home->root(), "", {"--update-url", server.base_url()});
        ASSERT_TRUE(bridge->started());
        // Nothing is invoked between the start and these checks, so recovery has to be finished by
        // the time started() gives true.
        for (const char* gone : {"game", "game.removing", "download.zip"})
            EXPECT_FALSE(fs::exists(default_root() / gone)) << gone << " is left";
        EXPECT_FALSE(fs::exists(default_root() / "content" / kPatch));
        EXPECT_EQ(read_text(default_root() / "userdata/progress.sav"), "medals");
        const Json row = bridge->invoke("auth_state")["ok"]["installations"]["next"];
        EXPECT_EQ(row["game_installed"], false);
        EXPECT_EQ(row["installed_version"], nullptr);
        // Read from the settings directly, so the cleared record is checked there as well as in
        // the bridge's answer.
        EXPECT_EQ(read_config(home->app()).next.installed_shell_version, std::nullopt);
        // The home screen offers Install again, and it works.
        EXPECT_EQ(bridge->invoke("install_update"), (Json{{"ok", "8"}}));
        EXPECT_TRUE(complete_game_at(default_root()));
    }
}

// Starts veltaris-bridge on `home` stopping itself (SIGSTOP) at the named step.
std::unique_ptr<testing::Bridge> start_stopping_bridge(const fs::path& home, const char* stop_at,
                                                       std::vector<std::string> extra = {}) {
    ::setenv("VELTARIS_TEST_STOP_AT", stop_at, 1);
    auto bridge = std::make_unique<testing::Bridge>(std::move(extra), home);
    ::unsetenv("VELTARIS_TEST_STOP_AT");
    return bridge;
}

// Waits until the process has stopped itself; false when it has not within 60 s.
bool wait_stopped(pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T') return true;
        ::usleep(10'000);
    }
    return false;
}

// The pilot's folder outside the payload root, holding a file named like each entry of
// `like` (so that a deletion by name through a link would find them) and one more.
std::map<std::string, std::string> fill_outside(const fs::path& outside, const fs::path& like) {
    write_text(outside / "sentinel.txt", "the pilot's own");
    for (const auto& e : fs::directory_iterator(like)) write_text(outside / e.path().filename() / "kept.txt", "mine");
    return testing::tree_snapshot(outside);
}

// The folder being deleted is swapped for a link to a folder of the pilot's while the
// deletion is under way: the link goes as a link, and the pilot's folder keeps every file.
TEST_F(LifecycleCrashTest, ALinkSwappedInWhileUninstallDeletesIsRemovedAsALink) {
    for (const char* point : {"uninstall-moved", "uninstall-deleting"}) {
        SCOPED_TRACE(point);
        fresh_home();
        install_game(default_root());
        // Entries enough that some are still there when the deletion stops after its first.
        for (const char* extra : {"a.txt", "b.txt", "c.txt", "d.txt"}) write_text(default_root() / "game" / extra, extra);
        auto bridge = start_stopping_bridge(home->root(), point);
        ASSERT_TRUE(bridge->started());
        auto answer = std::async(std::launch::async, [&] { return bridge->invoke("uninstall_game"); });
        ASSERT_TRUE(wait_stopped(bridge->pid()));

        const fs::path removing = default_root() / kRemovingFolder;
        const fs::path outside = home->root() / "outside";
        const auto before = fill_outside(outside, removing);
        fs::rename(removing, home->root() / "set-aside");
        fs::create_directory_symlink(outside, removing);
        ASSERT_EQ(::kill(bridge->pid(), SIGCONT), 0);

        EXPECT_EQ(answer.get(), (Json{{"ok", nullptr}}));
        EXPECT_TRUE(testing::tree_snapshot(outside) == before) << "the folder the link names was changed";
        struct stat st {};
        EXPECT_NE(::lstat(removing.c_str(), &st), 0) << "the link is still there";
        EXPECT_FALSE(complete_game_at(default_root()));
    }
}

// After a move across volumes, the old game folder swapped for a link before the old copy
// is deleted: the link goes, what it names stays.
TEST_F(LifecycleCrashTest, ALinkSwappedInForTheOldGameOfAMoveIsRemovedAsALink) {
    fresh_home();
    testing::SmallDisk disk(home->root() / "disk", 32u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
    install_game(default_root());
    auto bridge = start_stopping_bridge(home->root(), "move-switched");
    ASSERT_TRUE(bridge->started());
    auto answer = std::async(std::launch::async,
                             [&] { return bridge->invoke("move_game", {{"parent", disk.path().string()}}); });
    ASSERT_TRUE(wait_stopped(bridge->pid()));
    const fs::path outside = home->root() / "outside";
    const auto before = fill_outside(outside, default_root() / "game");
    fs::rename(default_root() / "game", home->root() / "set-aside");
    fs::create_directory_symlink(outside, default_root() / "game");
    ASSERT_EQ(::kill(bridge->pid(), SIGCONT), 0);

    EXPECT_EQ(answer.get(), (Json{{"ok", (disk.path() / "Veltaris Next").string()}}));
    EXPECT_TRUE(testing::tree_snapshot(outside) == before) << "the folder the link names was changed";
    struct stat st {};
    EXPECT_NE(::lstat((default_root() / "game").c_str(), &st), 0) << "the link is still there";
    EXPECT_TRUE(complete_game_at(disk.path() / "Veltaris Next"));
}

// The content folder swapped for a link to a folder of the pilot's while the content pass
// runs: the content files reach the folder the pass opened, and the pilot's folder keeps
// every file, a managed name that a pruning would delete among them.
TEST_F(LifecycleCrashTest, ALinkSwappedInForTheContentFolderLeadsNowhere) {
    fresh_home();
    testing::UpdateServer server;
    ASSERT_TRUE(server.start());
    testing::ZipBuilder zip;
    zip.file("VeltarisClassic.app/Contents/MacOS/Classic", "#!/bin/sh\necho c1\n", 0755);
    const std::string package = zip.bytes().value();
    const std::string patch = std::string(200'000, 'p');
    server.serve_bytes("/pkg/classic-1.zip", package);
    server.serve_bytes("/content/Game-Mac_P.pak", patch);
    server.set_manifest("classic", Json{{"simulator", "classic"},
                                        {"version", "1"},
                                        {"downloadUrl", server.url("/pkg/classic-1.zip")},
                                        {"sizeBytes", package.size()},
                                        {"sha256", platform::sha256_hex(package)},
                                        {"content", Json::array({Json{{"name", "Game-Mac_P.pak"},
                                                                      {"url", server.url("/content/Game-Mac_P.pak")},
                                                                      {"sizeBytes", patch.size()},
                                                                      {"sha256", platform::sha256_hex(patch)}}})}}
                                       .dump());
    // The classic payload root is the local data folder itself.
    const fs::path content = home->data_dir() / "content";
    write_text(content / "Old-Mac_P.pak", "from an earlier release");

    auto bridge = start_stopping_bridge(home->root(), "content-pass", {"--update-url", server.base_url()});
    ASSERT_TRUE(bridge->started());
    auto answer = std::async(std::launch::async,
                             [&] { return bridge->invoke("install_update", {{"simulator", "classic"}}); });
    ASSERT_TRUE(wait_stopped(bridge->pid()));
    const fs::path outside = home->root() / "outside";
    write_text(outside / "sentinel.txt", "the pilot's own");
    write_text(outside / "Old-Mac_P.pak", "the pilot's own pak");
    const auto before = testing::tree_snapshot(outside);
    const fs::path opened = home->root() / "set-aside";
    fs::rename(content, opened);
    fs::create_directory_symlink(outside, content);
    ASSERT_EQ(::kill(bridge->pid(), SIGCONT), 0);

    EXPECT_EQ(answer.get(), (Json{{"ok", "1"}}));
    EXPECT_TRUE(testing::tree_snapshot(outside) == before) << "the folder the link names was changed";
    EXPECT_TRUE(read_text(opened / "Game-Mac_P.pak") == patch) << "the content file is not in the folder the pass opened";
    EXPECT_FALSE(fs::exists(opened / "Old-Mac_P.pak")) << "the old patch was not pruned";
    for (const auto& e : fs::directory_iterator(home->data_dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".content-")) << e.path() << " is left";
}

// A pilot who is not root, with read-only folders in the game (as a package may bring
// them): a move across volumes keeps them read-only and deletes the old copy, and an
// uninstall then deletes the game, read-only folders and all.
TEST_F(LifecycleCrashTest, APilotsReadOnlyFoldersMoveAndUninstall) {
    constexpr uid_t kPilotUid = 65534;  // "nobody" on Debian
    fresh_home();
    testing::SmallDisk disk(home->root() / "disk", 32u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
    install_game(default_root());
    const std::string pak = "game/VeltarisNext.app/Contents/Resources/pak";
    for (const auto& e : fs::recursive_directory_iterator(home->root()))
        ASSERT_EQ(::lchown(e.path().c_str(), kPilotUid, kPilotUid), 0);
    ASSERT_EQ(::lchown(home->root().c_str(), kPilotUid, kPilotUid), 0);
    ASSERT_EQ(::chmod((default_root() / pak).c_str(), 0555), 0);
    ASSERT_EQ(::chmod((default_root() / "game/VeltarisNext.app/Contents").c_str(), 0555), 0);

    testing::Bridge bridge({}, home->root(), kPilotUid);
    if (!bridge.started() && bridge.output().empty())
        GTEST_SKIP() << "cannot start the bridge as uid " << kPilotUid << " here (setuid refused)";
    ASSERT_TRUE(bridge.started()) << bridge.output();
    const fs::path target = disk.path() / "Veltaris Next";
    EXPECT_EQ(bridge.invoke("move_game", {{"parent", disk.path().string()}}), (Json{{"ok", target.string()}}));
    EXPECT_EQ(testing::mode_of(target / pak), 0555u);
    EXPECT_EQ(testing::mode_of(target / "game/VeltarisNext.app/Contents"), 0555u);
    EXPECT_FALSE(fs::exists(default_root() / "game")) << "the old copy is left";
    EXPECT_EQ(bridge.invoke("verify_files"),
              (Json{{"ok", {{"files", 62}, {"damaged", Json::array()}, {"missing", Json::array()}}}}));

    EXPECT_EQ(bridge.invoke("uninstall_game"), (Json{{"ok", nullptr}}));
    EXPECT_FALSE(fs::exists(target / "game")) << "the game is left";
    EXPECT_FALSE(fs::exists(target / kRemovingFolder)) << "the game is left";
}

class MoveCrashTest : public LifecycleCrashTest {
protected:
    // A kill at `point` while the game moves to `parent`, then a fresh start: exactly one
    // complete game, the settings name its folder, nothing half-done, Verify finds it whole,
    // and the move then goes through.
    void kill_and_recover(const char* point, const fs::path& parent) {
        SCOPED_TRACE(point);
        const fs::path target = parent / "Veltaris Next";
        {
            auto bridge = start_bridge(home->root(), point);
            ASSERT_TRUE(bridge->started());
            expect_killed(*bridge, bridge->invoke("move_game", {{"parent", parent.string()}}));
        }
        auto bridge = start_bridge(home->root(), "");
        ASSERT_TRUE(bridge->started());
        const bool old_game = complete_game_at(default_root());
        const bool new_game = complete_game_at(target);
        EXPECT_NE(old_game, new_game) << "old: " << old_game << ", new: " << new_game;
        const Json row = bridge->invoke("auth_state")["ok"]["installations"]["next"];
        EXPECT_EQ(row["game_installed"], true);
        EXPECT_EQ(row["install_path"], (new_game ? target : default_root()).string());
        EXPECT_EQ(row["installed_version"], "7");
        for (const fs::path& left : {target / kMovingGame, target / kMovingContent,
                                     home->data_dir() / ".veltaris-move-next.json"})
            EXPECT_FALSE(fs::exists(left)) << left << " is left";
        if (new_game) EXPECT_FALSE(fs::exists(default_root() / "game")) << "the old copy is left";
        if (old_game) EXPECT_FALSE(fs::exists(target / "game")) << "a second copy is left";
        EXPECT_EQ(bridge->invoke("verify_files"),
                  (Json{{"ok", {{"files", 62}, {"damaged", Json::array()}, {"missing", Json::array()}}}}));
        EXPECT_EQ(read_text(default_root() / "userdata/progress.sav"), "medals");
        // A move undone takes away the folder it made for the game.
        if (old_game) EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << target << " is left";
        if (old_game) EXPECT_EQ(bridge->invoke("move_game", {{"parent", parent.string()}}), (Json{{"ok", target.string()}}));
        EXPECT_TRUE(complete_game_at(target));
        EXPECT_FALSE(complete_game_at(default_root()));
    }
};

TEST_F(MoveCrashTest, OnOneVolumeKilledAtEachStep) {
    for (const char* point : {"move-journal", "move-content-moved", "move-renamed", "move-switched", "move-old-deleted"}) {
        fresh_home();
        install_game(default_root());
        kill_and_recover(point, home->root() / "Games");
    }
}

// The folder a killed move made is taken away at the next start only while it is what the
// move left: a file of the pilot's in it, or a link in its place, stays as it is.
TEST_F(MoveCrashTest, TheFolderAKilledMoveMadeStaysWhenItIsNoLongerEmpty) {
    struct Case {
        const char* what;
        bool link;
    };
    for (const Case c : {Case{"a file of the pilot's put in it", false}, Case{"a link put in its place", true}}) {
        SCOPED_TRACE(c.what);
        fresh_home();
        install_game(default_root());
        const fs::path parent = home->root() / "Games";
        const fs::path target = parent / "Veltaris Next";
        {
            auto bridge = start_bridge(home->root(), "move-journal");
            ASSERT_TRUE(bridge->started());
            expect_killed(*bridge, bridge->invoke("move_game", {{"parent", parent.string()}}));
        }
        ASSERT_TRUE(fs::is_directory(target));
        const fs::path outside = home->root() / "outside";
        fs::create_directories(outside);
        if (c.link) {
            fs::remove(target);
            fs::create_directory_symlink(outside, target);
        } else {
            write_text(target / "notes.txt", "the pilot's own");
        }
        auto bridge = start_bridge(home->root(), "");
        ASSERT_TRUE(bridge->started());
        EXPECT_TRUE(complete_game_at(default_root()));
        EXPECT_TRUE(fs::is_directory(outside));
        if (c.link) EXPECT_TRUE(fs::is_symlink(target));
        else EXPECT_EQ(read_text(target / "notes.txt"), "the pilot's own");
    }
}

// Here the target is a separate mount, where a rename cannot carry the files over, so the two
// copying steps join the kill points of the one-volume test.
TEST_F(MoveCrashTest, AcrossVolumesKilledAtEachStep) {
    for (const char* point : {"move-journal", "move-copying", "move-copied", "move-content-moved", "move-renamed",
                              "move-switched", "move-old-deleted"}) {
        fresh_home();
        // The 32 MiB disk leaves ample room for the game of under 4 MiB. It is mounted below the
        // home, so it is created after fresh_home and, being local to the loop body, destroyed
        // before the next home replaces this one.
        testing::SmallDisk disk(home->root() / "disk", 32u << 20);
        if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
        install_game(default_root());
        kill_and_recover(point, disk.path());
    }
}

}  // namespace
}  // namespace veltaris
