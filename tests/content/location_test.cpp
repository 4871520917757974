// Install location: payload roots, finding the game's bundle and executable, comparable
// paths, and the location change with its order of checks, overlap check and write probe.
#include "content/location.h"
#include "support/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using veltaris::testing::read_text;
using veltaris::testing::write_text;

// A bundle with an executable inside: <game>/<bundle>/Contents/MacOS/<exe>.
fs::path make_bundle(const fs::path& game, const std::string& bundle, const std::string& exe = "Sim") {
    // The default name "Sim" differs from the bundle's name, so a test that finds it shows that
    // the executable is looked up in the folder and not derived from the bundle.
    auto p = game / bundle / "Contents" / "MacOS" / exe;
    write_text(p, "#!/bin/sh\n");
    return p;
}

// Fixture for payload roots and the change of location. Its members are public because the setup
// functions of the overlap cases, which are plain lambdas outside the class, call set_root and
// app() on it. Each test gets its own home, so settings, folders and a replaced data_dir function
// do not carry over.
class Location : public ::testing::Test {
public:
    App& app() { return home_.app(); }
    fs::path data() const { return home_.data_dir(); }
    // The expected default is spelled out here, so a change of the layout in the code under test
    // shows up as a failure.
    fs::path next_default() const { return data() / "simulators" / "next"; }

    // Writes the root directly into the settings, past all checks of set_install_location. That
    // allows roots the command would refuse, such as relative or overlapping ones. The
    // installation is read, changed and stored back, so its versions are kept.
    void set_root(SimulatorId s, const std::string& root) {
        ASSERT_TRUE(update_config(app(), [&](Config& c) {
            auto i = c.installation(s);
            i.install_root = root;
            c.set_installation(s, i);
        }));
    }
    void install_game(SimulatorId s) {
        auto root = payload_root_path(app(), s);
        // Follows the settings, so a root set earlier with set_root is where the game goes.
        ASSERT_TRUE(root);
        make_bundle(*root / "game", s == SimulatorId::next ? "VeltarisNext.app" : "Veltaris.app");
        // Confirms that the launcher sees the game; otherwise the tests that expect a refusal
        // because of an installed game would test nothing.
        ASSERT_TRUE(game_installed(app(), s));
    }
    // Runs the real command. The argument is the parent folder; the result is the root made below
    // it, or the sentence for the user.
    std::expected<std::string, std::string> change(const std::string& parent, SimulatorId s = SimulatorId::next) {
        return set_install_location(app(), parent, s);
    }

    TempHome home_;
};

// ---------------------------------------------------------------------------------------
// Payload roots

TEST_F(Location, DefaultRootsAndChosenRootsTakenUnchanged) {
    EXPECT_EQ(*payload_root_path(app(), SimulatorId::next), next_default());
    // Classic uses the data directory itself, so next's default root, simulators/next, lies inside
    // classic's root. For this reason overlaps are judged by the folders in use, such as game and
    // content, and not by the roots as a whole.
    EXPECT_EQ(*payload_root_path(app(), SimulatorId::classic), data());
    EXPECT_EQ(*game_path(app(), SimulatorId::next), next_default() / "game");
    // Asking for paths must stay free of side effects: after the calls above the folder is still
    // missing.
    EXPECT_FALSE(fs::exists(next_default())) << "payload_root_path must not create anything";

    set_root(SimulatorId::classic, "relative/Veltaris Simulator/");
    // native() compares the stored text character by character. Comparing paths would let a
    // doubled separator pass, and this check wants the setting returned untouched, with its
    // trailing slash.
    EXPECT_EQ(payload_root_path(app(), SimulatorId::classic)->native(), "relative/Veltaris Simulator/");
    EXPECT_EQ(*payload_root_path(app(), SimulatorId::next), next_default());
}

TEST_F(Location, PayloadRootAndContentDirAreCreated) {
    // Nothing exists yet, so this one call has to create simulators, next and content.
    auto content = content_dir(app(), SimulatorId::next);
    ASSERT_TRUE(content) << content.error();
    EXPECT_EQ(*content, next_default() / "content");
    EXPECT_TRUE(fs::is_directory(*content));
    EXPECT_TRUE(payload_root(app(), SimulatorId::next));  // existing is fine
}

