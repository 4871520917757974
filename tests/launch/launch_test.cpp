/*
 * Launches a script posing as the game from a temporary home and checks what it received through
 * the record it writes. A test usually installs the script, signs a pilot in, calls `launch()` and
 * then waits for the record, since the launch returns before the game has written it. The refusal
 * tests pin the order of the launcher's steps: account and session come before the installation
 * flag, and the game lookup comes before the handoff file. They do this by looking at which error
 * wins and whether the handoffs folder or the record exists. Environment variables, the record
 * path and the single session slot are shared state, so tests reset them between cases.
 */
#include "launch/launch.h"

#include "bridge/dispatcher.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "settings/config.h"
#include "support/fake_game.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<void, std::string>;

constexpr const char* kPilot = "pilot@example.test";
constexpr const char* kOther = "wing@example.test";
// The exact handoff bytes, compared with the file on disk and with what the game read from it.
constexpr std::string_view kContent = R"({"schema":"veltaris-launch-v1"})";

// The members are public because the case tables hold lambdas that work on a `LaunchTest&`;
// protected members could not be reached through a reference to the base class from inside a test.
class LaunchTest : public ::testing::Test {
public:
    void SetUp() override {
        // The home comes first because the record path lies below it. The variables are set before
        // a launch because the game gets them by inheriting the environment.
        home_ = std::make_unique<TempHome>();
        record_ = home_->root() / "game-record.txt";
        ::setenv(kFakeGameRecordEnv, record_.c_str(), 1);
        ::setenv(kFakeGameMarkerEnv, "inherited-42", 1);
    }
    void TearDown() override {
        ::unsetenv(kFakeGameRecordEnv);
        ::unsetenv(kFakeGameMarkerEnv);
        // One test has already destroyed the home by now; resetting an empty pointer does nothing.
        home_.reset();
    }

    App& app() { return home_->app(); }
    fs::path game() const { return home_->data_dir() / "simulators" / "next" / "game"; }
    fs::path user_data() const { return home_->data_dir() / "simulators" / "next" / "userdata"; }
    fs::path handoffs() const { return user_data() / "handoffs"; }

