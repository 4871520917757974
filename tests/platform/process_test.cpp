/*
 * Starts real programs through platform::start_detached and checks the returned pid, the arguments
 * that arrive and the error for a program that does not exist. The started shell reports back
 * through a file in a fresh temporary folder.
 */
#include "platform/process.h"

#include "platform/files.h"
#include "support/fake_game.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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

}  // namespace
}  // namespace veltaris
