// The install and update transaction: fetch the manifest, download and verify the game
// package, unpack it into a staging folder, swap it in with rollback, bring the content
// folder in line, and record the installed versions. A kill at any instant leaves a
// playable game, old or new, and a recorded version no newer than it.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris {

// The command: gives the installed release's version, or a sentence.
awaitable<std::expected<std::string, std::string>> install_update(App& app, SimulatorId simulator);

// Unpacks the package into "game.next", checks it, puts it on disk and swaps it in as
// "game" (install_engine.h). The package is deleted once it is unpacked into a usable
// game, and when it cannot be unpacked.
std::expected<void, std::string> install_shell(const std::filesystem::path& payload_root, SimulatorId simulator,
                                               const std::filesystem::path& package_file);

// At start, before the first command is answered: puts each simulator's payload root back
// in order after an installation that was cut short (install_engine.h, `recover`).
void recover_interrupted_installs(const App& app);

}  // namespace veltaris