TEST_F(Location, PayloadRootThatIsAFileGivesTheSystemsDescription) {
    write_text(home_.root() / "blocker", "x");
    // The root itself is an existing file. Only the form of the message is checked here: the
    // system's text followed by its error number in brackets.
    set_root(SimulatorId::next, (home_.root() / "blocker").string());
    auto r = payload_root(app(), SimulatorId::next);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().ends_with(")")) << r.error();
    EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();

    // Here a parent of the root is a file, so no folder can be made below it. The system reports
    // ENOTDIR, which is 20.
    set_root(SimulatorId::next, (home_.root() / "blocker" / "below").string());
    auto c = content_dir(app(), SimulatorId::next);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), "Not a directory (os error 20)");
}

TEST_F(Location, UnresolvableDataDirectory) {
    // data_dir is a function that can be replaced, which lets the test act as a system without a
    // home directory. Its error text has to reach the caller unchanged.
    app().data_dir = []() -> PathResult { return std::unexpected(std::string("No home directory found.")); };
    EXPECT_EQ(payload_root_path(app(), SimulatorId::next).error(), "No home directory found.");
    EXPECT_EQ(next_user_data(app()).error(), "No home directory found.");
    // game_installed answers yes or no, so a root that cannot be found counts as not installed
    // instead of as an error.
    EXPECT_FALSE(game_installed(app(), SimulatorId::next));

    Config config;
    config.next.installed_version = "2.0";
    auto info = installation_info(app(), config, SimulatorId::next);
    // The report is still made without a root: the path is empty, while the version comes from the
    // Config passed in.
    EXPECT_EQ(info.install_path, "");
    EXPECT_EQ(info.installed_version, "2.0");
    EXPECT_FALSE(info.game_installed);

    // A chosen root needs no data directory.
    set_root(SimulatorId::next, "/elsewhere/Veltaris Next");
    // The default is worked out only when no root is chosen, so the failing function does not
    // matter here.
    EXPECT_EQ(*payload_root_path(app(), SimulatorId::next), "/elsewhere/Veltaris Next");
}

TEST_F(Location, InstallationInfoReportsRootVersionAndGame) {
    Config config;
    // Version and game are independent in the report. Classic has a version but no bundle on disk,
    // and next below has a bundle but no version, so neither may be derived from the other.
    config.classic.installed_version = "1.4";
    auto classic = installation_info(app(), config, SimulatorId::classic);
    // Comparing the dumped text also fixes the order of the keys, not just their values.
    EXPECT_EQ(installation_info_json(classic).dump(),
              R"({"installed_version":"1.4","game_installed":false,"install_path":")" + data().string() + "\"}");

    install_game(SimulatorId::next);
    auto next = installation_info(app(), config, SimulatorId::next);
    EXPECT_EQ(installation_info_json(next).dump(),
              R"({"installed_version":null,"game_installed":true,"install_path":")" + next_default().string() + "\"}");
}

TEST_F(Location, NextUserDataIsCreatedUnderTheDataDirectoryWhereverTheRootIs) {
    // Saved progress must not follow the payload root: even with a root elsewhere the folder is
    // made in the data directory, where a change of location leaves it alone.
    set_root(SimulatorId::next, (home_.root() / "elsewhere").string());
    auto u = next_user_data(app());
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(*u, next_default() / "userdata");
    EXPECT_TRUE(fs::is_directory(*u));
}

// ---------------------------------------------------------------------------------------
// locate_executable

struct LocateCase {
    // Names the case in failure messages. The text "no game folder" has a second use: the loop
    // looks for it and then leaves the folder out, so the two must be changed together.
    const char* what;
    SimulatorId simulator;
    std::function<void(const fs::path& game)> build;
    std::string expected;  // path relative to the game folder, or the sentence
};

