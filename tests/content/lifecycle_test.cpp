// The installed game's life after its install, on real folders: the kept download in the
// state report and its discarding, uninstall, and moving the game on one volume and across
// two real file systems (a small tmpfs made by the test).
#include "content/lifecycle.h"

#include "auth/accounts.h"
#include "content/file_list.h"
#include "content/install.h"
#include "content/install_engine.h"
#include "content/kept_package.h"
#include "content/location.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// A content file that counts as the launcher's own: it is listed in the record, and an uninstall
// deletes it while readme.txt beside it stays. The tests use the pair to tell the two kinds of
// file in the content folder apart.
constexpr const char* kPatch = "Veltaris-Mac_P.pak";

// The fixture runs each launcher command to its end through block_on, so a test can look at the
// disk and the settings as soon as a helper returns. GoogleTest builds a new fixture for every
// test, but the cases of a loop inside one test share it and must reset what the case before them
// left.
class LifecycleTest : public ::testing::Test {
protected:
    // This path stays the same when the settings name another location, so after a move it is
    // where the tests look for what was left behind.
    fs::path default_root() const { return home.data_dir() / "simulators" / "next"; }
    fs::path root() { return *payload_root_path(home.app(), SimulatorId::next); }

    // An installed game at `at` as an installation leaves it: the bundle, a few files, a
    // link inside it, a content file and the record of installed files; the settings name
    // its release.
    void install_game(const fs::path& at, std::uint64_t big_file = 200'000) {
        // An ASSERT that fails in this helper leaves only the helper, which is why it returns
        // void; the test goes on with the failure recorded. The install location is not set here,
        // so a test that installs elsewhere puts it in the settings itself.
        const fs::path app = at / "game" / "VeltarisNext.app";
        write_text(app / "Contents/MacOS/VeltarisNext", "#!/bin/sh\necho moved-game\n", 0755);
        write_text(app / "Contents/Resources/build.txt", "build-7\n");
        write_text(app / "Contents/Resources/data.bin", std::string(big_file, 'd'));
        fs::create_directory_symlink("Resources", app / "Contents/Current");
        write_text(at / "content" / kPatch, "patch bytes");
        write_text(at / "content" / "readme.txt", "the pilot's own file");
        // The shell version comes first, then the version, and both are the values written to the
        // settings below. The link and readme.txt are left out of the list, so Verify counts four
        // files: three of the game and the content file.
        FileList list{"shell-7", "7", {}};
        for (const char* p : {"game/VeltarisNext.app/Contents/MacOS/VeltarisNext",
                              "game/VeltarisNext.app/Contents/Resources/build.txt",
                              "game/VeltarisNext.app/Contents/Resources/data.bin"}) {
            // Size and digest are taken from the bytes just written, so the record fits the disk
            // whatever big_file is, and a later difference can only come from the test or the
            // command it runs.
            const std::string bytes = read_text(at / p);
            list.files.push_back(ListedFile{p, bytes.size(), platform::sha256_hex(bytes)});
        }
        // Paths in the record are relative to the payload root, not to the game folder, which is
        // how a content file can be listed too. 11 is the length of "patch bytes".
        list.files.push_back(ListedFile{std::string("content/") + kPatch, 11, platform::sha256_hex("patch bytes")});
        ASSERT_TRUE(write_file_list(at / "game", list));
        ASSERT_TRUE(update_config(home.app(), [](Config& c) {
            c.next.installed_version = "7";
            c.next.installed_shell_version = "shell-7";
        }));
    }

    // The state is built anew on every call, so each check sees the disk and settings as they are
    // then. Ask for a missing member with contains: the index operator on a Json that is not const
    // would add it as null.
    Json next_row() { return auth_state(home.app())["installations"]["next"]; }

    std::expected<void, std::string> uninstall() {
        return block_on(home.runtime(), uninstall_game(home.app(), SimulatorId::next));
    }
    // Takes the folder above the new location: the game lands in a folder "Veltaris Next" below
    // it, and the answer is that full path.
    std::expected<std::string, std::string> move(const fs::path& parent) {
        return block_on(home.runtime(), move_game(home.app(), parent.string(), SimulatorId::next));
    }
    // An error from Verify makes value() throw, which fails the test, so callers can compare the
    // report directly.
    Json verify() { return block_on(home.runtime(), verify_files(home.app(), SimulatorId::next)).value(); }

