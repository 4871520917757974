// The XDG base directories.
#include "platform/paths.h"

#include <cstdlib>

namespace veltaris::platform {
namespace {

// An XDG variable counts only when it holds an absolute path.
std::expected<std::filesystem::path, std::string> xdg_base(const char* var, const char* fallback) {
    // An empty or relative value is passed over, and the fallback below the home directory
    // applies.
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    // Home is looked up only now, so an absolute variable works even where no home can be
    // determined.
    auto home = home_dir();
    if (!home) return home;
    return *home / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_dir(const std::string& identifier) {
    auto base = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!base) return base;
    return *base / identifier;
}

std::expected<std::filesystem::path, std::string> data_dir(const std::string& identifier) {
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    return *base / identifier;
}

std::expected<std::filesystem::path, std::string> runtime_dir(const std::string& identifier) {
    // With /run/user/1000 and the identifier app this gives /run/user/1000/app; otherwise
    // config_dir decides, including its failure when no home is found.
    if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return std::filesystem::path(v) / identifier;
    return config_dir(identifier);
}

}  // namespace veltaris::platform
