// Linux (and other POSIX systems without the macOS tools): libarchive unpacks the game
// package, there is no quarantine marking, the game's executable is started directly, and
// a portable folder is the launcher's install unit.
#include "platform/system.h"

#include "platform/files.h"
#include "platform/process.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace veltaris::platform {
namespace fs = std::filesystem;

std::string os_target() { return "linux"; }

std::string cpu_arch() {
#if defined(__aarch64__)
    return "aarch64";
#elif defined(__x86_64__)
    return "x86_64";
#else
    return "unknown";
#endif
}

fs::path running_executable() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Once the running file has been replaced the kernel reports its old path so marked.
    std::string text = p.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
}

std::vector<std::string> running_arguments() {
    std::vector<std::string> args;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        if (!first) args.emplace_back(all.substr(start, end - start));
        first = false;
        start = end + 1;
    }
    return args;
}

fs::path install_unit_of(const fs::path& executable) { return executable.parent_path(); }

std::optional<std::string> self_update_refusal(const fs::path& unit) {
    std::error_code ec;
    if (!fs::is_regular_file(unit / kPortableMarker, ec))
        return "The launcher cannot update itself: " + path_text(unit) + " is not a portable install.";
    return std::nullopt;
}

std::expected<void, std::string> prepare_launcher_staging(const fs::path& staging) {
    // Keep the new folder updatable even if the package left the marker out.
    const fs::path marker = staging / kPortableMarker;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    ::close(fd);
    return {};
}

mode_t process_umask() {
    // Reading it through umask() would change it for a moment for every thread.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

int exchange_paths(const fs::path& a, const fs::path& b) {
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
    return errno;
}

std::expected<void, std::string> sync_tree(const fs::path& root) {
    // One syncfs of the file system that holds the tree: measured cheaper than a file-by-file
    // fsync for a game-sized tree (bench/install.cpp), and it reports write-back errors.
    return on_folder(root, ::syncfs);
}

void start_writeback(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

std::expected<void, UnpackError> unpack_game_package(const fs::path& package, const fs::path& staging,
                                                     const UnpackLimits& limits) {
    return unpack_archive(package, staging, ArchiveFormat::zip, limits);
}

void clear_quarantine(const fs::path&) {
    // No download quarantine marking exists here.
}

std::expected<pid_t, std::string> start_game(const fs::path&, const fs::path& executable,
                                             const std::vector<std::string>& args, std::function<void()> on_exit) {
    // No "open" tool here: the located executable is the game itself, and its arguments are
    // bytes like the paths in them, passed on as they are.
    return start_detached(executable, args, /*search_path=*/false, std::move(on_exit));
}

}  // namespace veltaris::platform
