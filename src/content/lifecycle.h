// The installed game's life after its install: the download an interrupted installation
// kept (reported, discarded), uninstalling, moving the game to another folder, and the
// recovery at start that finishes an uninstall or a move a kill cut short. Each takes the
// installation-activity flag and the payload root's TransactionLock, as installs do.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace veltaris {

// The folder an uninstall renames the game to before deleting it: once it has that name
// the game is gone, and recovery at start deletes whatever of it is left.
inline constexpr const char* kRemovingFolder = "game.removing";
// The copies a move across volumes writes at the new location before they take their names.
inline constexpr const char* kMovingGame = "game.moving";
inline constexpr const char* kMovingContent = "content.moving";

inline constexpr const char* kMoveCancelled = "Move cancelled.";

// The bytes of a game package an interrupted installation left in the payload root, to be
// taken up by the next attempt: `bytes` of `total`. Nothing when none is kept. `sha256` is
// the digest of the package the bytes were started for, as the part file's record names it
// (none for a complete "download.zip", which carries no record): the page compares it with
// the release on offer to tell whether Resume can take the bytes up.
struct KeptDownload {
    std::uint64_t bytes = 0;
    std::uint64_t total = 0;
    std::optional<std::string> sha256;
};
std::optional<KeptDownload> kept_download(const std::filesystem::path& payload_root);

// Deletes the kept package bytes ("download.part", its record, a verified "download.zip").
awaitable<std::expected<void, std::string>> discard_download(App& app, SimulatorId simulator);

// The bytes of the kept packages of both simulators' installed releases (kept_package.h).
std::uint64_t kept_packages_size(const App& app);

// Turns keeping the last download on or off; off deletes the kept packages at once (a
// payload root another installation is working in drops its own at the end).
awaitable<std::expected<void, std::string>> set_keep_download(App& app, bool keep);

// Removes the installed game, its content files and its kept download; the settings go
// back to not installed (the install location stays). The pilot's user data folder is
// never touched. Crash-safe: the game is first renamed aside in one step, so a kill
// leaves it whole or gone, and recovery at start deletes what is left.
awaitable<std::expected<void, std::string>> uninstall_game(App& app, SimulatorId simulator);

// Moves the installed game to `parent` (followed by "Veltaris Next"): one rename on the
// same volume, otherwise a copy with "move" progress events that the pilot may cancel
// (cancel_install), keeping modes, times and extended attributes, read back and compared
// with the files it was copied from (a damaged file moves as it is, for Verify to name),
// then switched to in the settings, the old copy deleted. The kept package moves along.
// Nothing is created at the new location before the room on its volume is known. Gives the
// new payload root as text. A journal in the
// local data folder lets recovery at start finish or undo a move cut short, so that
// exactly one complete game remains, where the settings say.
awaitable<std::expected<std::string, std::string>> move_game(App& app, const std::string& parent,
                                                             SimulatorId simulator);

// At start, before the per-root recovery: finishes or undoes a move a kill cut short.
void recover_interrupted_moves(App& app);
// At start, under the payload root's lock: finishes an uninstall a kill cut short.
void finish_interrupted_uninstall(App& app, const std::filesystem::path& payload_root, SimulatorId simulator);

}  // namespace veltaris