    // A missing handoffs folder sets `ec` and gives an empty list instead of throwing. Tests that
    // must tell a missing folder from an empty one check `fs::exists(handoffs())` instead.
    std::vector<fs::path> handoff_files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(handoffs(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        return out;
    }

    // Settings with the given accounts, `active` made active.
    void save_settings(std::vector<Account> accounts, std::optional<std::string> active) {
        Config c;
        c.accounts = std::move(accounts);
        c.active_email = std::move(active);
        // A failed assertion here leaves only this helper; the calling test carries on.
        ASSERT_TRUE(write_config(app(), c));
    }
    // A remembered account with a live session that stays valid for the whole test.
    void live_session(const std::string& email) {
        // There is one slot for the whole app, so a session for another account replaces the one
        // before it.
        std::lock_guard lock(app().sessions.mutex);
        app().sessions.slot = LiveSession{email, "access-" + email, "refresh-" + email, home_->now.load() + 1'000'000};
    }
    void sign_in(const std::string& email = kPilot) {
        save_settings({Account{email, true, "stored-refresh"}}, email);
        live_session(email);
    }

    // Blocks the calling thread until the launch has succeeded or failed, but not until the game
    // ends.
    Result launch(SimulatorId s = SimulatorId::next) { return block_on(home_->runtime(), launch_game(app(), s)); }

    // The game ends right after writing its record; its process must then be reaped.
    static bool reaped(const std::string& pid) {
        // A process that has ended but was not waited for keeps its `/proc` entry, so the entry's
        // disappearance shows that the launcher collected it. The deadline turns a missed reap
        // into a failure instead of a hang.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fs::exists("/proc/" + pid)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Held by pointer so that a test can build a second home or destroy this one before it ends.
    std::unique_ptr<TempHome> home_;
    fs::path record_;
};

// Sets (or, given nothing, removes) an environment variable for one scope and puts back
// what was there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied at once, because the pointer from `getenv` may go stale when the
        // variable is changed. An empty old value is kept apart from an unset one, so both come
        // back as they were.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would put the old value back a second time, perhaps after someone else had set a new
    // one.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Masks off the file type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
// A file that cannot be examined gives 0, which does not match the 0600 expected of a handoff.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(LaunchTest, GameGetsExactlyUserDirAndHandoffAndIsReapedWhenItEnds) {
    install_fake_game(game());
    sign_in();

    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    // The flag covers the launch and not the game's running time, so it is free once `launch()`
    // returns.
    EXPECT_FALSE(app().install_activity.held());

    auto files = handoff_files();
    ASSERT_EQ(files.size(), 1u);
    const fs::path handoff = files[0];
    // The name holds this process's id and a number that starts at 1 or above and has no leading
    // zero.
    EXPECT_TRUE(std::regex_match(handoff.filename().string(),
                                 std::regex("veltaris-launch-" + std::to_string(::getpid()) + "-[1-9][0-9]*\\.json")));
    EXPECT_EQ(*platform::read_file(handoff), kContent);
    // Only the owner may read or write the handoff.
    EXPECT_EQ(mode_of(handoff), 0600u);

    auto run = wait_for_fake_game(record_);
    ASSERT_TRUE(run) << "the game did not start";
    // No launch options are stored here, so the launcher's two arguments must be the whole list.
    EXPECT_EQ(run->args, (std::vector<std::string>{"-UserDir=" + user_data().string(),
                                                   "-VeltarisLaunchFile=" + handoff.string()}));
    EXPECT_EQ(run->value("handoff"), kContent);  // the file was complete when the game started
    EXPECT_EQ(run->value("marker"), "inherited-42");
    EXPECT_EQ(run->value("cwd"), fs::canonical(fs::current_path()).string());
    EXPECT_EQ(run->value("sid"), run->value("pid")) << "the game leads a session of its own";

    EXPECT_TRUE(reaped(run->value("pid")));
    EXPECT_TRUE(zombie_children().empty());

    // The next Play writes a new handoff; the game's earlier one stays.
    fs::remove(record_);
    // The old record was removed first; otherwise the wait below would be satisfied by the first
    // game's record.
    ASSERT_TRUE(launch());
    ASSERT_TRUE(wait_for_fake_game(record_));
    auto after = handoff_files();
    EXPECT_EQ(after.size(), 2u);
    EXPECT_TRUE(fs::exists(handoff));
}

// Folder names here are bytes and need not be UTF-8. With the data folder found the
// launcher's own way (HOME, XDG_DATA_HOME) below such a name, the game receives the exact
// bytes of its user data folder and of the handoff file, and finds the file there.
TEST_F(LaunchTest, FolderNameThatIsNotUtf8ReachesTheGameByteForByte) {
    struct Case {
        const char* name;
        bool xdg;  // XDG_DATA_HOME set, or the data folder found through HOME
    };
    for (const Case& c : {Case{"XDG_DATA_HOME", true}, Case{"HOME", false}}) {
        SCOPED_TRACE(c.name);
        // The bytes 0xff and 0xfe never occur in UTF-8. The case name at the end gives the two
        // cases separate folders, so neither finds the other's game or handoff.
        const fs::path home = home_->root() / (std::string("pilot-\xff\xfe-") + c.name);
        const fs::path xdg_data = home / "data-\xfe\xff\xc3";
        fs::create_directories(home);
        ScopedEnv home_var("HOME", home.native());
        // Without `XDG_DATA_HOME` the data folder falls back to `.local/share` below `HOME`. Both
        // variables get their old values back at the end of the loop body.
        ScopedEnv xdg_var("XDG_DATA_HOME", c.xdg ? std::optional(xdg_data.native()) : std::nullopt);
        // Looks the folder up anew on each call, so it follows the variables set just above.
        app().data_dir = [] { return platform::data_dir(kIdentifier); };
        const fs::path data = (c.xdg ? xdg_data : home / ".local" / "share") / kIdentifier;
        ASSERT_EQ(app().data_dir().value_or(fs::path()), data);

        install_fake_game(data / "simulators" / "next" / "game");
        sign_in();
        std::error_code ec;
        // A record left by the case before would end the wait below too early.
        fs::remove(record_, ec);
        auto launched = launch();
        ASSERT_TRUE(launched) << launched.error();
        auto run = wait_for_fake_game(record_);
        ASSERT_TRUE(run) << "the game did not start";

        // The fixture's `user_data()` points into the temporary home's own data folder, so the
        // path is built here from the folder under test.
        const fs::path user_data = data / "simulators" / "next" / "userdata";
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(user_data / "handoffs")) files.push_back(entry.path());
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(run->args, (std::vector<std::string>{"-UserDir=" + user_data.native(),
                                                       "-VeltarisLaunchFile=" + files[0].native()}));
        EXPECT_EQ(run->value("handoff"), kContent) << "the game did not find its handoff file";
        EXPECT_TRUE(reaped(run->value("pid")));
    }
}

