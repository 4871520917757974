/*
 * Copies a folder tree or a single file through directory descriptors, hashing the bytes as they
 * are written, and can later read a copy back to compare it with those hashes. A TreeCopier walks
 * the source depth first, and its list of copied files is what copy_tree and copy_file return and
 * what first_difference takes. Folders get their mode and times only after their contents are in
 * place. On failure or cancellation the partial copy stays on disk. The usage functions walk a
 * tree in the same way but only add up sizes.
 */
#include "platform/copy_tree.h"

#include "platform/below.h"
#include "platform/files.h"
#include "platform/sha256.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltaris::platform {
namespace fs = std::filesystem;

namespace {

// Deeper than any game; a deeper tree is refused rather than run out of descriptors.
constexpr int kMaxDepth = 256;
constexpr std::size_t kBlock = std::size_t{1} << 20;

// Wraps an errno value as a failure that is not a cancellation; file() builds the cancelled error
// itself, with the flag set and error number 0.
std::unexpected<TreeCopyError> failed(int err) { return std::unexpected(TreeCopyError{false, err, os_error(err)}); }

// Owns one descriptor and closes it on scope exit; a negative one is accepted, so the result of a
// failed open can be wrapped first and checked after. Copying is deleted because two owners would
// close the same number twice, perhaps after it was reused.
class Closer {
public:
    explicit Closer(int fd) : fd_(fd) {}
    ~Closer() {
        if (fd_ >= 0) ::close(fd_);
    }
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    int get() const { return fd_; }
    // Closes now; the errno of a failed close, else 0.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Everything of `st` that is not the data, on `out`: the platform's extra metadata first
// (setting attributes may need the write permission that the mode takes away), then the
// permission bits, then the times (which every change before would have moved).
int finish_entry(int in, int out, const struct stat& st) {
    if (int err = copy_extra_metadata(in, out, st)) return err;
    // fchmod ignores the umask, so the source's bits arrive exactly, set-id and sticky bits
    // included.
    if (::fchmod(out, st.st_mode & 07777) != 0) return errno;
    struct timespec times[2];
    stat_times(st, times);
    if (::futimens(out, times) != 0) return errno;
    return 0;
}

// One copier serves one copy operation. It keeps a reference to the hooks, which must outlive it,
// and shares one block buffer among its files, so it copies one file at a time.
class TreeCopier {
public:
    explicit TreeCopier(const TreeCopyHooks& hooks) : hooks_(hooks), buffer_(kBlock) {}

