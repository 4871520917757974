// One folder for everything, in Application Support.
#include "platform/paths.h"

namespace veltaris::platform {

std::expected<std::filesystem::path, std::string> config_dir(const std::string& identifier) {
    auto home = home_dir();
    if (!home) return home;
    // Only the path is put together here; nothing is created or checked on disk.
    return *home / "Library" / "Application Support" / identifier;
}

std::expected<std::filesystem::path, std::string> data_dir(const std::string& identifier) {
    return config_dir(identifier);
}

// Shares the settings folder, so names used for runtime files must not clash with those of
// settings or data.
std::expected<std::filesystem::path, std::string> runtime_dir(const std::string& identifier) {
    return config_dir(identifier);
}

}  // namespace veltaris::platform