// The runtime's threads may block signals and the launcher may ignore SIGPIPE; the game
// starts with neither, and with none of the launcher's other open files.
TEST_F(LaunchTest, GameStartsWithCleanSignalsAndOnlyTheStandardStreams) {
    // A new thread takes over the signal mask of the thread that creates it. The signals are
    // therefore blocked before the second home is built and unblocked for the test's own thread
    // straight after.
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGUSR1);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
    // The new home is complete before the old one is destroyed. The record path and its variable
    // must then be moved, since they still point into the old home.
    home_ = std::make_unique<TempHome>();  // its threads inherit the blocked mask
    record_ = home_->root() / "game-record.txt";
    ::setenv(kFakeGameRecordEnv, record_.c_str(), 1);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    // An ignored signal stays ignored across exec, unlike a handler, so the launcher has to set it
    // back for the game.
    auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
    int raw = ::open("/dev/null", O_RDONLY);
    // Picks the lowest free descriptor from 200 up, well away from the low numbers the game's own
    // files get. The duplicate stays open across exec unless the launcher closes it.
    int leaked = ::fcntl(raw, F_DUPFD, 200);  // no close-on-exec
    ::close(raw);
    ASSERT_GE(leaked, 200);

    install_fake_game(game());
    sign_in();
    auto launched = launch();
    // Put back before the assertion, so that a failed launch cannot leave SIGPIPE ignored for
    // later tests.
    std::signal(SIGPIPE, old_pipe);
    ASSERT_TRUE(launched) << launched.error();

    auto run = wait_for_fake_game(record_);
    ::close(leaked);
    ASSERT_TRUE(run);
    // Sixteen hex digits cover 64 signals; zero throughout means that none is blocked.
    EXPECT_EQ(run->value("sigblk"), "0000000000000000");
    // glibc's posix_spawn leaves its own two internal signals (32 and 33) ignored; every
    // glibc program installs its handlers for them at start. All others are default.
    const unsigned long long glibc_internal = (1ull << 31) | (1ull << 32);
    // Signal n is bit n - 1, so signals 32 and 33 are bits 31 and 32, or 0x180000000 together. An
    // inherited SIGPIPE, signal 13, would show up as 0x1000 and fail here.
    EXPECT_EQ(std::stoull(run->value("sigign"), nullptr, 16) & ~glibc_internal, 0u) << run->value("sigign");
    std::istringstream fds(run->value("fds"));
    // Compares whole numbers, so 200 is not mistaken for a part of 2000.
    for (std::string fd; fds >> fd;) EXPECT_NE(fd, std::to_string(leaked)) << "launcher file open in the game";
}

TEST_F(LaunchTest, ClassicIsRefusedBeforeTheSettingsAreRead) {
    install_fake_game(game());
    sign_in();
    // Atomic because the launch may read the settings on one of the runtime's threads.
    std::atomic<int> settings_reads{0};
    app().config_dir = [&]() -> PathResult {
        ++settings_reads;
        return std::unexpected(std::string("settings folder unavailable"));
    };

    auto classic = launch(SimulatorId::classic);
    ASSERT_FALSE(classic);
    EXPECT_EQ(classic.error(), "Classic has retired. Update and launch Veltaris.");
    EXPECT_EQ(settings_reads.load(), 0);

    // The same unreadable settings stop `next` at the account check, so they were reached.
    auto next = launch(SimulatorId::next);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "Sign in first.");
    EXPECT_GT(settings_reads.load(), 0);
    EXPECT_FALSE(fs::exists(handoffs()));
}