TEST_F(Location, LocateExecutable) {
    using S = SimulatorId;
    // None of these sentences contains a slash. The loop depends on that, because a slash in
    // expected marks the case as one that must succeed.
    const std::string not_installed = "Game is not installed.";
    const std::string no_exe = "Game executable not found.";
    const std::string enoent = "No such file or directory (os error 2)";
    // The first cases settle which bundle counts. Next accepts its exact name and nothing else,
    // letter case included. Classic accepts another name ending in .app, but not next's bundle and
    // not a bare ".app". The later cases settle what counts as an executable in Contents/MacOS,
    // and which system errors come through when that folder cannot be read.
    LocateCase cases[] = {
        {"next bundle", S::next, [](auto& g) { make_bundle(g, "VeltarisNext.app", "VeltarisNext"); },
         "VeltarisNext.app/Contents/MacOS/VeltarisNext"},
        {"letter case differs", S::next, [](auto& g) { make_bundle(g, "veltarisnext.app"); }, not_installed},
        {"extension letter case differs", S::classic, [](auto& g) { make_bundle(g, "Veltaris.APP"); }, not_installed},
        {"next with only other bundles", S::next,
         [](auto& g) { make_bundle(g, "Veltaris.app"); make_bundle(g, "Tools.app"); }, not_installed},
        {"classic takes another bundle", S::classic, [](auto& g) { make_bundle(g, "Veltaris.app"); },
         "Veltaris.app/Contents/MacOS/Sim"},
        {"classic skips the next bundle", S::classic, [](auto& g) { make_bundle(g, "VeltarisNext.app"); },
         not_installed},
        {"classic ignores a bare .app name", S::classic, [](auto& g) { make_bundle(g, ".app"); }, not_installed},
        {"MacOS holds only folders", S::next,
         [](auto& g) { fs::create_directories(g / "VeltarisNext.app/Contents/MacOS/a/b"); }, no_exe},
        {"MacOS is empty", S::next, [](auto& g) { fs::create_directories(g / "VeltarisNext.app/Contents/MacOS"); },
         no_exe},
        {"symlink to a regular file counts", S::next,
         [](auto& g) {
             // The real file lies outside the bundle, so the only candidate in MacOS is the link.
             // The expected path is the link's own, not that of its target.
             write_text(g / "real-binary", "x");
             fs::create_directories(g / "VeltarisNext.app/Contents/MacOS");
             fs::create_symlink(g / "real-binary", g / "VeltarisNext.app/Contents/MacOS/link");
         },
         "VeltarisNext.app/Contents/MacOS/link"},
        {"dangling symlink skipped", S::next,
         [](auto& g) {
             fs::create_directories(g / "VeltarisNext.app/Contents/MacOS");
             // "gone" is never created. The link is an entry in the folder but leads to no regular
             // file, so the result is the same as for an empty folder.
             fs::create_symlink(g / "gone", g / "VeltarisNext.app/Contents/MacOS/link");
         },
         no_exe},
        {"symlink to a folder skipped", S::next,
         [](auto& g) {
             fs::create_directories(g / "VeltarisNext.app/Contents/MacOS");
             // The link leads back to the game folder itself. It has to be judged by its target,
             // which is a folder, and must not be entered in search of a file.
             fs::create_symlink(g, g / "VeltarisNext.app/Contents/MacOS/link");
         },
         no_exe},
        {"bundle without Contents/MacOS", S::next, [](auto& g) { fs::create_directories(g / "VeltarisNext.app"); },
         enoent},
        {"bundle that is a file", S::next, [](auto& g) { write_text(g / "VeltarisNext.app", "x"); },
         "Not a directory (os error 20)"},
        {"no game folder", S::next, [](auto&) {}, enoent},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Every case gets its own numbered folder, case0, case1 and so on, so bundles built for
        // one case cannot be found by the next.
        fs::path game = home_.root() / ("case" + std::to_string(n++)) / "game";
        // An existing but empty game folder gives "Game is not installed.", while a missing one
        // gives the system's error. The last case needs the missing one.
        if (std::string(c.what) != "no game folder") fs::create_directories(game);
        c.build(game);
        auto r = locate_executable(game, c.simulator);
        // Tells the two kinds of expectation apart: a path such as
        // "Veltaris.app/Contents/MacOS/Sim" has a slash, a sentence has none.
        if (c.expected.find('/') != std::string::npos) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_EQ(*r, game / c.expected) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what << " found " << *r;
            EXPECT_EQ(r.error(), c.expected) << c.what;
        }
    }
}

