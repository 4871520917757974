// Where each simulator's files live (its payload root), what lives inside it, finding the
// game's bundle and executable, the user data folder of `next`, and moving the payload
// root to a folder the pilot chooses.
#pragma once

#include "app/app.h"
#include "content/lifecycle.h"
#include "settings/config.h"
#include "settings/simulator.h"

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris {

// Refusals of a chosen folder, shared by the change of install location and the move.
inline constexpr const char* kNotAbsolute = "Choose an absolute install location.";
inline constexpr const char* kOverlap = "Choose a folder outside the other simulator's files and saved progress.";

PathResult payload_root_path(const App& app, SimulatorId s);
PathResult payload_root(const App& app, SimulatorId s);  // created if missing
PathResult content_dir(const App& app, SimulatorId s);   // created if missing
PathResult game_path(const App& app, SimulatorId s);     // nothing created
bool game_installed(const App& app, SimulatorId s);

struct InstallationInfo {
    std::optional<std::string> installed_version;
    bool game_installed = false;
    std::string install_path;
    // The package bytes an interrupted installation kept (lifecycle.h), if any.
    std::optional<KeptDownload> kept_download;
};
InstallationInfo installation_info(const App& app, const Config& config, SimulatorId s);
Json installation_info_json(const InstallationInfo& info);  // members in report order

PathResult comparable_path(const std::filesystem::path& p);
PathResult locate_executable(const std::filesystem::path& game_folder, SimulatorId s);
PathResult next_user_data(const App& app);

// The payload root for a folder the pilot chose: the folder, then "Veltaris Next" (or
// "Veltaris Simulator" for `classic`).
std::filesystem::path chosen_root(const std::filesystem::path& parent, SimulatorId s);
// True when `inner` equals `outer` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// Refuses a new payload root that overlaps the other simulator's files or the saved
// progress (the pilot's sentence), or whose path cannot be made comparable.
std::expected<void, std::string> check_new_root(const App& app, const std::filesystem::path& new_root, SimulatorId s);
// The write probe of a new payload root: a file created and deleted there, never through a link.
std::expected<void, std::string> probe_writable(const std::filesystem::path& new_root);

// The sync command: gives the new payload root as text, or a sentence.
std::expected<std::string, std::string> set_install_location(App& app, const std::string& parent, SimulatorId s);

}  // namespace veltaris