TEST_F(LaunchTest, AccountAndSessionChecksComeFirst) {
    install_fake_game(game());
    struct Case {
        const char* name;
        std::function<void(LaunchTest&)> setup;
        std::string error;
    };
    // The second case has a live session but no active account, and the session alone does not
    // help. In the last case the session belongs to someone else, so the active pilot is asked for
    // a password although the slot is filled.
    const Case cases[] = {
        {"no settings file", [](LaunchTest&) {}, "Sign in first."},
        {"accounts but none active",
         [](LaunchTest& t) {
             t.save_settings({Account{kPilot, true, "stored"}}, std::nullopt);
             t.live_session(kPilot);
         },
         "Sign in first."},
        {"active account without session or stored token",
         [](LaunchTest& t) { t.save_settings({Account{kPilot, false, std::nullopt}}, kPilot); },
         std::string("Enter the password for ") + kPilot + " to sign in."},
        {"live session of another account only",
         [](LaunchTest& t) {
             t.save_settings({Account{kPilot, false, std::nullopt}, Account{kOther, true, std::nullopt}}, kPilot);
             t.live_session(kOther);
         },
         std::string("Enter the password for ") + kPilot + " to sign in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(home_->config_file(), ec);
        {
            // The lock ends with this block because `setup` may take the same mutex again in
            // `live_session`.
            std::lock_guard lock(app().sessions.mutex);
            app().sessions.slot.reset();
        }
        c.setup(*this);
        auto launched = launch();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), c.error);
        EXPECT_FALSE(app().install_activity.held());
    }
    // No case may get as far as the handoff, let alone start the game.
    EXPECT_FALSE(fs::exists(handoffs()));
    EXPECT_FALSE(fs::exists(record_));
}

