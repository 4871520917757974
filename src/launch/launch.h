// Starting the installed game with its user data folder and a fresh handoff file.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltaris {

// Sent when a game the launcher started begins and when it ends: {"simulator","running"}.
inline constexpr const char* kGameStateEvent = "game-state";
Json game_state_payload(SimulatorId simulator, bool running);

// The game's own arguments for `next`: "-UserDir=" and the folder's path, its bytes
// unchanged (a name that is not UTF-8 stays the name the game must open).
std::vector<std::string> launch_arguments(const std::filesystem::path& user_data);

// The words of the pilot's launch options for the simulator (none when unset), or the
// splitting's sentence.
std::expected<std::vector<std::string>, std::string> pilot_arguments(const App& app, SimulatorId simulator);

// The launch command: session check, then (holding the installation-activity flag) game
// lookup, user data folder, handoff file and start, without waiting for the game.
// When the sign-in service is out of reach and the active account is remembered with a
// stored session, the game starts anyway and `*flew_offline` (when given) is set.
awaitable<std::expected<void, std::string>> launch_game(App& app, SimulatorId simulator,
                                                        bool* flew_offline = nullptr);

// Writes "handoffs/veltaris-launch-<pid>-<ns>.json" (0600, exclusive, synced) into the
// user data folder; gives its path or a sentence. `now` replaces the system clock.
std::expected<std::filesystem::path, std::string> write_pilot_handoff(const std::filesystem::path& user_data);
std::expected<std::filesystem::path, std::string> write_pilot_handoff(const std::filesystem::path& user_data,
                                                                      std::chrono::system_clock::time_point now);

// The first of the executable's path and its parents whose last component ends in ".app".
std::optional<std::filesystem::path> enclosing_bundle(const std::filesystem::path& executable);

}  // namespace veltaris
