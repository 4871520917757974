#include "platform/files.h"

#include "platform/durable.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace veltaris::platform {

namespace {

// strerror_r comes in two shapes: GNU returns the text (possibly a static string instead
// of filling buf), XSI (macOS) fills buf and returns a status.
[[maybe_unused]] const char* strerror_text(const char* gnu_result, const char*) { return gnu_result; }
[[maybe_unused]] const char* strerror_text(int xsi_result, const char* buf) {
    return xsi_result == 0 ? buf : "Unknown error";
}

}  // namespace

std::string os_error(int err) {
    char buf[256] = {};
    const char* text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string os_error(const std::error_code& ec) {
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error(ec.value());
    return ec.message();
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t i = 0, n = s.size();
    static const char kReplacement[] = "\xEF\xBF\xBD";
    while (i < n) {
        unsigned char c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) { out.push_back(static_cast<char>(c)); ++i; continue; }
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else { out += kReplacement; ++i; continue; }
        size_t j = 1;
        for (; j < len && i + j < n && (p[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (p[i + j] & 0x3F);
        bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (j < len || overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out += kReplacement;
            i += (j == 0 ? 1 : j);
            continue;
        }
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

std::string path_text(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                                   unsigned mode, const char* kill_point) {
    auto dir = target.parent_path();
    std::random_device rd;
    auto tmp = dir / ("." + target.filename().native() + ".tmp-" + std::to_string(getpid()) + "-" +
                      std::to_string(rd()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (auto written = write_all(fd, data); !written) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return written;
    }
    if (sync_data(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    if (kill_point) test_kill_point(kill_point);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    (void)sync_folder(dir.empty() ? std::filesystem::path(".") : dir);
    return {};
}

void test_kill_point([[maybe_unused]] const char* name) {
#if VELTARIS_TEST_HOOKS
    const char* at = std::getenv("VELTARIS_TEST_KILL_AT");
    if (at && std::strcmp(at, name) == 0) ::kill(::getpid(), SIGKILL);
#endif
}

std::expected<void, std::string> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

bool write_all_at(int fd, std::string_view data, std::uint64_t offset) {
    while (!data.empty()) {
        ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

int read_exactly_at(int fd, char* buffer, std::size_t n, std::uint64_t offset) {
    while (n > 0) {
        ssize_t got = ::pread(fd, buffer, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return -1;
        buffer += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

std::expected<void, std::string> on_folder(const std::filesystem::path& folder, int (*op)(int fd)) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    int rc = op(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_error(err));
    return {};
}

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) { return on_folder(folder, ::fsync); }

std::expected<void, std::string> sync_each_entry(const std::filesystem::path& root) {
    auto sync_one = [](const std::filesystem::path& p) -> int {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno;
        int rc = ::fsync(fd);
        int err = errno;
        ::close(fd);
        return rc == 0 ? 0 : err;
    };
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec)) continue;
        if (int err = sync_one(it->path())) return std::unexpected(os_error(err));
    }
    if (ec) return std::unexpected(os_error(ec));
    if (int err = sync_one(root)) return std::unexpected(os_error(err));
    return {};
}

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
}

std::expected<std::string, int> read_all(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (r == 0) return out;
        out.append(buf, static_cast<size_t>(r));
    }
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto text = read_all(fd);
    ::close(fd);
    if (!text) return std::unexpected(os_error(text.error()));
    return std::move(*text);
}

}  // namespace veltaris::platform