    // Copies the entries of `in` into `out` and stops at the first error. `prefix` is the path
    // from the root of the copy and gives the recorded names: "data" and "a.pak" make
    // "data/a.pak". Each level of recursion keeps two descriptors open.
    std::expected<void, TreeCopyError> folder(int in, int out, const std::string& prefix, int depth) {
        if (depth > kMaxDepth) return failed(ENAMETOOLONG);
        std::vector<std::string> names;
        if (int err = list_names(in, names)) return failed(err);
        for (const std::string& name : names) {
            struct stat st {};
            if (::fstatat(in, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
            const std::string rel = prefix.empty() ? name : prefix + "/" + name;
            if (S_ISDIR(st.st_mode)) {
                if (auto done = subfolder(in, out, name, rel, depth); !done) return done;
            } else if (S_ISLNK(st.st_mode)) {
                if (auto done = link(in, out, name, st); !done) return done;
            } else if (S_ISREG(st.st_mode)) {
                if (auto done = file(in, name, out, name, rel); !done) return done;
            }
            // Sockets, pipes and devices are no part of a game.
        }
        return {};
    }

    // Copies `in`'s entry `name` as `out`'s entry `out_name`, recorded as `rel`.
    std::expected<void, TreeCopyError> file(int in, const std::string& name, int out, const std::string& out_name,
                                            const std::string& rel);

    std::vector<CopiedFile> files;

private:
    std::expected<void, TreeCopyError> subfolder(int in, int out, const std::string& name, const std::string& rel,
                                                 int depth) {
        Closer sub_in(::openat(in, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub_in.get() < 0) return failed(errno);
        struct stat st {};
        if (::fstat(sub_in.get(), &st) != 0) return failed(errno);
        // Created writable for the owner, since a read-only source folder's mode would stop its
        // entries from being created. finish_entry sets the real mode and times after the
        // recursion, because adding entries moves the folder's modification time.
        if (::mkdirat(out, name.c_str(), 0700) != 0) return failed(errno);
        Closer sub_out(::openat(out, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub_out.get() < 0) return failed(errno);
        if (auto done = folder(sub_in.get(), sub_out.get(), rel, depth + 1); !done) return done;
        if (int err = finish_entry(sub_in.get(), sub_out.get(), st)) return failed(err);
        return {};
    }

    std::expected<void, TreeCopyError> link(int in, int out, const std::string& name, const struct stat& st) {
        // One byte more than the stated length shows whether the target was cut off: a 7-byte
        // target gets 8 bytes, and a result of 7 is complete. A result of 8 may be truncated, so
        // the buffer doubles to 16 and the link is read again.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlinkat(in, name.c_str(), target.data(), target.size());
            if (n < 0) return failed(errno);
            if (static_cast<std::size_t>(n) < target.size()) {
                target.resize(static_cast<std::size_t>(n));
                break;
            }
            target.resize(target.size() * 2);
        }
        if (::symlinkat(target.c_str(), out, name.c_str()) != 0) return failed(errno);
        struct timespec times[2];
        stat_times(st, times);
        (void)::utimensat(out, name.c_str(), times, AT_SYMLINK_NOFOLLOW);  // some volumes keep no link times
        return {};
    }

    const TreeCopyHooks& hooks_;
    std::vector<char> buffer_;
    bool first_done_ = false;
};

// Success does not prove that a file was copied: an entry that is no longer a regular file returns
// without an error and without a record in `files`.
std::expected<void, TreeCopyError> TreeCopier::file(int in, const std::string& name, int out,
                                                    const std::string& out_name, const std::string& rel) {
    // O_NONBLOCK keeps the open from hanging if the name has become a pipe without a writer. The
    // type is then judged on the open descriptor, which a later rename cannot change.
    Closer from(::openat(in, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (from.get() < 0) return failed(errno);
    struct stat st {};
    if (::fstat(from.get(), &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return {};  // swapped for something that is no file of the game
    // O_EXCL makes an existing destination an error instead of overwriting it.
    Closer to(::openat(out, out_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (to.get() < 0) return failed(errno);
    Sha256 sha;
    std::uint64_t size = 0;
    for (;;) {
        if (hooks_.cancelled && hooks_.cancelled()) return std::unexpected(TreeCopyError{true, 0, {}});
        ssize_t n = ::read(from.get(), buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        const std::string_view block(buffer_.data(), static_cast<std::size_t>(n));
        // A failure must not be reported with error number 0, so EIO stands in when errno is
        // unset.
        if (!write_all_at(to.get(), block, size)) return failed(errno != 0 ? errno : EIO);
        sha.update(block);
        size += static_cast<std::uint64_t>(n);
        if (hooks_.copied) hooks_.copied(static_cast<std::uint64_t>(n));
    }
    if (int err = finish_entry(from.get(), to.get(), st)) return failed(err);
    // Some file systems report a failed write only on close, so the file is recorded after close
    // has succeeded.
    if (int err = to.close()) return failed(err);
    files.push_back(CopiedFile{rel, size, sha.hex()});
    if (!first_done_) {
        first_done_ = true;
        if (hooks_.after_first_file) hooks_.after_first_file();
    }
    return {};
}

// Best effort: entries that cannot be examined and folders that cannot be opened or listed are
// skipped, so the totals may be too low.
void add_usage(int dirfd, std::uint64_t block, TreeUsage& usage, int depth) {
    if (depth > kMaxDepth) return;
    std::vector<std::string> names;
    if (list_names(dirfd, names) != 0) return;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        usage.footprint += block;  // the entry itself takes room too
        if (S_ISREG(st.st_mode)) {
            const auto size = static_cast<std::uint64_t>(st.st_size);
            usage.bytes += size;
            // Rounds up to whole blocks: with 4096-byte blocks, 5000 bytes take 8192, and 12288
            // with the entry's own block. An empty file adds only the entry's block.
            usage.footprint += (size + block - 1) / block * block;
        } else if (S_ISDIR(st.st_mode)) {
            Closer sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.get() >= 0) add_usage(sub.get(), block, usage, depth + 1);
        }
    }
}

}  // namespace

std::expected<std::vector<CopiedFile>, TreeCopyError> copy_tree(const fs::path& from, const fs::path& to,
                                                                const TreeCopyHooks& hooks) {
    Closer in(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) return failed(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return failed(errno);
    // `to` must not exist yet, while its parent must; an existing one fails with EEXIST.
    if (::mkdir(to.c_str(), 0700) != 0) return failed(errno);
    Closer out(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0) return failed(errno);
    TreeCopier copier(hooks);
    if (auto done = copier.folder(in.get(), out.get(), "", 0); !done) return std::unexpected(done.error());
    if (int err = finish_entry(in.get(), out.get(), st)) return failed(err);
    return std::move(copier.files);
}

std::expected<CopiedFile, TreeCopyError> copy_file(const fs::path& from, const fs::path& to, const TreeCopyHooks& hooks) {
    // A bare file name has an empty parent path, which open would reject, so it becomes ".".
    auto folder_of = [](const fs::path& p) { return p.parent_path().empty() ? fs::path(".") : p.parent_path(); };
    Closer in(::open(folder_of(from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (in.get() < 0) return failed(errno);
    Closer out(::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (out.get() < 0) return failed(errno);
    struct stat st {};
    if (::fstatat(in.get(), from.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(EINVAL);
    TreeCopier copier(hooks);
    const std::string to_name = to.filename().string();
    if (auto done = copier.file(in.get(), from.filename().string(), out.get(), to_name, to_name); !done)
        return std::unexpected(done.error());
    // Catches the case where file() succeeded without copying because the source was replaced
    // after the check above.
    if (copier.files.empty()) return failed(EINVAL);
    return std::move(copier.files.front());
}

// Gives the path of the first listed file that is missing, not a regular file, or different in
// size or hash, or nothing when all match. Only listed files are looked at: extra files, links,
// modes and times are not compared.
std::optional<std::string> first_difference(const fs::path& to, const std::vector<CopiedFile>& files) {
    std::vector<char> buffer(kBlock);
    for (const CopiedFile& f : files) {
        Closer fd(open_below(to, f.path, O_RDONLY | O_NONBLOCK));
        struct stat st {};
        if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != f.size)
            return f.path;
        read_past_cache(fd.get());
        Sha256 sha;
        auto fed = digest_fd(fd.get(), sha);
        // The byte count is compared again because the file may have changed length since fstat.
        if (!fed || *fed != f.size || sha.hex() != f.sha256) return f.path;
    }
    return std::nullopt;
}

TreeUsage tree_usage(const fs::path& root, std::uint64_t block) {
    TreeUsage usage;
    // A block size of 0 would divide by zero in add_usage.
    if (block == 0) block = 4096;
    Closer fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return usage;
    usage.footprint += block;
    add_usage(fd.get(), block, usage, 0);
    return usage;
}

}  // namespace veltaris::platform
