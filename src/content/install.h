// The install and update transaction: fetch the manifest, download and verify the game
// package, unpack it into a staging folder, swap it in with rollback, bring the content
// folder in line, and record the installed versions. A kill at any instant leaves a
// playable game, old or new, and a recorded version no newer than it.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace veltaris {

// The command: gives the installed release's version, or a sentence.
awaitable<std::expected<std::string, std::string>> install_update(App& app, SimulatorId simulator);

// How the installation steers install_shell while it runs.
struct ShellHooks {
    // Asked while the package unpacks; true stops it with "Installation cancelled.".
    std::function<bool()> cancelled;
    // Called once the unpacked game is checked, before it is put on disk and swapped in;
    // false stops the installation there with "Installation cancelled.". From a true answer
    // on, nothing stops the swap.
    std::function<bool()> begin_swap;
};

// Unpacks the package into "game.next", checks it, puts it on disk and swaps it in as
// "game" (install_engine.h). The package is deleted once it is unpacked into a usable
// game, and when it cannot be unpacked; a cancelled run keeps it and removes "game.next".
std::expected<void, std::string> install_shell(const std::filesystem::path& payload_root, SimulatorId simulator,
                                               const std::filesystem::path& package_file, const ShellHooks& hooks = {});

// At start, before the first command is answered: puts each simulator's payload root back
// in order after an installation that was cut short (install_engine.h, `recover`).
void recover_interrupted_installs(const App& app);

}  // namespace veltaris
