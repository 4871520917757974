// A fake installed game for launch tests: "VeltarisNext.app/Contents/MacOS/VeltarisNext"
// as a small shell script that records how it was started into the file named by
// kFakeGameRecordEnv, then exits.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace veltaris {

// Environment variable naming the file the fake game writes its record to.
inline constexpr const char* kFakeGameRecordEnv = "VELTARIS_FAKE_GAME_RECORD";
// Environment variable the fake game copies into its record (proves the environment is inherited).
inline constexpr const char* kFakeGameMarkerEnv = "VELTARIS_FAKE_GAME_MARKER";

// The script body: records the arguments, pid, session id, signal state, open files,
// working folder, marker variable and the handoff file's content.
std::string fake_game_script();

// Creates <game_folder>/<bundle>/Contents/MacOS/<name> holding `script` with `mode`; gives its path.
std::filesystem::path install_fake_game(const std::filesystem::path& game_folder,
                                        const std::string& script = fake_game_script(), unsigned mode = 0755,
                                        const std::string& bundle = "VeltarisNext.app",
                                        const std::string& name = "VeltarisNext");

// What one run of the fake game recorded.
struct FakeGameRun {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;  // pid, sid, cwd, sigblk, sigign, fds, marker, handoff
    std::string value(const std::string& key) const {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
};

// Waits until the record file is complete (the script renames it into place) and parses it.
std::optional<FakeGameRun> wait_for_fake_game(const std::filesystem::path& record,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Process ids of this process's children that have ended but were not reaped.
std::vector<int> zombie_children();

}  // namespace veltaris
