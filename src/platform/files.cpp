/*
 * Reads, writes, syncs, renames and deletes through POSIX descriptors, and turns errno values into
 * readable text. Replacing a file goes through a temporary one that is written, synced and then
 * renamed over the target. Deletion walks down a tree by open folder descriptors: remove_entry
 * empties a subfolder through remove_contents_at_depth, which calls remove_entry again for the
 * names it lists. An errno is picked up before close or unlink runs, since those calls can
 * overwrite it.
 */
#include "platform/files.h"

#include "platform/durable.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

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
    // The return type of strerror_r selects the strerror_text overload, so this line compiles with
    // either shape.
    const char* text = strerror_text(strerror_r(err, buf, sizeof buf), buf);
    return std::string(text) + " (os error " + std::to_string(err) + ")";
}

std::string os_error(const std::error_code& ec) {
    // Values of these two categories are errno numbers here; a value of another category would get
    // an unrelated text from strerror_r.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error(ec.value());
    return ec.message();
}

// Copies well-formed sequences unchanged and puts U+FFFD in place of malformed ones, so the result
// is valid UTF-8 whatever bytes come in.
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
        // Stops at the first byte that is no continuation, so j counts the bytes used up. For E2
        // 82 41 it ends at 2: one replacement stands for E2 82, and 41 is then read as "A".
        for (; j < len && i + j < n && (p[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (p[i + j] & 0x3F);
        // C0 80 decodes to 0, which fits in one byte, so the two-byte form is refused as overlong.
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

// Until the rename, `target` keeps its old content, and a failed step before it removes the
// temporary file.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                                   unsigned mode, const char* kill_point) {
    auto dir = target.parent_path();
    std::random_device rd;
    // In the target's own folder, because rename cannot move a file to another volume.
    auto tmp = dir / ("." + target.filename().native() + ".tmp-" + std::to_string(getpid()) + "-" +
                      std::to_string(rd()));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(os_error(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    };
    // The mode given to open is cut by the umask: with 022, 0666 would become 0644. This sets the
    // requested bits exactly.
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (auto written = write_all(fd, data); !written) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return written;
    }
    // Must come before the rename; otherwise a power loss could leave the target's name on data
    // that never reached the medium.
    if (sync_data(fd) != 0) return fail(errno);
    // Does not go through `fail`, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_error(err));
    }
    // Ending here leaves the old target in place and the synced temporary file beside it.
    if (kill_point) test_kill_point(kill_point);
    // Once this succeeds the new content is in place, so a failing folder sync afterwards is not
    // reported.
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
    // SIGKILL cannot be caught, so no cleanup runs, as in a real crash.
    if (at && std::strcmp(at, name) == 0) ::kill(::getpid(), SIGKILL);
#endif
}

// write may take fewer bytes than offered; what is left is offered again until nothing remains.
// Empty data succeeds without a call.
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
            // A write of 0 bytes sets no errno, so one is supplied for callers that look there
            // after false.
            if (n == 0) errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

// Gives 0 when all n bytes arrived, a positive errno on failure, or -1 when the file ends first;
// in that case the bytes before the end are already in the buffer.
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

std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) { return on_folder(folder, sync_whole); }

std::expected<void, std::string> sync_each_entry(const std::filesystem::path& root) {
    auto sync_one = [](const std::filesystem::path& p) -> int {
        int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return errno;
        int rc = sync_whole(fd);
        int err = errno;
        ::close(fd);
        return rc == 0 ? 0 : err;
    };
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // With O_NOFOLLOW, opening a link would fail and end the whole walk.
        if (it->is_symlink(ec)) continue;
        if (int err = sync_one(it->path())) return std::unexpected(os_error(err));
    }
    if (ec) return std::unexpected(os_error(ec));
    // The iterator yields only what lies below `root`, so the folder itself is synced here.
    if (int err = sync_one(root)) return std::unexpected(os_error(err));
    return {};
}

