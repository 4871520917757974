/*
 * Runs the folding file system as a child process and ties its mount to the object's lifetime. The
 * constructor creates both folders, spawns the program and polls until the volume folder reports
 * the FUSE type, the child ends or time runs out. Failures throw nothing: they leave mounted_
 * false and a reason in why_not_. The destructor relies on pid_, which is positive only while
 * there is a child still to be reaped.
 */
#include "support/folding_volume.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>
#include <thread>

extern char** environ;

namespace veltaris::testing {

namespace fs = std::filesystem;

namespace {

constexpr long kFuseMagic = 0x65735546;

// Before the mount is up, statfs describes the file system holding the plain folder, so a change
// of type shows that the volume is there.
bool is_fuse(const fs::path& p) {
    struct statfs st {};
    return ::statfs(p.c_str(), &st) == 0 && st.f_type == kFuseMagic;
}

}  // namespace

FoldingVolume::FoldingVolume(const fs::path& at) : volume_(at / "volume"), backing_(at / "backing") {
    std::error_code ec;
    fs::create_directories(volume_, ec);
    fs::create_directories(backing_, ec);
    if (std::string_view(VELTARIS_FOLDING_FS_PATH).empty()) {
        why_not_ = "built without libfuse3";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_not_ = "/dev/fuse cannot be opened here";
        return;
    }
    const fs::path log = at / "folding-fs.log";
    const std::string program = VELTARIS_FOLDING_FS_PATH;
    std::vector<std::string> args{program, backing_.string(), volume_.string()};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Runs after the open above, so standard error joins the log, which is read below for the
    // reason of a failed mount.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        why_not_ = "the test file system could not be started";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (is_fuse(volume_)) {
            mounted_ = true;
            return;
        }
        int status = 0;
        // The program stays in the foreground (it passes -f to FUSE), so this pid is the file
        // system itself and its end means no mount.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped: the destructor must not signal a pid that the system may reuse.
            pid_ = -1;
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            why_not_ = "FUSE cannot be mounted here: " + (text.empty() ? std::string("the file system ended") : text);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // pid_ is kept here, so the destructor still stops the late child.
    why_not_ = "the FUSE volume did not appear in time";
}

FoldingVolume::~FoldingVolume() {
    if (pid_ > 0) {
        // SIGTERM makes the file system unmount itself and end.
        ::kill(pid_, SIGTERM);
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Zero means still running; the pid or an error ends the loop.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::umount2(volume_.c_str(), MNT_DETACH);
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Also catches a mount left behind by a process that ended without unmounting.
    if (is_fuse(volume_)) ::umount2(volume_.c_str(), MNT_DETACH);
}

}  // namespace veltaris::testing