    TempHome home;
};

TEST_F(LifecycleTest, AKeptDownloadIsReportedUntilItIsDiscarded) {
    fs::create_directories(default_root());
    EXPECT_FALSE(next_row().contains("download_kept"));
    // A paused download needs both files: the 4200 reported as kept is the length of the part
    // file, while the full 10000 and the digest come from the resume record.
    write_text(default_root() / "download.part", std::string(4200, 'p'));
    write_text(default_root() / "download.resume",
               R"({"url":"http://127.0.0.1:9/p.zip","size":10000,"sha256":")" + std::string(64, 'a') + "\"}");
    EXPECT_EQ(next_row()["download_kept"], 4200);
    EXPECT_EQ(next_row()["download_size"], 10000);
    // The package the bytes were started for, so that the page can tell another release's.
    EXPECT_EQ(next_row()["download_sha256"], std::string(64, 'a'));

    // A part file as long as its record says is no paused download; a verified package is
    // one that is complete.
    write_text(default_root() / "download.part", std::string(10000, 'p'));
    EXPECT_FALSE(next_row().contains("download_kept"));
    // The part file and its record still lie beside the package here, and the package wins: kept
    // and size are both its own 9000 bytes, not the 10000 of the record, and the digest of the
    // paused download is no longer reported.
    write_text(default_root() / "download.zip", std::string(9000, 'z'));
    EXPECT_EQ(next_row()["download_kept"], 9000);
    EXPECT_EQ(next_row()["download_size"], 9000);
    EXPECT_FALSE(next_row().contains("download_sha256"));

    auto discarded = block_on(home.runtime(), discard_download(home.app(), SimulatorId::next));
    ASSERT_TRUE(discarded) << discarded.error();
    for (const char* name : {"download.part", "download.resume", "download.zip"}) EXPECT_FALSE(fs::exists(default_root() / name));
    EXPECT_FALSE(next_row().contains("download_kept"));
}

TEST_F(LifecycleTest, UninstallRemovesTheGameAndItsDownloadButNeverThePilotsData) {
    install_game(default_root());
    write_text(default_root() / "userdata" / "progress.sav", "medals");
    write_text(default_root() / "download.zip", "kept package");
    // A content file cut short on its way into the content folder.
    const std::string waiting = std::string(kContentIncomingPrefix) + "Veltaris-Mac_P.part";
    write_text(default_root() / waiting, "half a patch");
    // A link inside the game to a file outside: the link goes, never its target.
    write_text(home.root() / "outside.txt", "not the launcher's");
    // One link names a file and one a folder. The second leads to the folder that holds this
    // test's whole home, so a deletion that followed it would take the settings and the saved
    // progress as well.
    fs::create_symlink(home.root() / "outside.txt", default_root() / "game" / "link-out");
    fs::create_directory_symlink(home.root(), default_root() / "game" / "dir-out");
    ASSERT_TRUE(next_row()["game_installed"]);

    auto removed = uninstall();
    ASSERT_TRUE(removed) << removed.error();
    // The game folder is first renamed to game.removing and then deleted, so both names must be
    // gone.
    for (const char* gone : {"game", "game.removing", "download.zip"}) EXPECT_FALSE(fs::exists(default_root() / gone)) << gone;
    EXPECT_FALSE(fs::exists(default_root() / waiting));
    // The content folder is cleaned file by file and not deleted whole, since the pilot may keep
    // files of their own in it.
    EXPECT_FALSE(fs::exists(default_root() / "content" / kPatch));
    EXPECT_EQ(read_text(default_root() / "content" / "readme.txt"), "the pilot's own file");
    EXPECT_EQ(read_text(default_root() / "userdata" / "progress.sav"), "medals");
    EXPECT_EQ(read_text(home.root() / "outside.txt"), "not the launcher's");
    const Installation i = read_config(home.app()).installation(SimulatorId::next);
    EXPECT_EQ(i.installed_version, std::nullopt);
    EXPECT_EQ(i.installed_shell_version, std::nullopt);
    EXPECT_FALSE(next_row()["game_installed"]);
    EXPECT_EQ(next_row()["installed_version"], nullptr);
}

TEST_F(LifecycleTest, UninstallKeepsAChosenLocation) {
    const fs::path chosen = home.root() / "games" / "Veltaris Next";
    // The location has to be in the settings before the uninstall, which finds the game through
    // it. Only the version fields are cleared afterwards, so the state report goes on naming the
    // chosen folder.
    ASSERT_TRUE(update_config(home.app(), [&](Config& c) { c.next.install_root = chosen.string(); }));
    install_game(chosen);
    ASSERT_TRUE(uninstall());
    EXPECT_EQ(read_config(home.app()).next.install_root, chosen.string());
    EXPECT_EQ(next_row()["install_path"], chosen.string());
    EXPECT_FALSE(fs::exists(chosen / "game"));
}

// A link planted where the launcher keeps a file or folder of its own, pointing at a folder
// of the pilot's outside the payload root: every command that deletes there removes the
// link as a link, and the folder it names keeps every file.
TEST_F(LifecycleTest, LinksPlantedInThePayloadRootAreRemovedAsLinks) {
    struct Case {
        const char* entry;  // below the payload root
        bool installed;
        const char* command;
    };
    // Where the link takes the place of the content folder, no game is installed first:
    // install_game makes a real folder there, and creating a link over an existing entry throws.
    // The same entry comes back with other commands because uninstall and the recovery at start
    // are each checked on it.
    const Case cases[] = {
        {"game.removing", false, "uninstall"},
        {"game.removing", true, "uninstall"},
        {"game.previous", true, "uninstall"},
        {"game.next", true, "uninstall"},
        {"content", false, "uninstall"},
        {"game/VeltarisNext.app/Contents/Resources/pak", true, "uninstall"},
        {"download.part", true, "discard"},
        {"download.zip", true, "move"},
        {"package.zip", true, "keep off"},
        {"game.removing", false, "start"},
        {"game.previous.old-1-1", true, "start"},
        {"game.next", true, "start"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " / " + c.command);
        // Every case starts from nothing. The move case leaves a game in Games and its location in
        // the settings, and either would change what a later case works on. remove_all deletes a
        // link itself and does not go through it, so clearing the payload root cannot reach the
        // outside folder.
        fs::remove_all(home.root() / "outside");
        fs::remove_all(default_root());
        fs::remove_all(home.root() / "Games");
        ASSERT_TRUE(update_config(home.app(), [](Config& cfg) { cfg.next = Installation{}; }));
        // The pilot's folder, named like the launcher's own entries so that a deletion by
        // name through the link would find them.
        const fs::path outside = home.root() / "outside";
        // For example, with the link in place of the content folder, deleting
        // content/Veltaris-Mac_P.pak by its path would hit the file of that name here, and the
        // snapshot would show it.
        for (const char* name : {"VeltarisNext.app/Contents/MacOS/VeltarisNext", "sentinel.txt", kPatch, "deep/x.bin"})
            write_text(outside / name, "the pilot's own");
        const auto before = testing::tree_snapshot(outside);
        if (c.installed) install_game(default_root());
        // Without an installed game the payload root does not exist yet, and a link cannot be made
        // in a folder that is missing.
        fs::create_directories((default_root() / c.entry).parent_path());
        fs::create_directory_symlink(outside, default_root() / c.entry);

        // A default expected<void> holds success, so the recovery at start, which gives no result,
        // and a move that went through both pass the check below.
        std::expected<void, std::string> done;
        if (std::string(c.command) == "uninstall") {
            done = uninstall();
        } else if (std::string(c.command) == "discard") {
            done = block_on(home.runtime(), discard_download(home.app(), SimulatorId::next));
        } else if (std::string(c.command) == "move") {
            auto moved = move(home.root() / "Games");
            if (!moved) done = std::unexpected(moved.error());
        } else if (std::string(c.command) == "keep off") {
            done = block_on(home.runtime(), set_keep_download(home.app(), false));
        } else {
            recover_interrupted_installs(home.app());
        }
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(testing::tree_snapshot(outside) == before) << "the folder the link names was changed";
        // lstat looks at the entry itself. A check that follows links would answer for the outside
        // folder, which is meant to be there still.
        struct stat st {};
        EXPECT_NE(::lstat((default_root() / c.entry).c_str(), &st), 0) << "the link is still there";
        // The "keep off" case switches this setting off, and the reset at the top of the loop only
        // covers the installation.
        ASSERT_TRUE(update_config(home.app(), [](Config& cfg) { cfg.keep_download = true; }));
    }
}

TEST_F(LifecycleTest, UninstallAndMoveWaitForAnotherProcessOnThePayloadRoot) {
    install_game(default_root());
    // The lock is held until the end of the test, so every command below meets it. They must
    // answer kInstallBusy at once: a command that blocked until the lock was free would never
    // return from block_on.
    auto other = TransactionLock::try_take(default_root());  // as another launcher holds it
    ASSERT_TRUE(other);
    EXPECT_EQ(uninstall().error(), kInstallBusy);
    EXPECT_EQ(move(home.root() / "elsewhere").error(), kInstallBusy);
    EXPECT_EQ(block_on(home.runtime(), discard_download(home.app(), SimulatorId::next)).error(), kInstallBusy);
    EXPECT_TRUE(next_row()["game_installed"]);
    EXPECT_FALSE(fs::exists(home.root() / "elsewhere" / "Veltaris Next" / "game"));
}

TEST_F(LifecycleTest, RecoveryAtStartFinishesAnUninstallCutShort) {
    install_game(default_root());
    // As a kill right after the game was renamed aside leaves it.
    fs::rename(default_root() / "game", default_root() / kRemovingFolder);
    recover_interrupted_installs(home.app());
    EXPECT_FALSE(fs::exists(default_root() / kRemovingFolder));
    EXPECT_FALSE(fs::exists(default_root() / "content" / kPatch));
    EXPECT_EQ(read_config(home.app()).next.installed_version, std::nullopt);
    EXPECT_EQ(read_config(home.app()).next.installed_shell_version, std::nullopt);
}

TEST_F(LifecycleTest, MoveOnOneVolumeIsARename) {
    install_game(default_root());
    write_text(default_root() / "userdata" / "progress.sav", "medals");
    const fs::path app_file = default_root() / "game/VeltarisNext.app/Contents/Resources/data.bin";
    // A rename keeps the inode number. A copy on the same volume would get another one, because
    // the original still exists while the copy is made, so comparing the numbers tells the two
    // apart.
    struct stat before {};
    ASSERT_EQ(::stat(app_file.c_str(), &before), 0);

    const fs::path target = home.root() / "Games" / "Veltaris Next";
    auto moved = move(home.root() / "Games");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(*moved, target.string());
    struct stat after {};
    ASSERT_EQ(::stat((target / "game/VeltarisNext.app/Contents/Resources/data.bin").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the files were copied, not renamed";
    EXPECT_FALSE(fs::exists(default_root() / "game"));
    EXPECT_FALSE(fs::exists(default_root() / "content"));
    // The content folder moves whole, with the pilot's own file in it, unlike an uninstall, which
    // leaves that file where it is. The userdata folder stays at the default root.
    EXPECT_EQ(read_text(target / "content" / "readme.txt"), "the pilot's own file");
    EXPECT_EQ(read_text(default_root() / "userdata" / "progress.sav"), "medals") << "saved progress does not move";
    const Installation i = read_config(home.app()).next;
    EXPECT_EQ(i.install_root, target.string());
    EXPECT_EQ(i.installed_version, "7");
    EXPECT_EQ(next_row()["install_path"], target.string());
    EXPECT_TRUE(next_row()["game_installed"]);
    // The record uses relative paths and lies in the game folder, so it travels along and still
    // describes all four files at the new location.
    EXPECT_EQ(verify(), (Json{{"files", 4}, {"damaged", Json::array()}, {"missing", Json::array()}}));
    EXPECT_FALSE(fs::exists(home.data_dir() / ".veltaris-move-next.json"));
}

TEST_F(LifecycleTest, MoveRefusals) {
    install_game(default_root());
    // The check is on the folder the game would land in, so the planted game sits in "Veltaris
    // Next" below the parent that is passed to move.
    write_text(home.root() / "taken" / "Veltaris Next" / "game" / "x", "someone else's");
    struct Case {
        fs::path parent;
        std::string sentence;
    };
    const Case cases[] = {
        {"relative/folder", "Choose an absolute install location."},
        {default_root() / "game", "Choose a folder outside the game's own folder."},
        {default_root() / "content" / "sub", "Choose a folder outside the game's own folder."},
        {default_root() / "userdata", "Choose a folder outside the other simulator's files and saved progress."},
        {home.root() / "taken", "Choose a folder that does not already hold a Veltaris installation."},
    };
    // One installation serves all cases, because a refusal must leave both the game and the
    // settings as they were.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent);
        auto moved = move(c.parent);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), c.sentence);
        EXPECT_TRUE(next_row()["game_installed"]);
        EXPECT_EQ(read_config(home.app()).next.install_root, std::nullopt);
    }
    // These steps depend on their order: the same parent is refused only once the game lives
    // there, and the last sentence needs the game gone.
    ASSERT_TRUE(move(home.root() / "Games"));
    EXPECT_EQ(move(home.root() / "Games").error(), "The game is already installed in this folder.");
    ASSERT_TRUE(uninstall());
    EXPECT_EQ(move(home.root() / "Elsewhere").error(), "Game is not installed.");
}