TEST_F(Location, LocateExecutableFindsTheRegularFileAmongOthers) {
    fs::path game = home_.root() / "game";
    auto macos = game / "VeltarisNext.app/Contents/MacOS";
    // A folder, a dangling link and a regular file lie side by side. Directory entries come in no
    // fixed order, so the search has to pass over the first two wherever they appear instead of
    // judging by the first entry.
    fs::create_directories(macos / "Frameworks");
    fs::create_symlink(game / "gone", macos / "dangling");
    write_text(macos / "VeltarisNext", "x");
    auto r = locate_executable(game, SimulatorId::next);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, macos / "VeltarisNext");
}

TEST_F(Location, GameInstalledFollowsTheBundle) {
    EXPECT_FALSE(game_installed(app(), SimulatorId::next));
    install_game(SimulatorId::next);
    // Next's bundle is in its own root below the data directory, which must not make classic look
    // installed.
    EXPECT_FALSE(game_installed(app(), SimulatorId::classic));
    // Only the bundle is deleted, with no change to the settings. The answer has to come from the
    // disk at each call and not from a remembered state.
    fs::remove_all(next_default() / "game" / "VeltarisNext.app");
    EXPECT_FALSE(game_installed(app(), SimulatorId::next));
}

// ---------------------------------------------------------------------------------------
// comparable_path

TEST_F(Location, ComparablePath) {
    fs::path real = home_.root() / "real";
    fs::create_directories(real / "sub");
    fs::create_directory_symlink(real, home_.root() / "link");
    // The temporary folder may itself lie behind a link, as /tmp does on macOS. Expected values
    // therefore start from the canonical path, not from home_.root().
    fs::path canon_real = fs::canonical(real);

    EXPECT_EQ(*comparable_path(home_.root() / "link" / "sub"), canon_real / "sub");
    // "a" and "b" do not exist. The existing part is resolved, link to real, and the missing names
    // are appended as they are, which lets a folder be compared before it is created.
    EXPECT_EQ(*comparable_path(home_.root() / "link" / "a" / "b"), canon_real / "a" / "b");
    // Step by step: link becomes real, "." drops out, sub and ".." cancel each other, then the
    // missing x and y are appended without the doubled and the trailing slash. The result is
    // real/x/y.
    EXPECT_EQ(*comparable_path(home_.root().string() + "/link/./sub/../x//y/"), canon_real / "x" / "y");
    EXPECT_EQ(*comparable_path(home_.root() / "real" / "sub" / ".." / "sub"), canon_real / "sub");
    // A dangling link is treated as missing: its name is kept, not resolved.
    fs::create_symlink(home_.root() / "gone", home_.root() / "dangling");
    EXPECT_EQ(*comparable_path(home_.root() / "dangling" / "x"), fs::canonical(home_.root()) / "dangling" / "x");

    // ".." after a name that does not exist cannot be resolved, because what that name will be is
    // unknown. It is an error and not simply cancelled out.
    EXPECT_EQ(comparable_path(home_.root() / "missing" / "..").error(), "Invalid install location.");
    // A relative path whose first folder is missing has no existing part to start from, and
    // neither has the empty path below.
    EXPECT_EQ(comparable_path("no-such-relative-folder/x").error(), "Invalid install location.");
    EXPECT_EQ(comparable_path("").error(), "Invalid install location.");
}

// ---------------------------------------------------------------------------------------
// set_install_location

