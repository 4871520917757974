#include "platform/process.h"

#include "platform/files.h"
#include "support/fake_game.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

namespace veltaris {
namespace {

namespace fs = std::filesystem;

class StartDetachedTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "veltaris-process-XXXXXX").string();
        // mkdtemp writes the chosen name into tmpl itself, so root_ is set only after the call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

// The route used where the game is opened through a tool found by name ("open" on macOS).
TEST_F(StartDetachedTest, ProgramFoundThroughPathGetsEveryArgumentVerbatim) {
    fs::path out = root_ / "args";
    // sh takes the word after the script as $0 and the rest as "$@". The script writes to a
    // temporary name and renames it, so once the file exists it is complete.
    const std::vector<std::string> args{
        "-c", "printf '%s\\n' \"$$\" \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0\"", out.string(),
        "two words", "$HOME;echo no", "-UserDir=/tmp/a b"};
    auto pid = platform::start_detached("sh", args, /*search_path=*/true);
    ASSERT_TRUE(pid) << pid.error();

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After a timeout the file is missing, no lines are read and the comparison below fails.
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    EXPECT_EQ(lines, (std::vector<std::string>{std::to_string(*pid), "two words", "$HOME;echo no", "-UserDir=/tmp/a b"}));
}

TEST_F(StartDetachedTest, BareNameIsNotSearchedUnlessAsked) {
    auto started = platform::start_detached("veltaris-no-such-tool", {}, /*search_path=*/false);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), platform::os_error(ENOENT));
    auto searched = platform::start_detached("veltaris-no-such-tool", {}, /*search_path=*/true);
    ASSERT_FALSE(searched);
    EXPECT_EQ(searched.error(), platform::os_error(ENOENT));
    // A failed start must not leave an unreaped child behind.
    EXPECT_TRUE(zombie_children().empty());
}

// What a child may see of the launcher's files: the standard streams and nothing else, a
// descriptor opened without close-on-exec (as a library might) included. Both ways of
// starting a program share this.
TEST_F(StartDetachedTest, ChildrenGetOnlyTheStandardStreams) {
    int leaked = ::open((root_ / "settings.json").c_str(), O_WRONLY | O_CREAT, 0600);  // no O_CLOEXEC
    ASSERT_GE(leaked, 3);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const std::string script = "for fd in " + std::to_string(leaked) + " " + std::to_string(pipe_ends[0]) + " " +
                               std::to_string(pipe_ends[1]) +
                               "; do [ -e /proc/self/fd/$fd ] && exit 10; done; [ -e /proc/self/fd/1 ] || exit 11; "
                               "[ -e /proc/self/fd/2 ] || exit 12";
    auto waited = platform::run_and_wait("/bin/sh", {"-c", script + "; exit 0"});
    ASSERT_TRUE(waited) << platform::os_error(waited.error());
    EXPECT_EQ(*waited, 0) << "10: a launcher file stayed open in the child; 11/12: a standard stream was closed";

    fs::path out = root_ / "detached";
    auto pid = platform::start_detached("/bin/sh", {"-c", script + "; : > \"$0\"", out.string()});
    // The file appears only when the checks pass: the script's own "exit" ends it first.
    ASSERT_TRUE(pid) << pid.error();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(leaked);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_TRUE(fs::exists(out)) << "the detached child saw a launcher file or lost a standard stream";
}

// Running a tool and waiting for it (ditto and xattr on macOS): its exit status, a signal's
// end as 128 + the signal, and a program that cannot be started as its error number.
TEST_F(StartDetachedTest, RunAndWaitGivesTheToolsEnd) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case& c : {Case{{"-c", "exit 0"}, 0}, Case{{"-c", "exit 3"}, 3},
                          Case{{"-c", "kill -TERM $$"}, 128 + SIGTERM}}) {
        auto waited = platform::run_and_wait("/bin/sh", c.args);
        ASSERT_TRUE(waited) << c.args[1];
        EXPECT_EQ(*waited, c.status) << c.args[1];
    }
    auto missing = platform::run_and_wait(root_ / "no-such-tool", {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    // Never through PATH: a bare name is no tool.
    auto bare = platform::run_and_wait("sh", {"-c", "exit 0"});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), ENOENT);
    EXPECT_TRUE(zombie_children().empty());
}

// A detached child's end reaches its watcher once, as its exit status or 128 + the signal
// (how the launcher tells a failed "open" from a started game on macOS).
TEST_F(StartDetachedTest, DetachedChildsEndIsReportedWithItsStatus) {
    struct Case {
        std::string script;
        int status;
    };
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 7", 7}, Case{"kill -KILL $$", 128 + SIGKILL}}) {
        auto ended = std::make_shared<std::promise<int>>();
        auto seen = ended->get_future();
        auto pid = platform::start_detached_until_end("/bin/sh", {"-c", c.script}, false,
                                                      [ended](int status) { ended->set_value(status); });
        ASSERT_TRUE(pid) << pid.error();
        ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.script;
        EXPECT_EQ(seen.get(), c.status) << c.script;
    }
}

}  // namespace
}  // namespace veltaris