// The names in the folder open as `dirfd` ("." and ".." left out), read through a
// descriptor of its own so that `dirfd` stays usable.
int list_names(int dirfd, std::vector<std::string>& names) {
    int listing_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return errno;
    DIR* listing = ::fdopendir(listing_fd);
    // Only a successful fdopendir takes over the descriptor; from then on closedir closes it.
    if (!listing) {
        int err = errno;
        ::close(listing_fd);
        return err;
    }
    // readdir gives null both at the end and on an error. Clearing errno before each call tells
    // them apart.
    errno = 0;
    while (dirent* e = ::readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    ::closedir(listing);
    return err;
}

namespace {

// Deeper than any tree the launcher writes; a deeper one is left for the pilot.
constexpr int kMaxRemoveDepth = 256;
// How often one entry is looked at again when it changes kind under the deletion.
constexpr int kMaxRemoveTries = 8;

int remove_entry(int dirfd, const char* name, int depth);


// Gives the folder open as `dirfd` its owner's write and search bits, so that its entries
// can be deleted; false when it had them already or could not be given them.
bool make_owner_writable(int dirfd) {
    struct stat st {};
    if (::fstat(dirfd, &st) != 0 || (st.st_mode & 0300) == 0300) return false;
    // Keeps the other permission bits: 0555 becomes 0755.
    return ::fchmod(dirfd, (st.st_mode & 07777) | 0700) == 0;
}

// Lists, deletes and lists again; success needs a listing that comes back empty. An entry that
// fails does not stop the rest of its round, and the first error is returned after it.
// `after_each` runs after failed entries too.
int remove_contents_at_depth(int dirfd, int depth, void (*after_each)(void*), void* context) {
    if (depth > kMaxRemoveDepth) return ENAMETOOLONG;
    bool made_writable = false;
    // Entries added while the folder empties are taken in the next round.
    for (int round = 0; round < kMaxRemoveTries; ++round) {
        std::vector<std::string> names;
        if (int err = list_names(dirfd, names)) return err;
        if (names.empty()) return 0;
        int round_error = 0;
        for (const std::string& name : names) {
            int err = remove_entry(dirfd, name.c_str(), depth);
            // A read-only folder of the tree (a 0555 folder of the game) is opened up to empty it.
            if (err == EACCES && !made_writable) {
                // Set before the attempt, so the mode is changed at most once per folder.
                made_writable = true;
                if (make_owner_writable(dirfd)) err = remove_entry(dirfd, name.c_str(), depth);
            }
            if (err && !round_error) round_error = err;
            if (after_each) after_each(context);
        }
        if (round_error) return round_error;
    }
    return ENOTEMPTY;
}

// An entry that is already gone counts as deleted. Its kind is read afresh on each attempt,
// because another process may replace it between two calls.
int remove_entry(int dirfd, const char* name, int depth) {
    int last = EBUSY;
    for (int attempt = 0; attempt < kMaxRemoveTries; ++attempt) {
        struct stat st {};
        if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
        if (!S_ISDIR(st.st_mode)) {
            if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
            // A folder now stands where the file was: looked at again.
            last = errno;
            // Unlinking a folder gives EISDIR on Linux and EPERM on other systems. A lasting EPERM
            // uses up the tries and is returned through `last`.
            if (errno == EISDIR || errno == EPERM) continue;
            return errno;
        }
        // O_NOFOLLOW keeps the deletion inside the tree if a link has taken the folder's place
        // since fstatat.
        int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            if (errno == ENOENT) return 0;
            // A link or a file now stands where the folder was: removed as what it is.
            last = errno;
            if (errno == ELOOP || errno == ENOTDIR) continue;
            return errno;
        }
        // No callback is passed down, so `after_each` counts only direct entries of the outermost
        // folder.
        int inner = remove_contents_at_depth(sub, depth + 1, nullptr, nullptr);
        ::close(sub);
        if (inner) return inner;
        if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
        // Swapped for a link or a file after it was emptied, or filled again meanwhile.
        last = errno;
        // Systems may report a folder that is not empty with either ENOTEMPTY or EEXIST.
        if (errno == ENOTDIR || errno == ENOTEMPTY || errno == EEXIST) continue;
        return errno;
    }
    return last;
}

}  // namespace

int remove_tree_at(int dirfd, const char* name) {
    // The name must be one entry directly in `dirfd`; a slash or ".." would reach outside it.
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strchr(name, '/'))
        return EINVAL;
    return remove_entry(dirfd, name, 0);
}

int remove_contents(int dirfd, void (*after_each)(void*), void* context) {
    return remove_contents_at_depth(dirfd, 0, after_each, context);
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& p) {
    std::filesystem::path entry = p;
    while (!entry.has_filename() && entry.has_relative_path()) entry = entry.parent_path();  // "a/b/" names "a/b"
    // "/" and an empty path name no entry that could be deleted from a parent.
    if (!entry.has_filename()) return std::unexpected(os_error(EINVAL));
    std::filesystem::path folder = entry.parent_path();
    // A bare "a" has an empty parent path, which open would refuse.
    if (folder.empty()) folder = ".";
    // Links in the parent path are followed here; only the last component is treated as the link
    // itself.
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) {
        if (errno == ENOENT) return {};  // nothing there to delete
        return std::unexpected(os_error(errno));
    }
    int err = remove_tree_at(dirfd, entry.filename().c_str());
    ::close(dirfd);
    if (err) return std::unexpected(os_error(err));
    return {};
}

void remove_quietly(const std::filesystem::path& p) { (void)remove_tree(p); }

// Both names are resolved against one open folder, so they stay together even if its path is
// changed meanwhile.
int rename_in(const std::filesystem::path& folder, const char* from, const char* to) {
    int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return errno;
    int rc = ::renameat(dirfd, from, dirfd, to);
    int err = errno;
    ::close(dirfd);
    return rc == 0 ? 0 : err;
}

// Reads from the current position to the end; on an error the bytes gathered so far are dropped.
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