TEST_F(Location, ChangeCreatesTheRootRecordsItAndClearsVersions) {
    // Both simulators get a version, so that the test can show that next's two are cleared and
    // classic's is kept.
    ASSERT_TRUE(update_config(app(), [](Config& c) {
        c.next.installed_version = "1.0";
        c.next.installed_shell_version = "1.0";
        c.classic.installed_version = "0.9";
    }));
    // Neither Games nor new exists, so the change has to create the whole chain down to "Veltaris
    // Next".
    fs::path parent = home_.root() / "Games" / "new";
    auto r = change(parent.string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (parent / "Veltaris Next").string());
    EXPECT_TRUE(fs::is_directory(*r));
    EXPECT_TRUE(fs::is_empty(*r)) << "the write probe must not be left behind";

    Config c = read_config(app());
    // Compares the whole installation: both versions empty and the root set to exactly the
    // returned string. The old versions described files in the former place and say nothing about
    // the new folder.
    EXPECT_EQ(c.next, (Installation{std::nullopt, std::nullopt, *r}));
    EXPECT_EQ(c.classic.installed_version, "0.9");

    auto info = installation_info(app(), c, SimulatorId::next);
    EXPECT_EQ(info.install_path, *r);
    EXPECT_FALSE(info.installed_version);
    EXPECT_EQ(*content_dir(app(), SimulatorId::next), fs::path(*r) / "content");

    // Moving again, from one chosen folder to another, works too.
    auto again = change((home_.root() / "Other").string());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_config(app()).next.install_root, *again);
}

TEST_F(Location, ClassicGetsItsOwnFolderName) {
    // The trailing slash must not show in the result: the next line expects a single separator
    // before "Veltaris Simulator".
    auto r = change(home_.root().string() + "/", SimulatorId::classic);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (home_.root() / "Veltaris Simulator").string());
    EXPECT_EQ(read_config(app()).classic.install_root, *r);
    EXPECT_FALSE(read_config(app()).next.install_root);
}

// Shows the order by giving the same bad path, "Games/Sim", in three states. At first it is
// refused as not absolute, with a game installed for that reason, and with an installation running
// as busy. The later a state is added here, the earlier its check comes in the command.
TEST_F(Location, ChecksComeInOrder) {
    EXPECT_EQ(change("Games/Sim").error(), "Choose an absolute install location.");
    EXPECT_EQ(change("").error(), "Choose an absolute install location.");

    install_game(SimulatorId::next);
    EXPECT_EQ(change("Games/Sim").error(), "The install location cannot be changed after the game is installed.");
    EXPECT_EQ(change((home_.root() / "ok").string()).error(),
              "The install location cannot be changed after the game is installed.");
    // The other simulator is not affected by this one's game.
    EXPECT_TRUE(change((home_.root() / "ok").string(), SimulatorId::classic));

    // The hold lasts to the end of the test. The game is still installed and the path still
    // relative, so three reasons apply and the busy one must win.
    auto hold = app().install_activity.begin();
    ASSERT_TRUE(hold);
    EXPECT_EQ(change("Games/Sim").error(), "An installation is already in progress. Please wait.");
}

TEST_F(Location, BusyWhileAnInstallationRunsAndFreeAfterwards) {
    fs::path parent = home_.root() / "chosen";
    {
        // The inner block limits the life of the hold. When it ends, the flag is released, and the
        // same change then succeeds.
        auto hold = app().install_activity.begin();
        ASSERT_TRUE(hold);
        EXPECT_EQ(change(parent.string()).error(), "An installation is already in progress. Please wait.");
        // The busy check comes before any folder is made.
        EXPECT_FALSE(fs::exists(parent));
    }
    ASSERT_TRUE(change(parent.string()));
    EXPECT_FALSE(app().install_activity.held()) << "the flag is released when the command ends";
    EXPECT_FALSE(change("relative"));
    EXPECT_FALSE(app().install_activity.held()) << "and on a failure too";
}

TEST_F(Location, TheDataDirectoryItselfIsAcceptedForNext) {
    // The new root, "Veltaris Next" in the data directory, sits beside classic's game and content
    // folders and not inside them, so it is no overlap.
    auto r = change(data().string());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (data() / "Veltaris Next").string());
}

// One refused change. The parent is a function and not a fixed path, because the data and
// temporary folders exist only once the fixture has been built; it may also create the links its
// case needs.
struct OverlapCase {
    const char* what;
    SimulatorId simulator;
    std::function<std::string(const fs::path& data, const fs::path& tmp)> parent;
    // Runs before the change, e.g. to move the other simulator's root.
    std::function<void(Location&, const fs::path& tmp)> setup = nullptr;
};

// With a parameterised fixture every case runs as a test of its own, with a fresh home and fresh
// settings.
class LocationOverlap : public Location, public ::testing::WithParamInterface<OverlapCase> {};

