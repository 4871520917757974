// The pilot's desktop: showing a file or folder in its default application.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace veltaris::platform {

// Hands an absolute path to the desktop's opener ("/usr/bin/open" on macOS,
// "/usr/bin/xdg-open" elsewhere). A relative path is refused. The opener hands the path on
// and ends at once; when it ends within a moment with a failure status (xdg-open's 3: no
// program on this desktop opens folders) that is the answer, a sentence naming the status.
// An opener still running after that moment counts as working.
std::expected<void, std::string> open_path(const std::filesystem::path& path);

// The same with another opener program and another moment to wait for its verdict (tests).
std::expected<void, std::string> open_path(const std::filesystem::path& path, const std::filesystem::path& opener,
                                           std::chrono::milliseconds verdict);

}  // namespace veltaris::platform
