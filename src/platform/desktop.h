// The pilot's desktop: showing a file or folder in its default application.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris::platform {

// Hands an absolute path to the desktop's opener ("/usr/bin/open" on macOS,
// "/usr/bin/xdg-open" elsewhere) without waiting for it. A relative path is refused.
std::expected<void, std::string> open_path(const std::filesystem::path& path);

}  // namespace veltaris::platform