TEST_P(LocationOverlap, IsRefusedAndChangesNothing) {
    const auto& c = GetParam();
    // Must come before the snapshot of the settings: setup changes them itself through set_root,
    // and that change would otherwise look like one made by the refused command.
    if (c.setup) c.setup(*this, home_.root());
    Config before = read_config(app());
    // Called after setup, and the folders and links it makes are in place before the change runs.
    fs::path parent = c.parent(data(), home_.root());
    auto r = change(parent.string(), c.simulator);
    ASSERT_FALSE(r) << c.what << " accepted " << *r;
    EXPECT_EQ(r.error(), "Choose a folder outside the other simulator's files and saved progress.");
    // Equal settings mean that versions and roots of both simulators are untouched by the refusal.
    EXPECT_EQ(read_config(app()), before);
    // Nothing is created for a refused location (the moved data directory above makes its
    // own folders, so that case is left out here).
    if (!c.setup)
        EXPECT_FALSE(fs::exists(parent / (c.simulator == SimulatorId::next ? "Veltaris Next" : "Veltaris Simulator")));
}

// The folder judged is the parent with the simulator's own name appended: the first case,
// data/game, would give data/game/Veltaris Next, inside classic's game. The cases cover classic's
// working folders, the saved progress, other spellings and links, both directions of nesting, and
// a target that equals the other root.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocationOverlap,
    ::testing::Values(
        OverlapCase{"classic game folder", SimulatorId::next, [](auto& d, auto&) { return d / "game"; }},
        OverlapCase{"inside classic content", SimulatorId::next, [](auto& d, auto&) { return d / "content" / "x"; }},
        OverlapCase{"classic staging folder", SimulatorId::next, [](auto& d, auto&) { return d / "game.next"; }},
        OverlapCase{"classic backup folder", SimulatorId::next, [](auto& d, auto&) { return d / "game.previous"; }},
        OverlapCase{"saved progress", SimulatorId::next,
                    [](auto& d, auto&) { return d / "simulators" / "next" / "userdata"; }},
        OverlapCase{"inside saved progress", SimulatorId::next,
                    [](auto& d, auto&) { return d / "simulators" / "next" / "userdata" / "a" / "b"; }},
        OverlapCase{"differently spelled classic game folder", SimulatorId::next,
                    [](auto& d, auto&) { return fs::path(d.string() + "/simulators/../game/./"); }},
        OverlapCase{"symlink into the classic game folder", SimulatorId::next,
                    [](auto& d, auto& tmp) {
                        // The folder must exist for the link to resolve. Nothing in the name
                        // "shortcut" points to classic, so the overlap shows only once the link
                        // has been followed.
                        fs::create_directories(d / "game" / "deep");
                        fs::create_directory_symlink(d / "game" / "deep", tmp / "shortcut");
                        return tmp / "shortcut";
                    }},
        OverlapCase{"symlink to the saved progress", SimulatorId::next,
                    [](auto& d, auto& tmp) {
                        // The same trick with the saved progress: created first, then reached
                        // through a link with an unrelated name.
                        fs::create_directories(d / "simulators" / "next" / "userdata");
                        fs::create_directory_symlink(d / "simulators" / "next" / "userdata", tmp / "progress");
                        return tmp / "progress";
                    }},
        OverlapCase{"classic inside next's game folder", SimulatorId::classic,
                    [](auto& d, auto&) { return d / "simulators" / "next" / "game"; }},
        OverlapCase{"classic over saved progress", SimulatorId::classic,
                    [](auto& d, auto&) { return d / "simulators" / "next" / "userdata"; }},
        OverlapCase{"the other root itself", SimulatorId::classic, [](auto&, auto& tmp) { return tmp / "shared"; },
                    [](Location& l, auto& tmp) { l.set_root(SimulatorId::next, (tmp / "shared" / "Veltaris Simulator").string()); }},
        OverlapCase{"the other root inside the new game folder", SimulatorId::next,
                    [](auto&, auto& tmp) { return tmp / "x"; },
                    [](Location& l, auto& tmp) {
                        // Nesting the other way round: the new root would be x/Veltaris Next, and
                        // classic's root already lies in that root's game folder. Installing next
                        // would then replace the folder that holds classic.
                        l.set_root(SimulatorId::classic, (tmp / "x" / "Veltaris Next" / "game" / "c").string());
                    }},
        OverlapCase{"saved progress inside the new content folder", SimulatorId::next,
                    [](auto&, auto& tmp) { return tmp / "x"; },
                    [](Location& l, auto& tmp) {
                        // The local data directory (and with it the saved progress) below the
                        // new root's "content"; the classic root moved away so only C overlaps.
                        fs::path moved = tmp / "x" / "Veltaris Next" / "content" / "data";
                        // The path is captured by value, because the function stays in the app
                        // after setup has returned and its local variable is gone.
                        l.app().data_dir = [moved]() -> PathResult { return moved; };
                        l.set_root(SimulatorId::classic, (tmp / "classic").string());
                    }}));