// Runs the same helpers with a second file system of 8 MiB mounted below the home folder. That is
// room for a game of 3 MiB but not for one of 12 MiB, and the tests choose big_file by it.
class CrossVolumeTest : public LifecycleTest {
protected:
    // The disk is an optional because it can only be made once home exists. A skip in SetUp keeps
    // the test body from running where mounting is not allowed.
    void SetUp() override {
        disk.emplace(home.root() / "disk", 8u << 20);
        if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
    }
    // The disk is mounted inside the home folder, so it is let go here, while home still stands.
    void TearDown() override { disk.reset(); }
    std::optional<testing::SmallDisk> disk;
};

TEST_F(CrossVolumeTest, MoveCopiesChecksSwitchesAndDeletesTheOld) {
    install_game(default_root(), 3u << 20);
    auto moved = move(disk->path());
    ASSERT_TRUE(moved) << moved.error();
    const fs::path target = disk->path() / "Veltaris Next";
    EXPECT_EQ(*moved, target.string());
    EXPECT_EQ(read_config(home.app()).next.install_root, target.string());
    EXPECT_FALSE(fs::exists(default_root() / "game"));
    EXPECT_FALSE(fs::exists(default_root() / "content"));
    EXPECT_TRUE(fs::is_symlink(target / "game/VeltarisNext.app/Contents/Current")) << "a link was copied as a file";
    EXPECT_EQ(testing::mode_of(target / "game/VeltarisNext.app/Contents/MacOS/VeltarisNext"), 0755u);
    EXPECT_FALSE(fs::exists(target / kMovingGame));
    EXPECT_EQ(verify(), (Json{{"files", 4}, {"damaged", Json::array()}, {"missing", Json::array()}}));
    // Progress of the copy, to its whole size.
    std::vector<Json> moves;
    // The total covers every copied file, so it lies above the 3,145,728 bytes of data.bin alone,
    // and the last event must have reached it.
    for (const auto& [name, payload] : home.events())
        if (payload["phase"] == "move") moves.push_back(payload);
    ASSERT_FALSE(moves.empty());
    EXPECT_EQ(moves.back()["downloaded"], moves.back()["total"]);
    EXPECT_GT(moves.back()["total"].get<std::uint64_t>(), 3u << 20);
}

