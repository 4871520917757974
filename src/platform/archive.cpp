#include "platform/archive.h"

#include "platform/files.h"

#include <cerrno>
#include <deque>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__APPLE__)
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#else
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>
#include <memory>
#endif

namespace veltaris::platform {
namespace fs = std::filesystem;

#if defined(__APPLE__)

namespace {

// Starts a system tool by name (found through PATH, no shell), inheriting the environment
// and standard streams, and waits for it. Gives its exit status, or the errno of a failed
// start.
std::expected<int, int> run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(rc);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::expected<void, UnpackError> unpack_zip(const fs::path& package, const fs::path& staging) {
    auto status = run_tool({"ditto", "-x", "-k", package.string(), staging.string()});
    if (!status) return std::unexpected(UnpackError{UnpackFailure::could_not_start, os_error(status.error())});
    if (*status != 0)
        return std::unexpected(UnpackError{UnpackFailure::failed, "ditto ended with status " + std::to_string(*status)});
    return {};
}

void clear_quarantine(const fs::path& folder) {
    (void)run_tool({"xattr", "-dr", "com.apple.quarantine", folder.string()});
}

#else

namespace {

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WritePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

constexpr std::size_t kReadBlock = 1 << 20;
// Symlinks are followed at most this often while checking where one leads.
constexpr int kMaxLinkHops = 40;

std::vector<std::string> split(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

// The entry's name as components inside the archive: no absolute path, no "..", "." and
// empty components dropped. Nothing when the name is hostile.
std::optional<std::vector<std::string>> entry_components(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> out;
    for (auto& part : split(name)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        out.push_back(std::move(part));
    }
    return out;
}

// Whether a symlink at `at` (components inside the archive) with this target stays inside
// the archive, judged on the names alone.
bool target_stays_inside(const std::vector<std::string>& at, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::vector<std::string> where(at.begin(), at.end() - 1);
    for (auto& part : split(target)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (where.empty()) return false;
            where.pop_back();
        } else {
            where.push_back(std::move(part));
        }
    }
    return true;
}

// Follows the symlink at `at` through what is now on disk below `root` (links that lead
// through other links included) and tells whether it stays inside `root`.
bool link_stays_inside(const fs::path& root, const std::vector<std::string>& at) {
    std::vector<std::string> where(at.begin(), at.end() - 1);
    std::deque<std::string> todo;
    auto push_target = [&](const fs::path& link) -> bool {
        std::error_code ec;
        fs::path target = fs::read_symlink(link, ec);
        if (ec) return false;
        std::string text = target.string();
        if (text.empty() || text.front() == '/') return false;
        auto parts = split(text);
        todo.insert(todo.begin(), parts.begin(), parts.end());
        return true;
    };
    if (!push_target(root / join(at))) return false;
    int hops = 0;
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (where.empty()) return false;
            where.pop_back();
            continue;
        }
        where.push_back(part);
        fs::path candidate = root / join(where);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (++hops > kMaxLinkHops) return false;
            where.pop_back();
            if (!push_target(candidate)) return false;
        }
    }
    return true;
}

std::string entry_text(archive_entry* entry, const char* (*utf8)(archive_entry*), const char* (*mbs)(archive_entry*)) {
    if (const char* s = utf8(entry)) return s;
    if (const char* s = mbs(entry)) return s;
    return {};
}

UnpackError failed(std::string message) { return UnpackError{UnpackFailure::failed, std::move(message)}; }

}  // namespace

std::expected<void, UnpackError> unpack_zip(const fs::path& package, const fs::path& staging) {
    // Entries are written below the staging folder's canonical path, so that libarchive's
    // check against writing through symlinks sees no link above the staging folder.
    std::error_code ec;
    fs::path root = fs::canonical(staging, ec);
    if (ec) return std::unexpected(failed(os_error(ec)));

    ReadPtr in(archive_read_new(), archive_read_free);
    WritePtr out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return std::unexpected(failed("could not start the archive reader"));
    archive_read_support_format_zip(in.get());
    // Absolute names and ".." are refused below, before the staging prefix is added; the
    // disk writer then refuses ".." and writing through any symlink.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);

    if (archive_read_open_filename(in.get(), package.c_str(), kReadBlock) != ARCHIVE_OK)
        return std::unexpected(failed(archive_error_string(in.get()) ? archive_error_string(in.get()) : "unreadable archive"));

    std::vector<std::vector<std::string>> links;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            const char* e = archive_error_string(in.get());
            return std::unexpected(failed(e ? e : "damaged archive"));
        }
        std::string name = entry_text(entry, archive_entry_pathname_utf8, archive_entry_pathname);
        auto parts = entry_components(name);
        if (!parts) return std::unexpected(failed(name + ": entry outside the archive"));
        if (parts->empty()) continue;  // the archive's own root, "./"
        if (archive_entry_hardlink(entry)) return std::unexpected(failed(name + ": hard links are not unpacked"));

        auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            std::string target = entry_text(entry, archive_entry_symlink_utf8, archive_entry_symlink);
            if (!target_stays_inside(*parts, target))
                return std::unexpected(failed(name + ": symlink leads outside the archive"));
            archive_entry_copy_symlink(entry, target.c_str());
            links.push_back(*parts);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(failed(name + ": unsupported entry type"));
        }
        // Permission bits are kept; set-id and sticky bits are not.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
        std::string full = (root / join(*parts)).string();
        archive_entry_copy_pathname(entry, full.c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
            const char* e = archive_error_string(out.get());
            return std::unexpected(failed(name + ": " + (e ? e : "could not be written")));
        }
        if (type == AE_IFREG && archive_entry_size(entry) != 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int rr = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                if (rr < ARCHIVE_WARN) {
                    const char* e = archive_error_string(in.get());
                    return std::unexpected(failed(name + ": " + (e ? e : "damaged entry")));
                }
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
                    const char* e = archive_error_string(out.get());
                    return std::unexpected(failed(name + ": " + (e ? e : "could not be written")));
                }
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
            const char* e = archive_error_string(out.get());
            return std::unexpected(failed(name + ": " + (e ? e : "could not be written")));
        }
    }
    // Applies the deferred permission bits and times of folders.
    if (archive_write_close(out.get()) < ARCHIVE_WARN) {
        const char* e = archive_error_string(out.get());
        return std::unexpected(failed(e ? e : "could not finish unpacking"));
    }
    // A link may look harmless by its own name yet lead outside through another link.
    for (const auto& at : links) {
        struct stat st {};
        fs::path on_disk = root / join(at);
        if (::lstat(on_disk.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // replaced by a later entry
        if (!link_stays_inside(root, at))
            return std::unexpected(failed(join(at) + ": symlink leads outside the archive"));
    }
    return {};
}

void clear_quarantine(const fs::path&) {
    // No download quarantine marking exists here.
}

#endif

}  // namespace veltaris::platform
