#include "platform/desktop.h"

#include "platform/desktop_tools.h"
#include "platform/process.h"

#include <chrono>
#include <future>
#include <memory>
#include <sys/wait.h>

namespace veltaris::platform {

namespace {

// How long the opener may take to say that it failed.
constexpr std::chrono::milliseconds kOpenerVerdict{3000};

}  // namespace

std::expected<void, std::string> open_path(const std::filesystem::path& path, const std::filesystem::path& opener,
                                           std::chrono::milliseconds verdict) {
    if (!path.is_absolute()) return std::unexpected("not an absolute path: " + path.string());
    auto ended = std::make_shared<std::promise<int>>();
    auto status = ended->get_future();
    auto started = start_detached(opener, {path.string()}, false, [ended](int wait_status) { ended->set_value(wait_status); });
    if (!started) return std::unexpected(started.error());
    if (status.wait_for(verdict) != std::future_status::ready) return {};
    const int s = status.get();
    if (WIFEXITED(s) && WEXITSTATUS(s) == 0) return {};
    if (WIFEXITED(s))
        return std::unexpected("no program on this computer opened it (" + opener.string() + " ended with status " +
                               std::to_string(WEXITSTATUS(s)) + ")");
    return std::unexpected("no program on this computer opened it (" + opener.string() + " ended by signal " +
                           std::to_string(WTERMSIG(s)) + ")");
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
    return open_path(path, kDesktopOpener, kOpenerVerdict);
}

}  // namespace veltaris::platform
