/*
 * Walks from a root folder down to a file one component at a time, holding a descriptor of the
 * folder reached so far, so a symlink met on the way is refused instead of followed. read_below
 * builds on that walk and accepts regular files only. ensure_real_folder and remove_leftovers take
 * a whole folder path instead and guard only its last component against links.
 */
#include "platform/below.h"

#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veltaris::platform {
namespace fs = std::filesystem;

int open_below(const fs::path& root, std::string_view relative, int flags, unsigned mode) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = relative.find('/', start);
        const bool last = end == std::string_view::npos;
        std::string part(relative.substr(start, last ? std::string_view::npos : end - start));
        // An empty part means a leading, doubled or trailing slash, or an empty `relative`: "a//b"
        // opens "a" and then stops here with EINVAL.
        if (part.empty() || part == "." || part == "..") {
            ::close(dir);
            errno = EINVAL;
            return -1;
        }
        int next = last ? ::openat(dir, part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)
                        : ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Kept before the close below, which may change errno.
        int err = errno;
        ::close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        if (last) return next;
        dir = next;
        start = end + 1;
    }
}

std::expected<std::string, std::string> read_below(const fs::path& root, std::string_view relative) {
    int fd = open_below(root, relative, O_RDONLY | O_NONBLOCK);  // a fifo never holds the reader
    if (fd < 0) return std::unexpected(os_error(errno));
    struct stat st {};
    // O_NONBLOCK lets a fifo open at once, so the type is checked here, on the open descriptor,
    // before anything is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(os_error(EINVAL));
    }
    auto text = read_all(fd);
    ::close(fd);
    if (!text) return std::unexpected(os_error(text.error()));
    return std::move(*text);
}

std::expected<void, std::string> ensure_real_folder(const fs::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        if (::unlink(folder.c_str()) != 0) return std::unexpected(os_error(errno));
    } else if (errno != ENOENT) {
        return std::unexpected(os_error(errno));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(os_error(ec));
    // Checked again without following links, because create_directories is also content with a
    // link that leads to a folder.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
    return {};
}

void remove_leftovers(const fs::path& folder, std::string_view prefix) {
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    // From here the stream owns `dir`: closedir closes it, and only a failed fdopendir leaves that
    // to this function.
    DIR* listing = ::fdopendir(dir);
    if (!listing) {
        ::close(dir);
        return;
    }
    while (dirent* e = ::readdir(listing)) {
        std::string_view name(e->d_name);
        if (!name.starts_with(prefix)) continue;
        (void)::unlinkat(dir, e->d_name, 0);  // fails on a folder, which stays
    }
    ::closedir(listing);
}

}  // namespace veltaris::platform
