#include "platform/process.h"

#include "platform/files.h"
#include "platform/spawn_files.h"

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

// A wait status as one number: the exit status, or 128 + the signal that ended the child.
int end_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

void reap_in_background(pid_t pid, std::function<void(int)> on_exit) {
    try {
        std::thread([pid, on_exit = std::move(on_exit)] {
            int status = 0;
            int rc = 0;
            while ((rc = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (on_exit) {
                try {
                    on_exit(rc < 0 ? 128 : end_status(status));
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

namespace {

// Starts `program` with `args`: default signal dispositions, an empty signal mask, only the
// standard streams of the launcher's files and, with `own_session`, a session of its own.
// Gives its process id or the error number of the failed start.
std::expected<pid_t, int> spawn_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      bool search_path, bool own_session) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    std::string argv0 = program.native();
    argv.push_back(argv0.data());
    std::vector<std::string> copies(args);
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (setup.error != 0) return std::unexpected(setup.error);

    // The calling thread may block signals (the runtime's pool threads block all of them)
    // and the launcher may ignore some (SIGPIPE); neither must carry over into the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
    // Its own session: closing the launcher's terminal or process group leaves it running.
    if (own_session) flags |= POSIX_SPAWN_SETSID;
#else
    (void)own_session;
#endif
    int err = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (err == 0) err = posix_spawnattr_setsigdefault(&setup.attr, &all);
    // Standard streams only: a listening socket or settings file must not stay open in the child.
    if (err == 0) err = keep_only_standard_streams(flags, setup.actions);
    if (err == 0) err = posix_spawnattr_setflags(&setup.attr, flags);
    if (err != 0) return std::unexpected(err);

    pid_t pid = 0;
    err = search_path ? posix_spawnp(&pid, argv0.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                      : posix_spawn(&pid, argv0.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (err != 0) return std::unexpected(err);
    return pid;
}

}  // namespace

std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, bool search_path,
                                                 std::function<void()> on_exit) {
    return start_detached_until_end(program, args, search_path, [on_exit = std::move(on_exit)](int) {
        if (on_exit) on_exit();
    });
}

std::expected<pid_t, std::string> start_detached_until_end(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args, bool search_path,
                                                           std::function<void(int status)> on_end) {
    auto pid = spawn_child(program, args, search_path, /*own_session=*/true);
    if (!pid) return std::unexpected(os_error(pid.error()));
    reap_in_background(*pid, std::move(on_end));
    return *pid;
}

std::expected<int, int> run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto pid = spawn_child(program, args, /*search_path=*/false, /*own_session=*/false);
    if (!pid) return std::unexpected(pid.error());
    int status = 0;
    while (::waitpid(*pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return end_status(status);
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
