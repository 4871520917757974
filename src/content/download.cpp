#include "content/download.h"

#include "content/manifest.h"
#include "platform/files.h"
#include "platform/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 2'000'000;
constexpr const char* kSizeMismatch = "The download size did not match its release manifest. Try again.";
constexpr const char* kDigestMismatch = "A downloaded file failed the integrity check. Try again.";

fs::path part_path(const fs::path& destination) {
    fs::path part = destination;
    part.replace_extension("part");
    return part;
}

fs::path backup_path(const fs::path& destination) {
    std::string ext = destination.extension().string();
    if (!ext.empty()) ext.erase(0, 1);  // the leading dot
    if (ext.empty() || platform::lossy_utf8(ext) != ext) ext = "file";
    fs::path backup = destination;
    backup.replace_extension(ext + ".previous");
    return backup;
}

// Writes all of `data`; gives the failed write's description.
std::optional<std::string> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return platform::os_error(errno);
        }
        if (n == 0) return std::string("failed to write whole buffer");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// What the blocking transfer hands back to the task.
struct Transfer {
    std::optional<std::string> failure;  // the finished sentence, when the transfer failed
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string digest;
};

}  // namespace

http::Limits download_limits() {
    http::Limits limits;
    limits.connect_timeout_ms = 30'000;
    // Less than 1 KiB/s for a whole minute counts as a stalled transfer.
    limits.low_speed_bytes = 1024;
    limits.low_speed_seconds = 60;
    return limits;
}

Json progress_json(const Progress& p) {
    Json j = Json::object();
    j["simulator"] = std::string(to_string(p.simulator));
    j["phase"] = p.phase;
    j["downloaded"] = p.downloaded;
    j["total"] = p.total;
    return j;
}

void emit(const App& app, SimulatorId simulator, const std::string& phase, std::uint64_t downloaded,
          std::uint64_t total) {
    try {
        app.emit("install-progress", progress_json(Progress{simulator, phase, downloaded, total}));
    } catch (...) {
        // Progress is best effort: a listener that cannot take it changes nothing.
    }
}

awaitable<std::expected<void, std::string>> download_verified(http::Client& client, App& app, const std::string& url,
                                                              const fs::path& destination, std::uint64_t expected_size,
                                                              std::optional<std::string> expected_digest,
                                                              std::string phase, SimulatorId simulator,
                                                              http::Limits limits) {
    if (destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(destination.parent_path(), ec);
        if (ec) co_return std::unexpected(platform::os_error(ec));
    }
    const fs::path part = part_path(destination);

    Transfer t = co_await blocking([&]() -> Transfer {
        Transfer out;
        int fd = -1;
        bool too_long = false;
        std::uint64_t last_reported = 0;
        platform::Sha256 sha;

        auto on_response = [&](long status, std::optional<std::uint64_t> length) -> bool {
            if (status >= 400 && status <= 599) return false;
            out.total = length.value_or(expected_size);
            fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) {
                out.failure = platform::os_error(errno);
                return false;
            }
            return true;
        };
        auto on_chunk = [&](std::string_view chunk) -> bool {
            // A server that sends more than the manifest promised is not allowed to fill
            // the disk.
            if (expected_size != 0 && out.received + chunk.size() > expected_size) {
                too_long = true;
                return false;
            }
            sha.update(chunk);
            if (auto failed = write_all(fd, chunk.data(), chunk.size())) {
                out.failure = std::move(*failed);
                return false;
            }
            out.received += chunk.size();
            if (out.received - last_reported > kProgressStep) {
                emit(app, simulator, phase, out.received, out.total);
                last_reported = out.received;
            }
            return true;
        };

        auto streamed = client.get_stream(url, on_response, on_chunk, limits);
        int close_rc = fd >= 0 ? ::close(fd) : 0;
        int close_errno = errno;

        if (out.failure) return out;  // opening or writing the part file
        if (too_long) {
            out.failure = "download interrupted: the server sent more than the expected " +
                          std::to_string(expected_size) + " bytes";
            return out;
        }
        if (!streamed) {
            const auto& e = streamed.error();
            bool broken_body = e.kind == http::StreamError::Kind::body || e.kind == http::StreamError::Kind::aborted;
            out.failure = (broken_body ? "download interrupted: " : "download failed: ") + e.message;
            return out;
        }
        if (close_rc != 0) {
            out.failure = platform::os_error(close_errno);
            return out;
        }
        out.digest = sha.hex();
        return out;
    });

    if (t.failure) co_return std::unexpected(*t.failure);

    if (expected_size != 0 && t.received != expected_size) {
        std::error_code ec;
        fs::remove(part, ec);
        co_return std::unexpected(std::string(kSizeMismatch));
    }
    emit(app, simulator, phase, t.received, t.total);

    if (expected_digest && !digest_matches(t.digest, *expected_digest)) {
        std::error_code ec;
        fs::remove(part, ec);
        co_return std::unexpected(std::string(kDigestMismatch));
    }
    co_return replace_file(part, destination);
}

std::optional<std::string> hash_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::Sha256 sha;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return sha.hex();
}

std::expected<void, std::string> replace_file(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
        fs::rename(source, destination, ec);
        if (ec) return std::unexpected(platform::os_error(ec));
        return {};
    }
    const fs::path backup = backup_path(destination);
    fs::remove(backup, ec);
    fs::rename(destination, backup, ec);
    if (ec) return std::unexpected(platform::os_error(ec));
    fs::rename(source, destination, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(backup, destination, ignored);
        return std::unexpected(platform::os_error(ec));
    }
    fs::remove(backup, ec);
    return {};
}

}  // namespace veltaris
