#include "platform/process.h"

#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace veltaris::platform {

namespace {

// RAII for the two posix_spawn records.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    int error = 0;
    bool attr_ready = false;
    bool actions_ready = false;

    SpawnSetup() {
        if ((error = posix_spawnattr_init(&attr)) != 0) return;
        attr_ready = true;
        if ((error = posix_spawn_file_actions_init(&actions)) != 0) return;
        actions_ready = true;
    }
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void reap_in_background(pid_t pid, std::function<void(int)> on_exit) {
    try {
        std::thread([pid, on_exit = std::move(on_exit)] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (on_exit) {
                try {
                    on_exit(status);
                } catch (...) {
                    // Whoever wanted to hear of the end cannot be helped from here.
                }
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child still runs; its status is collected at our exit.
    }
}

}  // namespace

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, bool search_path,
                                                 std::function<void()> on_exit) {
    std::function<void(int)> on_status;
    if (on_exit) on_status = [on_exit = std::move(on_exit)](int) { on_exit(); };
    return start_detached(program, args, search_path, std::move(on_status));
}

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, bool search_path,
                                                 std::function<void(int wait_status)> on_exit) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string argv0 = program.native();
    argv.push_back(argv0.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (setup.error != 0) return std::unexpected(os_error(setup.error));

    // The calling thread may block signals (the runtime's pool threads block all of them)
    // and the launcher may ignore some (SIGPIPE); neither must carry over into the game.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    // Its own session: closing the launcher's terminal or process group leaves it running.
    flags |= POSIX_SPAWN_SETSID;
#endif
    int err = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &all);
    if (err == 0) err = posix_spawnattr_setflags(&setup.attr, flags);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Standard streams only: a listening socket or settings file must not stay open in the game.
    if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
#endif
    if (err != 0) return std::unexpected(os_error(err));

    pid_t pid = 0;
    err = search_path ? posix_spawnp(&pid, argv0.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                      : posix_spawn(&pid, argv0.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (err != 0) return std::unexpected(os_error(err));
    reap_in_background(pid, std::move(on_exit));
    return pid;
}

std::string replace_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return os_error(ENOENT);
    std::vector<std::string> copies(argv);
    std::vector<char*> pointers;
    for (auto& a : copies) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // Descriptors other than the standard three belong to this process only.
    for (int fd = 3; fd < 1024; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    std::fflush(nullptr);
    ::execv(pointers[0], pointers.data());
    return os_error(errno);
}

}  // namespace veltaris::platform
