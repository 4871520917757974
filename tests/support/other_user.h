#pragma once
// Whether a test may act as another user here: give files to that user and run code or a
// program as that user. Only root may; and a program can be run as that user only when
// every folder on its path lets that user in (a build under a mode-700 home does not).

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace veltaris::testing {

// Why this process cannot act as `uid` (and run `program` as it, when one is named), or
// nothing when it can. The child that tries only makes system calls: the test process may
// have threads.
inline std::optional<std::string> why_cannot_act_as(uid_t uid, const std::filesystem::path& program = {}) {
    const std::string who = "uid " + std::to_string(uid);
    if (::geteuid() != 0)
        return "this needs root: only root can give files to " + who + " and become it (running as uid " +
               std::to_string(::geteuid()) + ")";
    int out[2];
    if (::pipe(out) != 0) return "no pipe: " + std::string(std::strerror(errno));
    const std::string path = program.string();
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return "cannot fork: " + std::string(std::strerror(errno));
    }
    if (child == 0) {
        ::close(out[0]);
        int report[2] = {0, 0};  // {stage, errno}: 1 setuid refused, 2 the program cannot be run
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            report[0] = 1, report[1] = errno;
        else if (!path.empty() && ::access(path.c_str(), X_OK) != 0)
            report[0] = 2, report[1] = errno;
        if (::write(out[1], report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(1);
        ::_exit(0);
    }
    ::close(out[1]);
    int report[2] = {0, 0};
    const ssize_t got = ::read(out[0], report, sizeof report);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (got != static_cast<ssize_t>(sizeof report)) return "the child that tried to become " + who + " died";
    if (report[0] == 1) return "switching to " + who + " was refused: " + std::strerror(report[1]);
    if (report[0] == 2)
        return who + " cannot run " + path + ": " + std::strerror(report[1]) +
               (report[1] == EACCES ? " (a folder on its path, such as a mode-700 home, is closed to other users; "
                                      "build in a folder others may enter to run this test)"
                                    : "");
    return std::nullopt;
}

}  // namespace veltaris::testing
