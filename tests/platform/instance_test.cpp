// The one-instance gate with real processes: a child holds the instance and reports each
// knock through a pipe; the parent's claims find it, or take over once it is killed.
#include "platform/instance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using veltaris::platform::claim_instance;

namespace {

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "veltaris-instance-XXXXXX").string();
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        root_ = tmpl;
        folder_ = root_ / "runtime" / "com.veltaris.launcher";
    }
    void TearDown() override {
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A child process that claims the instance, writes "L" once it listens (or "P" and
    // the problem) and "K" for every knock it takes.
    void start_holder() {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            close(out[0]);
            auto claim = claim_instance(folder_, "veltaris-launcher");
            if (!claim.listener) {
                (void)!write(out[1], "P", 1);
                _exit(1);
            }
            (void)!write(out[1], "L", 1);
            while (claim.listener->wait_for_knock([] { return true; })) (void)!write(out[1], "K", 1);
            _exit(0);
        }
        close(out[1]);
        reports_ = out[0];
        ASSERT_EQ(next_report(), 'L');
    }

    char next_report() {
        char c = 0;
        return read(reports_, &c, 1) == 1 ? c : 0;
    }

    fs::path root_, folder_;
    pid_t child_ = -1;
    int reports_ = -1;
};

TEST_F(InstanceTest, TheFirstClaimListensAndALaterOneKnocks) {
    start_holder();
    for (int i = 0; i < 2; ++i) {
        auto claim = claim_instance(folder_, "veltaris-launcher");
        EXPECT_TRUE(claim.other_answered);
        EXPECT_FALSE(claim.listener);
        EXPECT_EQ(claim.problem, "");
        EXPECT_EQ(next_report(), 'K');
    }
    struct stat st {};
    ASSERT_EQ(stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat((folder_ / "veltaris-launcher.sock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(InstanceTest, AKilledInstanceLeavesNothingThatBlocksTheNext) {
    start_holder();
    kill(child_, SIGKILL);
    waitpid(child_, nullptr, 0);
    child_ = -1;
    ASSERT_TRUE(fs::exists(folder_ / "veltaris-launcher.sock"));  // left behind
    auto claim = claim_instance(folder_, "veltaris-launcher", std::chrono::milliseconds(500));
    ASSERT_TRUE(claim.listener) << claim.problem;
    EXPECT_FALSE(claim.other_answered);
    // And it is reachable in turn.
    pid_t knocker = fork();
    if (knocker == 0) _exit(claim_instance(folder_, "veltaris-launcher").other_answered ? 0 : 1);
    EXPECT_TRUE(claim.listener->wait_for_knock([] { return true; }));
    int status = 0;
    waitpid(knocker, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(InstanceTest, AnInstanceOnItsWayOutIsNotAnsweredFor) {
    // The holder turns every knock down: a later start keeps trying, then runs on its own.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    child_ = fork();
    if (child_ == 0) {
        auto claim = claim_instance(folder_, "veltaris-launcher");
        (void)!write(out[1], claim.listener ? "L" : "P", 1);
        while (claim.listener && claim.listener->wait_for_knock([] { return false; })) {
        }
        _exit(0);
    }
    close(out[1]);
    reports_ = out[0];
    ASSERT_EQ(next_report(), 'L');
    auto claim = claim_instance(folder_, "veltaris-launcher", std::chrono::milliseconds(300));
    EXPECT_FALSE(claim.other_answered);
    EXPECT_FALSE(claim.listener);
    EXPECT_EQ(claim.problem, "the running launcher does not answer");
}

TEST_F(InstanceTest, AFolderOpenToOthersIsClosedAndOtherProblemsAreNamed) {
    fs::create_directories(folder_);
    chmod(folder_.c_str(), 0777);
    {
        auto claim = claim_instance(folder_, "veltaris-launcher");
        ASSERT_TRUE(claim.listener) << claim.problem;
        struct stat st {};
        ASSERT_EQ(stat(folder_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A path too long for a local socket: no gate, and the reason.
    auto deep = root_ / std::string(120, 'd');
    auto claim = claim_instance(deep, "veltaris-launcher");
    EXPECT_FALSE(claim.listener);
    EXPECT_FALSE(claim.other_answered);
    EXPECT_NE(claim.problem.find("too long for a local socket"), std::string::npos) << claim.problem;
    // A file where the folder should be.
    fs::path file = root_ / "plain-file";
    { std::FILE* f = std::fopen(file.c_str(), "w"); std::fclose(f); }
    auto on_file = claim_instance(file, "veltaris-launcher");
    EXPECT_FALSE(on_file.listener);
    EXPECT_NE(on_file.problem, "");
}

}  // namespace
