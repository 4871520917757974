// Where each simulator's files live (its payload root), what lives inside it, finding the
// game's bundle and executable, the user data folder of `next`, and moving the payload
// root to a folder the pilot chooses.
#pragma once

#include "app/app.h"
#include "settings/config.h"
#include "settings/simulator.h"

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris {

PathResult payload_root_path(const App& app, SimulatorId s);
PathResult payload_root(const App& app, SimulatorId s);  // created if missing
PathResult content_dir(const App& app, SimulatorId s);   // created if missing
PathResult game_path(const App& app, SimulatorId s);     // nothing created
bool game_installed(const App& app, SimulatorId s);

struct InstallationInfo {
    std::optional<std::string> installed_version;
    bool game_installed = false;
    std::string install_path;
};
InstallationInfo installation_info(const App& app, const Config& config, SimulatorId s);
Json installation_info_json(const InstallationInfo& info);  // members in report order

PathResult comparable_path(const std::filesystem::path& p);
PathResult locate_executable(const std::filesystem::path& game_folder, SimulatorId s);
PathResult next_user_data(const App& app);

// The sync command: gives the new payload root as text, or a sentence.
std::expected<std::string, std::string> set_install_location(App& app, const std::string& parent, SimulatorId s);

}  // namespace veltaris
