#include "platform/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace veltaris::platform {
namespace {

std::expected<std::filesystem::path, std::string> home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::unexpected(std::string("could not determine the home directory"));
}

// An XDG variable counts only when it holds an absolute path.
std::expected<std::filesystem::path, std::string> xdg_base(const char* var, const char* fallback) {
    if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
    auto home = home_dir();
    if (!home) return home;
    return *home / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_dir(const std::string& identifier) {
#ifdef __APPLE__
    auto home = home_dir();
    if (!home) return home;
    return *home / "Library" / "Application Support" / identifier;
#else
    auto base = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!base) return base;
    return *base / identifier;
#endif
}

std::expected<std::filesystem::path, std::string> data_dir(const std::string& identifier) {
#ifdef __APPLE__
    return config_dir(identifier);
#else
    auto base = xdg_base("XDG_DATA_HOME", ".local/share");
    if (!base) return base;
    return *base / identifier;
#endif
}

}  // namespace veltaris::platform
