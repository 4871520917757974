/*
 * Runs the desktop's opener on a path and turns its end within a limited wait into success or a
 * sentence saying why it failed. The end arrives through a promise kept by the callback, while the
 * caller waits on the matching future.
 */
#include "platform/desktop.h"

#include "platform/desktop_tools.h"
#include "platform/process.h"

#include <chrono>
#include <future>
#include <memory>

namespace veltaris::platform {

namespace {

// How long the opener may take to say that it failed.
constexpr std::chrono::milliseconds kOpenerVerdict{3000};

}  // namespace

std::expected<void, std::string> open_path(const std::filesystem::path& path, const std::filesystem::path& opener,
                                           std::chrono::milliseconds verdict) {
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    // Shared with the callback because the opener may end after the wait has run out and this
    // function has returned; the promise must still exist then.
    auto ended = std::make_shared<std::promise<int>>();
    auto status = ended->get_future();
    auto started = start_detached_until_end(opener, {path.string()}, false, [ended](int end) { ended->set_value(end); });
    if (!started) return std::unexpected(started.error());
    if (status.wait_for(verdict) != std::future_status::ready) return {};
    const int end = status.get();  // the exit status, or 128 + the signal
    if (end == 0) return {};
    // 3 is reported as status 3, 139 as signal 11.
    if (end < 128)
        return std::unexpected("no program on this computer opened it (" + opener.string() + " ended with status " +
                               std::to_string(end) + ")");
    return std::unexpected("no program on this computer opened it (" + opener.string() + " ended by signal " +
                           std::to_string(end - 128) + ")");
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
    return open_path(path, kDesktopOpener, kOpenerVerdict);
}

}  // namespace veltaris::platform
