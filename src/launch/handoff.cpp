// The pilot handoff file: a small tagged JSON file, one per launch, whose path the game
// receives on its command line.
#include "launch/launch.h"
#include "platform/durable.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace veltaris {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCannotPrepare = "Cannot prepare the pilot handoff.";
constexpr const char* kCannotSave = "Cannot save the pilot handoff.";
constexpr std::string_view kContent = R"({"schema":"veltaris-launch-v1"})";

std::string decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v != 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t w = ::write(fd, data.data(), data.size());
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
    }
    return true;
}

// Deletes handoff files of earlier launches that are older than a day: the game has long
// read them, and a folder that only grows would otherwise keep every launch forever. Only
// regular files with the handoff file's name are touched (never a link or a folder, never
// the file just written); a file that cannot be removed stays for the next launch.
void sweep_old_handoffs(const fs::path& folder, const fs::path& keep, std::chrono::system_clock::time_point now) {
    constexpr std::string_view kPrefix = "veltaris-launch-";
    constexpr std::string_view kSuffix = ".json";
    const auto cutoff = now - std::chrono::hours(24);
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        std::string name = path.filename().string();
        if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix) || path == keep) continue;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
        if (modified < cutoff) ::unlink(path.c_str());
    }
}

}  // namespace

std::expected<fs::path, std::string> write_pilot_handoff(const fs::path& user_data) {
    return write_pilot_handoff(user_data, std::chrono::system_clock::now());
}

std::expected<fs::path, std::string> write_pilot_handoff(const fs::path& user_data,
                                                         std::chrono::system_clock::time_point now) {
    fs::path folder = user_data / "handoffs";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return std::unexpected(std::string(kCannotPrepare));

    auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
    if (since_epoch.count() < 0) return std::unexpected(std::string("The system clock is set before 1970."));
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    auto subsecond = since_epoch - seconds;
    unsigned __int128 nanos = static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u +
                              static_cast<unsigned __int128>(subsecond.count());

    fs::path file = folder / ("veltaris-launch-" + std::to_string(static_cast<std::uint32_t>(::getpid())) + "-" +
                              decimal(nanos) + ".json");

    // Never open, truncate or follow an existing entry of that name.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string(kCannotSave));
    // The umask must not change the mode, in either direction.
    bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, kContent) && platform::sync_data(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        ::unlink(file.c_str());
        return std::unexpected(std::string(kCannotSave));
    }
    sweep_old_handoffs(folder, file, now);
    return file;
}

}  // namespace veltaris