// Holds the session check back with a permit, changes the account while the launch waits, then
// lets it go on. The launch must judge the settings as they are after the wait and not those it
// read at the start.
TEST_F(LaunchTest, ActiveAccountChangedWhileTheSessionCheckWaited) {
    install_fake_game(game());
    save_settings({Account{kPilot, true, "p"}, Account{kOther, true, "o"}}, kPilot);
    live_session(kPilot);
    const Config when_pressed = read_config(app());

    // The launch's first settings read sees the settings as they were when Play was pressed;
    // every later read sees the real file, which the test changes while the launch waits.
    fs::path pressed_dir = home_->root() / "settings-at-press";
    fs::create_directories(pressed_dir);
    ASSERT_TRUE(platform::write_file_atomic(pressed_dir / "config.json", serialize_config(when_pressed), 0600));
    std::atomic<int> reads{0};
    app().config_dir = [&]() -> PathResult {
        // Read 0 gets the copy from the press and later reads get the live folder. The counter is
        // atomic because the launch runs on another thread.
        return reads++ == 0 ? pressed_dir : home_->config_dir();
    };

    struct Case {
        const char* name;
        std::function<void(LaunchTest&)> change;
        std::string error;
    };
    // In the first case the new account has a session, so only the comparison with the account at
    // the press can stop the launch. In the second the e-mail stays the same, so that comparison
    // passes and the missing session stops it.
    const Case cases[] = {
        // switch_account: the other account becomes active with its own live session.
        {"switched",
         [](LaunchTest& t) {
             t.save_settings({Account{kPilot, true, "p"}, Account{kOther, true, "o"}}, kOther);
             t.live_session(kOther);
         },
         "Your active account changed. Press Play again."},
        // sign_out keeps the active e-mail but drops its tokens and live session.
        {"signed out",
         [](LaunchTest& t) {
             t.save_settings({Account{kPilot, true, std::nullopt}, Account{kOther, true, "o"}}, kPilot);
             std::lock_guard lock(t.app().sessions.mutex);
             t.app().sessions.slot.reset();
         },
         std::string("Enter the password for ") + kPilot + " to sign in."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts the count again, so that this case's launch also gets the settings of the press
        // first.
        reads = 0;
        // While this permit is held, the launch's session check cannot proceed.
        auto permit = block_on(home_->runtime(), app().auth_activity.acquire());
        // `launch()` blocks, so it needs a thread of its own while this one makes the change.
        std::future<Result> pending = std::async(std::launch::async, [&] { return launch(); });
        while (reads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The loop above has seen the launch take its first read, so the change falls between that
        // read and the session check.
        c.change(*this);
        EXPECT_FALSE(app().install_activity.held()) << "the flag was taken before the session check";
        EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
            << "the launch did not wait for the session check";
        permit.release();
        // Waits for the launch to finish, so the checks below see its final state.
        auto launched = pending.get();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), c.error);
        EXPECT_FALSE(app().install_activity.held());
        // Back to the settings of the press for the next case.
        ASSERT_TRUE(write_config(app(), when_pressed));
        live_session(kPilot);
    }
    EXPECT_FALSE(fs::exists(handoffs()));
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LaunchTest, RunningInstallationKeepsTheLaunchOutAndAFreshPlayWorksAfterIt) {
    install_fake_game(game());
    sign_in();
    {
        // Holds the installation flag until the end of this block, as a running installation
        // would.
        auto installing = app().install_activity.begin();
        ASSERT_TRUE(installing);
        // The session is checked before the flag is looked at.
        {
            std::lock_guard lock(app().sessions.mutex);
            app().sessions.slot.reset();
        }
        save_settings({Account{kPilot, true, std::nullopt}}, kPilot);
        auto unchecked = launch();
        ASSERT_FALSE(unchecked);
        EXPECT_EQ(unchecked.error(), std::string("Enter the password for ") + kPilot + " to sign in.");

        sign_in();
        auto launched = launch();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), "An installation is already in progress. Please wait.");
        // A launch that was turned away must not give back a flag that it never took.
        EXPECT_TRUE(app().install_activity.held()) << "the installation's flag was released by the launch";
        EXPECT_FALSE(fs::exists(handoffs()));
    }
    // The block has ended and released the flag, so the same call now succeeds with nothing else
    // changed.
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_TRUE(wait_for_fake_game(record_));
}

