// Starting the installed game with its user data folder and a fresh handoff file.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace veltaris {

std::vector<std::string> launch_arguments(const std::filesystem::path& user_data);
awaitable<std::expected<void, std::string>> launch_game(App& app, SimulatorId simulator);

// Writes "handoffs/veltaris-launch-<pid>-<ns>.json" (0600, exclusive, synced) into the
// user data folder; gives its path or a sentence.
std::expected<std::filesystem::path, std::string> write_pilot_handoff(const std::filesystem::path& user_data);

}  // namespace veltaris
