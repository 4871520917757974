/*
 * Finds the user's home directory, asking the environment first and the account database second.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace veltaris::platform {

std::expected<std::filesystem::path, std::string> home_dir() {
    // An empty HOME is skipped like a missing one.
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir);
    return std::unexpected(std::string("could not determine the home directory"));
}

}  // namespace veltaris::platform
