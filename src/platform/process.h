// Starting a program that outlives the call (the game): no shell, its own session, the
// launcher's environment, working folder and standard streams; reaped when it ends.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace veltaris::platform {

// Starts `program` with `args` (after argv[0], which is the program itself) and returns
// its process id as soon as it runs; a failure to start it (including the failure of the
// exec itself) gives the operating system's error description. With `search_path` a
// program name without a slash is looked up through PATH. The child gets default signal
// dispositions and an empty signal mask, and none of the launcher's other open files. A
// background thread collects its exit status, so it never lingers as a zombie, and then
// calls `on_exit` (on that thread) when one is given.
std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, bool search_path = false,
                                                 std::function<void()> on_exit = {});

// The same, and `on_exit_status` hears the child's wait status (as waitpid gives it) when it
// ends, on the reaping thread.
std::expected<pid_t, std::string> start_detached(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, bool search_path,
                                                 std::function<void(int wait_status)> on_exit_status);

// Replaces the calling process with `argv` (argv[0] is the program's path), keeping its
// process id and standard streams; every other open file is closed on the way. Returns
// only when the exec failed, with the operating system's description.
std::string replace_process(const std::vector<std::string>& argv);

}  // namespace veltaris::platform