// What lies in the game folder decides; nothing is started that the lookup did not find.
TEST_F(LaunchTest, GameFolderWithoutAUsableBundleStartsNothing) {
    sign_in();
    const std::string script = fake_game_script();
    struct Case {
        const char* name;
        std::function<void(const fs::path& game)> build;
        std::string error;
    };
    // A bundle link that leads nowhere still matches by name, so the error comes from opening it:
    // ENOENT. A dead link in the executable folder is passed over instead, and the search ends
    // with its own sentence. The name must match exactly, letter case included, and a plain
    // `VeltarisNext` folder is not a bundle.
    const Case cases[] = {
        {"no game folder", [](const fs::path&) {}, platform::os_error(ENOENT)},
        {"game is a file",
         [](const fs::path& g) {
             fs::create_directories(g.parent_path());
             std::ofstream(g) << "x";
         },
         platform::os_error(ENOTDIR)},
        {"only folders",
         [](const fs::path& g) {
             fs::create_directories(g / "Data");
             fs::create_directories(g / "VeltarisNext");
         },
         "Game is not installed."},
        {"another bundle name",
         [&](const fs::path& g) { install_fake_game(g, script, 0755, "VeltarisClassic.app"); },
         "Game is not installed."},
        {"bundle name in other letter case",
         [&](const fs::path& g) { install_fake_game(g, script, 0755, "veltarisnext.app"); },
         "Game is not installed."},
        {"bundle without Contents/MacOS",
         [](const fs::path& g) { fs::create_directories(g / "VeltarisNext.app" / "Contents"); },
         platform::os_error(ENOENT)},
        {"dangling bundle link",
         [](const fs::path& g) {
             fs::create_directories(g);
             fs::create_symlink(g / "gone.app", g / "VeltarisNext.app");
         },
         platform::os_error(ENOENT)},
        {"executable folder holds only folders",
         [](const fs::path& g) { fs::create_directories(g / "VeltarisNext.app" / "Contents" / "MacOS" / "VeltarisNext"); },
         "Game executable not found."},
        {"executable is a dangling link",
         [](const fs::path& g) {
             fs::path macos = g / "VeltarisNext.app" / "Contents" / "MacOS";
             fs::create_directories(macos);
             fs::create_symlink(macos / "missing", macos / "VeltarisNext");
         },
         "Game executable not found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Clears the bundle and the user data of the case before; a handoffs folder left from it
        // would spoil the check below.
        fs::remove_all(game(), ec);
        fs::remove_all(user_data(), ec);
        c.build(game());
        auto launched = launch();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), c.error);
        EXPECT_FALSE(fs::exists(handoffs())) << "the launch went past the game lookup";
        EXPECT_FALSE(app().install_activity.held());
    }
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LaunchTest, GameThatCannotStartLeavesNoHandoffFile) {
    sign_in();
    struct Case {
        const char* name;
        std::string script;
        unsigned mode;
        int err;
    };
    // ENOENT in the second case means the interpreter, since the script itself is there. The third
    // has no `#!` line; a shell or `execvp` would try to run such text as a script, so ENOEXEC
    // shows that the launcher does not fall back to one.
    const Case cases[] = {
        {"no execute permission", fake_game_script(), 0644, EACCES},
        {"missing interpreter", "#!/nonexistent/interpreter\necho never\n", 0755, ENOENT},
        {"not a program", "just some text\n", 0755, ENOEXEC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove_all(game(), ec);
        install_fake_game(game(), c.script, c.mode);
        auto launched = launch();
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), "could not launch the game: " + platform::os_error(c.err));
        // The handoff is written before the game is started, so a failed start has to take it away
        // again.
        EXPECT_TRUE(handoff_files().empty());
        EXPECT_FALSE(app().install_activity.held());
        // A child that failed to become the game must be collected as well.
        EXPECT_TRUE(zombie_children().empty());
    }
    EXPECT_FALSE(fs::exists(record_));

    // Once the game is repaired, Play works again.
    fs::remove_all(game());
    install_fake_game(game());
    ASSERT_TRUE(launch());
    EXPECT_TRUE(wait_for_fake_game(record_));
    // One file only: the failed attempts left none behind.
    EXPECT_EQ(handoff_files().size(), 1u);
}

