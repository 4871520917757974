// The install and update transaction: fetch the manifest, download and verify the game
// package, unpack it into a staging folder, swap it in with rollback, bring the content
// folder in line, and record the installed versions. A kill at any instant leaves a
// playable game, old or new, and a recorded version no newer than it.
#pragma once

#include "app/app.h"
#include "platform/archive.h"
#include "platform/volume.h"
#include "settings/simulator.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltaris {

// Content files are downloaded into the payload root under this prefix and their own name
// (with their part file and resume record beside them), then renamed into "content".
inline constexpr const char* kContentIncomingPrefix = ".content-";

// The command: gives the installed release's version, or a sentence. With `repair` the
// package is downloaded and unpacked again even when the installed game is of the
// release's shell version ("Repair" after a check found damaged or missing files).
awaitable<std::expected<std::string, std::string>> install_update(App& app, SimulatorId simulator,
                                                                  bool repair = false);

struct Manifest;

// "Not enough free space on <volume>: the installation needs <X>, <Y> is free."
std::string room_sentence(const platform::VolumeSpace& space, std::uint64_t needed);

// The room an installation of `manifest` into `payload_root` needs before its download,
// as install_update checks it: the content files not yet in place and, unless the game
// there is already of the release's shell version (`game_current`), the package still to
// come (less an earlier attempt's part file, or nothing when a verified package is kept)
// and the game it unpacks to, counted as large as the package until the package's own
// entries are known. An empty `payload_root` stands for one with nothing on disk yet.
std::uint64_t room_needed(const Manifest& manifest, const std::filesystem::path& payload_root, bool game_current,
                          bool package_kept);
// The same figure for the page, from the settings and the disk as they are now.
std::uint64_t room_needed(const App& app, const Manifest& manifest, SimulatorId simulator);

// What installing the offered release would download: {"download": bytes, "total": the
// package's size}; less than the package when the kept package of the installed release
// lets it update by changed entries (the new package's directory is read through Range
// requests to tell). Null when the game is up to date or no release is offered.
awaitable<std::expected<Json, std::string>> update_download_size(App& app, SimulatorId simulator);

// How the installation steers install_shell while it runs.
struct ShellHooks {
    // Asked while the package unpacks; true stops it with "Installation cancelled.".
    std::function<bool()> cancelled;
    // Called once the unpacked game is checked, recorded and put on disk, just before it is
    // swapped in; false stops the installation there with "Installation cancelled.". From a
    // true answer on, nothing stops the swap.
    std::function<bool()> begin_swap;
    // When set, the unpacked files are hashed on the way and handed here with the staging
    // folder once the new game is unpacked and checked, to write the record of installed
    // files into it: the record is then put on disk and swapped in with the game. A
    // failure stops the installation with its sentence, the old game left in place.
    std::function<std::expected<void, std::string>(const std::filesystem::path& staging,
                                                   const std::vector<platform::UnpackedFile>&)>
        record_files;
    // Asked when the unpacking ran out of room: the pilot's sentence naming the room the
    // installation needs, or nothing to give the write's own description.
    std::function<std::optional<std::string>()> no_room;
    // When set, called once the unpacked game is checked and recorded, in place of deleting
    // the package: the package may then be kept (kept_package.h) or deleted by the caller.
    // The swap follows.
    std::function<void(const std::filesystem::path& package)> done_with_package;
    // When set, the replaced game is not deleted by the swap but set aside, and its new
    // path stored here (empty when it was deleted at once, or there was none), for the
    // caller to delete once it has answered (`swap_in`).
    std::filesystem::path* set_aside = nullptr;
};

// Unpacks the package into "game.next", checks it, puts it on disk and swaps it in as
// "game" (install_engine.h). The caller holds the payload root's TransactionLock. The
// package is deleted (or handed to `done_with_package`) once it is unpacked into a usable
// game, and deleted when it is not a usable
// archive; a cancelled run, or one that could not write the unpacked files (a full disk),
// keeps it for the next attempt and removes "game.next".
std::expected<void, std::string> install_shell(const std::filesystem::path& payload_root, SimulatorId simulator,
                                               const std::filesystem::path& package_file, const ShellHooks& hooks = {});

// At start, before the first command is answered: puts each simulator's payload root back
// in order after an installation that was cut short (install_engine.h, `recover`), removes
// the temporary files a killed writer left there, and brings the settings' installed
// versions in line with the game on disk (its record names the release it is).
void recover_interrupted_installs(App& app);

}  // namespace veltaris
