// Handing a folder to the desktop's opener: a failure the opener reports by its status is
// the answer, not a silent success.

#include "platform/desktop.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace veltaris {
namespace {

namespace fs = std::filesystem;

class OpenPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "veltaris-desktop-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    // A stand-in opener: a shell script with `body`, which records the path it was given.
    fs::path opener(const std::string& body) {
        // Nothing from an earlier run is read for this one.
        fs::remove(root_ / "pid");
        fs::remove(root_ / "given");
        fs::path script = root_ / "opener";
        std::ofstream(script) << "#!/bin/sh\necho $$ > '" << (root_ / "pid").string() << "'\necho \"$1\" > '"
                              << (root_ / "given").string() << "'\n"
                              << body << "\n";
        ::chmod(script.c_str(), 0755);
        return script;
    }
    std::string given() {
        std::ifstream in(root_ / "given");
        std::string line;
        std::getline(in, line);
        return line;
    }
    fs::path root_;
};

TEST_F(OpenPathTest, AnOpenerThatFailsIsSaid) {
    struct Case {
        const char* body;
        const char* said;
    };
    for (const Case& c : {Case{"exit 3", "ended with status 3)"}, Case{"kill -9 $$", "ended by signal 9)"}}) {
        auto script = opener(c.body);
        // However slow the machine, the script's end is waited for.
        auto opened = platform::open_path(root_, script, std::chrono::minutes(2));
        ASSERT_FALSE(opened.has_value()) << c.body;
        EXPECT_EQ(opened.error().rfind("no program on this computer opened it (", 0), 0u) << opened.error();
        EXPECT_NE(opened.error().find(c.said), std::string::npos) << opened.error();
        EXPECT_EQ(given(), root_.string());
    }
}

TEST_F(OpenPathTest, AnOpenerThatSucceedsOrKeepsRunningIsSuccess) {
    for (const char* body : {"exit 0", "exec sleep 30"}) {
        auto opened = platform::open_path(root_, opener(body), std::chrono::milliseconds(500));
        EXPECT_TRUE(opened.has_value()) << body << ": " << (opened ? "" : opened.error());
        // The opener that keeps running (still our unreaped child, so its pid is its own) is
        // stopped here, as every process a test starts.
        if (std::string(body) != "exec sleep 30") continue;
        pid_t pid = 0;
        for (int i = 0; i < 1200 && pid <= 0; ++i) {
            std::ifstream in(root_ / "pid");
            if (!(in >> pid)) {
                pid = 0;
                ::usleep(100'000);
            }
        }
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

TEST_F(OpenPathTest, ARelativePathIsRefusedUnopened) {
    auto opened = platform::open_path("relative/folder", opener("exit 0"), std::chrono::milliseconds(500));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(given(), "");
}

}  // namespace
}  // namespace veltaris
