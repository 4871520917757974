// What differs between the platforms the launcher runs on, one file per platform
// (system_macos.cpp, system_linux.cpp, chosen in CMake): unpacking the game package,
// the download quarantine, starting the game, the launcher's own install unit, the
// folder exchange and flushing a folder tree to disk.
#pragma once

#include "platform/archive.h"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltaris::platform {

// The file that marks a folder as a portable launcher install (Linux), which the updater
// may replace as a whole. A folder without it (a build tree, /usr/bin) is never replaced.
inline constexpr const char* kPortableMarker = ".veltaris-portable";

// "darwin" or "linux", and "aarch64" or "x86_64": what the launcher update feed names.
std::string os_target();
std::string cpu_arch();

// The running executable (absolute) and the arguments it was started with (without argv[0]).
std::filesystem::path running_executable();
std::vector<std::string> running_arguments();

// The install unit that holds `executable`: the enclosing .app bundle on macOS, the
// executable's folder elsewhere.
std::filesystem::path install_unit_of(const std::filesystem::path& executable);
// Why the launcher cannot replace this install unit with an update, or nothing when it can.
std::optional<std::string> self_update_refusal(const std::filesystem::path& unit);
// Makes an unpacked launcher update fit to update itself again once it is in place.
std::expected<void, std::string> prepare_launcher_staging(const std::filesystem::path& staging);

// The process's file-creation mask, read without changing it for other threads.
mode_t process_umask();

// Exchanges two existing paths in one step. Gives 0, or the errno of the failure
// (EINVAL, ENOSYS or ENOTSUP when the file system cannot exchange).
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Puts everything written below `root` on disk: the cheapest sound way on this platform.
std::expected<void, std::string> sync_tree(const std::filesystem::path& root);

// Asks the system to start writing a freshly written file to disk now, without waiting, so
// that a later sync_tree finds little left to do. Only a head start: durability still
// comes from sync_tree. Nothing happens where the platform has no such request.
void start_writeback(const std::filesystem::path& file);
// The same for `length` bytes of an open file from `offset` on, written just now.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Unpacks the game's zip package into the empty staging folder under the one extraction
// policy (archive.h).
std::expected<void, UnpackError> unpack_game_package(const std::filesystem::path& package,
                                                     const std::filesystem::path& staging, const UnpackLimits& limits);
// Clears the download quarantine marking below `folder` (where the platform has one).
void clear_quarantine(const std::filesystem::path& folder);

// Starts the installed game as a new instance with `args` on its own command line and
// returns as soon as it runs; `on_exit` is called (on another thread) when the game has
// ended. `bundle` is its application bundle, `executable` the file inside it. The game gets
// the arguments' bytes unchanged; where the platform cannot pass them so, nothing starts
// and the reason is given.
std::expected<pid_t, std::string> start_game(const std::filesystem::path& bundle, const std::filesystem::path& executable,
                                             const std::vector<std::string>& args, std::function<void()> on_exit);

}  // namespace veltaris::platform
