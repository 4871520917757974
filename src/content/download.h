// Verified download: stream a file into a part file beside its destination, hash it on
// the way, report progress as "install-progress", check size and digest, then put it in
// place. The destination holds either its old content or the complete verified file.
#pragma once

#include "app/app.h"
#include "platform/http.h"
#include "settings/simulator.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace veltaris {

struct Progress {
    SimulatorId simulator;
    std::string phase;  // "download", "content", "install", "done"
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
};
Json progress_json(const Progress& p);

void emit(const App& app, SimulatorId simulator, const std::string& phase, std::uint64_t downloaded,
          std::uint64_t total);

awaitable<std::expected<void, std::string>> download_verified(http::Client& client, App& app, const std::string& url,
                                                              const std::filesystem::path& destination,
                                                              std::uint64_t expected_size,
                                                              std::optional<std::string> expected_digest,
                                                              std::string phase, SimulatorId simulator);

// SHA-256 of a whole file (streamed), 64 lowercase hex characters; nothing if unreadable.
std::optional<std::string> hash_file(const std::filesystem::path& path);

std::expected<void, std::string> replace_file(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

}  // namespace veltaris
