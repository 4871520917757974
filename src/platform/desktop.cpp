/*
 * Starts the desktop's opener on an absolute path and reports only whether the start worked.
 */
#include "platform/desktop.h"

#include "platform/desktop_tools.h"
#include "platform/process.h"

namespace veltaris::platform {

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
    // An absolute path begins with "/", so none reads as an option.
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    auto started = start_detached(kDesktopOpener, {path.string()});
    if (!started) return std::unexpected(started.error());
    return {};
}

}  // namespace veltaris::platform