TEST_F(LaunchTest, HandoffThatCannotBeWrittenStopsTheLaunch) {
    install_fake_game(game());
    sign_in();
    fs::create_directories(user_data());
    // A plain file with the folder's name keeps the folder from being created. The temporary
    // stream closes the file at the end of the statement.
    std::ofstream(handoffs()) << "in the way";
    auto launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "Cannot prepare the pilot handoff.");
    EXPECT_FALSE(app().install_activity.held());
    EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LaunchTest, CommandReadsTheSimulatorAndAnswersNullOrTheSentence) {
    install_fake_game(game());
    sign_in();
    Dispatcher d(app());
    register_commands(d);
    // Turns the callback answer into a return value. The callback refers to the local promise, so
    // the wait on `future.get()` must come before this lambda returns.
    auto call = [&](Json args) {
        std::promise<CommandResult> answer;
        auto future = answer.get_future();
        EXPECT_TRUE(d.dispatch("launch_game", std::move(args), [&](CommandResult r) { answer.set_value(std::move(r)); }));
        return future.get();
    };

    auto classic = call(Json{{"simulator", "classic"}});
    ASSERT_FALSE(classic);
    EXPECT_EQ(classic.error(), "Classic has retired. Update and launch Veltaris.");

    // Simulator names are matched by exact letter case, so `Next` is refused while the arguments
    // are read.
    auto unknown = call(Json{{"simulator", "Next"}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "invalid args `simulator` for command `launch_game`: unknown variant `Next`, expected "
                               "`classic` or `next`");
    EXPECT_FALSE(fs::exists(handoffs()));

    // A missing or null simulator stands for `next`: only that game is installed here, and it
    // starts in all three cases.
    for (Json args : {Json::object(), Json{{"simulator", nullptr}}, Json{{"simulator", "next"}}}) {
        SCOPED_TRACE(args.dump());
        // Removed before each call, so the record found afterwards comes from this launch.
        fs::remove(record_);
        auto started = call(args);
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(*started, Json(nullptr));
        EXPECT_TRUE(wait_for_fake_game(record_));
    }
}

// The page's "Playing…" follows these events: the game's start, then its end, each once
// and always in that order, also for a game that ends at once.
TEST_F(LaunchTest, GameStartAndEndAreReportedInOrder) {
    // The game exits at once, which gives its end the best chance of overtaking the report of its
    // start.
    install_fake_game(game(), "#!/bin/sh\nexit 0\n");
    sign_in();
    const Json running = Json{{"simulator", "next"}, {"running", true}};
    const Json ended = Json{{"simulator", "next"}, {"running", false}};
    constexpr int kRuns = 10;
    for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(launch());

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<Json> seen;
    while (seen.size() < 2 * kRuns && std::chrono::steady_clock::now() < deadline) {
        // The list is built anew from the home's events on every pass; without clearing it, the
        // same events would be counted again.
        seen.clear();
        for (auto& [name, payload] : home_->events())
            if (name == kGameStateEvent) seen.push_back(payload);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Ten launches must give exactly 20 events, so a missing one and a doubled one both fail here.
    ASSERT_EQ(seen.size(), 2u * kRuns);
    // Launches run one after the other, so every start comes before its own end, and no
    // end is reported before a start.
    int balance = 0;
    // The balance is the number of games reported as started and not yet ended. Two overlapping
    // games give 1, 2, 1, 0, which is allowed; an end reported first would give -1.
    for (const auto& e : seen) {
        ASSERT_TRUE(e == running || e == ended) << e.dump();
        balance += e == running ? 1 : -1;
        ASSERT_GE(balance, 0) << "an end came before its start";
    }
    EXPECT_EQ(balance, 0);
}

TEST_F(LaunchTest, GameStillRunningIsReportedWhenItEndsAndAGoneAppIsLeftAlone) {
    // Outside the home: the home goes away while the second game still runs.
    const fs::path release = fs::temp_directory_path() / ("veltaris-quit-" + std::to_string(::getpid()));
    // A file left over from an earlier process with the same id would end the game at once.
    fs::remove(release);
    // The game looks for the release file every 50 ms and runs until it appears, so the test
    // decides when it ends.
    install_fake_game(game(), "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\n");
    sign_in();
    ASSERT_TRUE(launch());
    // Leaves time for a wrong early end to be reported before the states are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Reads the events through `home_`, so it must not be called once the home has been reset.
    auto states = [&] {
        std::vector<Json> out;
        for (auto& [name, payload] : home_->events())
            if (name == kGameStateEvent) out.push_back(payload["running"]);
        return out;
    };
    EXPECT_EQ(states(), std::vector<Json>{Json(true)}) << "still running";

    // Creating the file is the signal for the game to end.
    std::ofstream(release).put('x');
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (states().size() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(states(), (std::vector<Json>{Json(true), Json(false)}));

    // A game that outlives the launcher's App: its end finds nobody to tell, and nothing breaks.
    fs::remove(release);
    // The release file was removed first, so this second game keeps running while the app is
    // destroyed.
    ASSERT_TRUE(launch());
    home_.reset();
    std::ofstream(release).put('x');
    // Covers the game's 50 ms poll and the time to collect it; with no app left there is no event
    // to wait for.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The ended game must be collected even though the app that started it is gone.
    EXPECT_TRUE(zombie_children().empty());
    fs::remove(release);
}

}  // namespace
}  // namespace veltaris
