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

// Limits of package and content downloads: a connection that cannot be made, or a
// transfer that stalls, ends the download instead of leaving it hanging.
http::Limits download_limits();

// Streams `url` into the part file beside `destination` (the destination with its
// extension replaced by "part"), hashing on the way and sending `phase` progress every
// time more than 2,000,000 bytes arrived, plus once at the end; checks the size (when
// non-zero) and the digest (when given), then moves the file into place. A body that
// grows beyond a non-zero expected size is cut off as an interrupted download.
awaitable<std::expected<void, std::string>> download_verified(http::Client& client, App& app, const std::string& url,
                                                              const std::filesystem::path& destination,
                                                              std::uint64_t expected_size,
                                                              std::optional<std::string> expected_digest,
                                                              std::string phase, SimulatorId simulator,
                                                              http::Limits limits = download_limits());

// SHA-256 of a whole file (streamed), 64 lowercase hex characters; nothing if unreadable.
std::optional<std::string> hash_file(const std::filesystem::path& path);

// Moves a finished file onto `destination`. An existing destination is first renamed to
// its backup name (extension + ".previous", or "file.previous" without a usable
// extension) and restored if the move fails; the backup is removed on success.
std::expected<void, std::string> replace_file(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

}  // namespace veltaris
