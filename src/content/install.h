// The install and update transaction: fetch the manifest, download and verify the game
// package, unpack it into a staging folder, swap it in with rollback, bring the content
// folder in line, and record the installed versions.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris {

// The command: gives the installed release's version, or a sentence.
awaitable<std::expected<std::string, std::string>> install_update(App& app, SimulatorId simulator);

std::expected<void, std::string> install_shell(const std::filesystem::path& payload_root, SimulatorId simulator,
                                               const std::filesystem::path& package_file);

}  // namespace veltaris