TEST_F(Location, NeighbouringNamesAreNotOverlaps) {
    // /data/game2 does not lie inside /data/game.
    auto r = change((data() / "game2").string());
    // Folders are compared by whole names. As plain text "game2" begins with "game", but it is a
    // different folder; the same goes for "userdata2" and "userdata", tried with classic.
    ASSERT_TRUE(r) << r.error();
    auto c = change((data() / "simulators" / "next" / "userdata2").string(), SimulatorId::classic);
    ASSERT_TRUE(c) << c.error();
}

// ---------------------------------------------------------------------------------------
// Creating the root and the write probe

TEST_F(Location, UncreatableRoot) {
    // The chosen parent is a regular file, so "Veltaris Next" cannot be made below it. The
    // system's reason follows the launcher's own words, and the settings stay unset because the
    // root is recorded only after it could be created.
    write_text(home_.root() / "file", "x");
    auto r = change((home_.root() / "file").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not create the install location: Not a directory (os error 20)");
    EXPECT_FALSE(read_config(app()).next.install_root);
}

TEST_F(Location, ProbeIsEmptiedAndRemovedWhenItAlreadyExists) {
    fs::path root = home_.root() / "p" / "Veltaris Next";
    // The probe's name contains the process id. The command runs inside the test process, so the
    // test can work out the same name and put something in its place beforehand.
    fs::path probe = root / (".veltaris-write-test-" + std::to_string(::getpid()));
    write_text(probe, "left over");
    write_text(root / "keep.txt", "mine");
    // A probe left over under the same name must not block the change. It is reused and then
    // removed, while other files in the existing root are kept.
    ASSERT_TRUE(change((home_.root() / "p").string()));
    EXPECT_FALSE(fs::exists(probe));
    EXPECT_EQ(read_text(root / "keep.txt"), "mine");
}

TEST_F(Location, ProbeThatCannotBeWritten) {
    fs::path root = home_.root() / "p" / "Veltaris Next";
    // A folder stands where the probe file should go, so opening it for writing fails with EISDIR,
    // 21. The root exists and can be entered, which shows that the write test itself decides.
    fs::create_directories(root / (".veltaris-write-test-" + std::to_string(::getpid())));
    auto r = change((home_.root() / "p").string());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The selected install location is not writable: Is a directory (os error 21)");
    EXPECT_FALSE(read_config(app()).next.install_root);
}

TEST_F(Location, ProbeNeverWritesThroughALink) {
    fs::path root = home_.root() / "p" / "Veltaris Next";
    fs::create_directories(root);
    write_text(home_.root() / "precious", "data");
    // The probe's name is now a link to a file outside the root. A probe that followed it would
    // empty that file, as it does with a leftover probe.
    fs::create_symlink(home_.root() / "precious", root / (".veltaris-write-test-" + std::to_string(::getpid())));
    auto r = change((home_.root() / "p").string());
    ASSERT_FALSE(r);
    // Only the beginning of the sentence is compared; the system's reason after the colon is left
    // open.
    EXPECT_TRUE(r.error().starts_with("The selected install location is not writable: ")) << r.error();
    // The change was refused, and the text shows that the linked file was not emptied before the
    // refusal.
    EXPECT_EQ(read_text(home_.root() / "precious"), "data");
}

}  // namespace
}  // namespace veltaris