// A game with a damaged file moves as it is: the copy is compared with the files it was
// copied from, and Verify still names the damage at the new location.
TEST_F(CrossVolumeTest, ADamagedGameMovesAsItIs) {
    install_game(default_root());
    const fs::path data = default_root() / "game/VeltarisNext.app/Contents/Resources/data.bin";
    std::string bytes = read_text(data);
    // The file keeps its length, so only the digest can show the damage. A copy checked against
    // the record would fail here; one checked against its source passes.
    bytes[1000] = 'X';
    write_text(data, bytes);
    // A braced list with one string makes a Json array of one element, which is the shape of the
    // damaged list in the report.
    const Json damaged = {"game/VeltarisNext.app/Contents/Resources/data.bin"};
    ASSERT_EQ(verify()["damaged"], damaged);

    auto moved = move(disk->path());
    ASSERT_TRUE(moved) << moved.error();
    const fs::path target = disk->path() / "Veltaris Next";
    EXPECT_EQ(read_text(target / "game/VeltarisNext.app/Contents/Resources/data.bin"), bytes);
    EXPECT_EQ(verify(), (Json{{"files", 4}, {"damaged", damaged}, {"missing", Json::array()}}));
}

// What a file system keeps beside the bytes comes along: permission bits (a read-only
// folder stays read-only), modification times and extended attributes, of files and
// folders alike.
TEST_F(CrossVolumeTest, TheMoveKeepsModesTimesAndExtendedAttributes) {
    install_game(default_root());
    const fs::path res = default_root() / "game/VeltarisNext.app/Contents/Resources";
    const fs::path build = res / "build.txt";
    // The attributes are set before the modes, since writing one needs write permission, and 0555
    // takes that from anyone but root.
    ASSERT_EQ(::setxattr(build.c_str(), "user.veltaris.tag", "file-tag", 8, 0), 0) << std::strerror(errno);
    ASSERT_EQ(::setxattr(res.c_str(), "user.veltaris.tag", "folder-tag", 10, 0), 0) << std::strerror(errno);
    // The first entry is the access time, the second the modification time, and only the second is
    // compared. The 123 ms show that the part below a second is carried over too.
    const struct timespec file_times[2] = {{1'500'000'000, 0}, {1'600'000'000, 123'000'000}};
    const struct timespec folder_times[2] = {{1'400'000'000, 0}, {1'450'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, build.c_str(), file_times, 0), 0);
    ASSERT_EQ(::chmod(build.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(res.c_str(), 0555), 0);
    ASSERT_EQ(::utimensat(AT_FDCWD, res.c_str(), folder_times, 0), 0);

    auto moved = move(disk->path());
    ASSERT_TRUE(moved) << moved.error();
    const fs::path moved_res = disk->path() / "Veltaris Next/game/VeltarisNext.app/Contents/Resources";
    EXPECT_EQ(testing::mode_of(moved_res), 0555u);
    EXPECT_EQ(testing::mode_of(moved_res / "build.txt"), 0640u);
    struct stat st {};
    ASSERT_EQ(::stat((moved_res / "build.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000);
    // Creating files in a folder changes its modification time, and without root a folder of mode
    // 0555 takes no new files. The copy can therefore give a folder its time and mode only after
    // its contents are in place.
    ASSERT_EQ(::stat(moved_res.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'450'000'000);
    // getxattr returns the length and adds no terminating zero, so the buffer is zeroed before
    // each read to make the value a proper string.
    char value[32] = {};
    EXPECT_EQ(::getxattr((moved_res / "build.txt").c_str(), "user.veltaris.tag", value, sizeof value), 8);
    EXPECT_STREQ(value, "file-tag");
    std::fill(std::begin(value), std::end(value), '\0');
    EXPECT_EQ(::getxattr(moved_res.c_str(), "user.veltaris.tag", value, sizeof value), 10);
    EXPECT_STREQ(value, "folder-tag");
    EXPECT_FALSE(fs::exists(default_root() / "game")) << "the read-only folder kept the old copy";
    EXPECT_EQ(verify()["damaged"], Json::array());
}

TEST_F(CrossVolumeTest, TheTargetVolumeMustHaveRoom) {
    install_game(default_root(), 12u << 20);
    // Called before the snapshot: the folder it makes would otherwise appear during the move and
    // count as a change to the game.
    ASSERT_TRUE(next_user_data(home.app()));  // made by any check of a new location
    const auto before = testing::tree_snapshot(default_root());
    auto moved = move(disk->path());
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("Not enough free space on " + disk->path().string() + ": the move needs"))
        << moved.error();
    EXPECT_TRUE(testing::tree_snapshot(default_root()) == before) << "the game was touched";
    EXPECT_FALSE(fs::exists(disk->path() / "Veltaris Next")) << "a folder was made before the room was known";
    EXPECT_FALSE(fs::exists(home.data_dir() / ".veltaris-move-next.json"));
}

// A disk that fills while copying (its room misread): the copy goes, the game stays.
TEST_F(CrossVolumeTest, ADiskThatFillsDuringTheCopyLeavesTheGameWhereItWas) {
    install_game(default_root(), 12u << 20);
    // With no function to ask for the free space, the move is not stopped beforehand and runs into
    // the end of the 8 MiB disk while writing 12 MiB. That is why a copy error is expected here
    // and not the sentence about free space.
    home.app().volume_space = nullptr;
    auto moved = move(disk->path());
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().starts_with("Could not copy the game: ")) << moved.error();
    EXPECT_TRUE(next_row()["game_installed"]);
    EXPECT_EQ(read_config(home.app()).next.install_root, std::nullopt);
    EXPECT_FALSE(fs::exists(disk->path() / "Veltaris Next" / kMovingGame));
    EXPECT_EQ(verify()["damaged"], Json::array());
}

TEST_F(CrossVolumeTest, CancelDuringTheCopyLeavesTheGameWhereItWas) {
    install_game(default_root(), 3u << 20);
    // The cancel is requested from within the progress report of the copy, so it arrives while the
    // move is running without any timing in the test.
    home.app().event_sink = [this](const std::string&, const Json& payload) {
        if (payload["phase"] == "move") home.app().install_cancel.request();
    };
    auto moved = move(disk->path());
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), kMoveCancelled);
    EXPECT_TRUE(next_row()["game_installed"]);
    EXPECT_EQ(read_config(home.app()).next.install_root, std::nullopt);
    EXPECT_FALSE(fs::exists(disk->path() / "Veltaris Next" / kMovingGame));
    EXPECT_FALSE(fs::exists(disk->path() / "Veltaris Next" / "game"));
}

// The kept package of the installed release moves with the game, on one volume and across
// two, so that the next update still takes only the changed entries from it.
TEST_F(LifecycleTest, TheKeptPackageMovesWithTheGame) {
    std::optional<testing::SmallDisk> disk;
    // This test makes its own disk instead of using CrossVolumeTest, whose SetUp would skip all of
    // it. The skip sits inside the loop, so the round on one volume has already run where mounting
    // is not allowed.
    disk.emplace(home.root() / "disk", 8u << 20);
    for (bool across : {false, true}) {
        SCOPED_TRACE(across ? "across volumes" : "on one volume");
        if (across && !disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
        fs::remove_all(default_root());
        // The first round leaves the new location in the settings; without this reset the second
        // would start from there and not from the default root.
        ASSERT_TRUE(update_config(home.app(), [](Config& cfg) { cfg.next = Installation{}; }));
        install_game(default_root());
        const std::string package(300'000, 'k');
        write_text(default_root() / "download.zip", package);
        const PackageClaim claim{"shell-7", package.size(), platform::sha256_hex(package)};
        ASSERT_TRUE(keep_package(default_root(), default_root() / "download.zip", claim));
        ASSERT_EQ(kept_packages_size(home.app()), package.size());

        const fs::path parent = across ? disk->path() : home.root() / "Games";
        auto moved = move(parent);
        ASSERT_TRUE(moved) << moved.error();
        const fs::path target = parent / "Veltaris Next";
        // The size is the same as before the move, so the package was neither lost nor counted at
        // both locations.
        EXPECT_EQ(kept_packages_size(home.app()), package.size());
        EXPECT_EQ(read_package_claim(target), claim);
        EXPECT_EQ(platform::sha256_hex(read_text(target / kKeptPackage)), claim.sha256);
        for (const char* left : {kKeptPackage, kKeptClaim}) EXPECT_FALSE(fs::exists(default_root() / left)) << left;
        EXPECT_FALSE(fs::exists(target / (std::string(kKeptPackage) + ".moving")));
    }
}

// A link swapped in for the verified package just before it is kept: the file the link
// names keeps its permissions, and the link is no kept package.
TEST_F(LifecycleTest, KeepingAPackageNeverChangesWhatALinkNames) {
    fs::create_directories(default_root());
    write_text(home.root() / "outside.bin", "the pilot's own", 0644);
    fs::create_symlink(home.root() / "outside.bin", default_root() / "download.zip");
    // The claim fits the file behind the link exactly, its 15 bytes and its digest, so nothing but
    // the link itself can be the reason that no package is kept.
    const PackageClaim claim{"shell-7", 15, platform::sha256_hex("the pilot's own")};
    (void)keep_package(default_root(), default_root() / "download.zip", claim);
    // A chmod on the link's path would follow it and change this mode, so the mode set at the
    // start must still be there.
    EXPECT_EQ(testing::mode_of(home.root() / "outside.bin"), 0644u);
    EXPECT_EQ(read_package_claim(default_root()), std::nullopt);
    EXPECT_EQ(kept_packages_size(home.app()), 0u);
}

}  // namespace
}  // namespace veltaris
