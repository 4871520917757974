#include "platform/archive.h"

#include "platform/files.h"
#include "platform/names.h"
#include "platform/sha256.h"
#include "platform/system.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace veltaris::platform {
namespace fs = std::filesystem;

namespace {

std::string library_error(archive* a, std::string_view fallback) {
    const char* e = archive_error_string(a);
    return e && *e ? std::string(e) : std::string(fallback);
}

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

constexpr std::size_t kReadBlock = 1 << 20;
// For a walk of the headers alone: the reader fills a whole block at every entry it seeks
// to, so a large block would copy a mebibyte for each header of a zip.
constexpr std::size_t kHeaderBlock = 4 << 10;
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

// Follows the symlink at `at` (components below the staging folder) and tells whether it
// stays inside, links that lead through other links included. `link_at` gives the target
// of the entry at a "/"-joined path when that entry is a symlink, and nothing otherwise
// (an empty text: a link that cannot be read).
template <typename LinkAt>
bool link_leads_inside(const std::vector<std::string>& at, const LinkAt& link_at) {
    std::vector<std::string> where(at.begin(), at.end() - 1);
    std::deque<std::string> todo;
    auto push_target = [&](const std::optional<std::string>& target) -> bool {
        if (!target || target->empty() || target->front() == '/') return false;
        auto parts = split(*target);
        todo.insert(todo.begin(), parts.begin(), parts.end());
        return true;
    };
    if (!push_target(link_at(join(at)))) return false;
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
        if (auto target = link_at(join(where))) {
            if (++hops > kMaxLinkHops) return false;
            where.pop_back();
            if (!push_target(target)) return false;
        }
    }
    return true;
}

// The same for the tree now on disk below `root`.
bool link_stays_inside(const fs::path& root, const std::vector<std::string>& at) {
    return link_leads_inside(at, [&](const std::string& relative) -> std::optional<std::string> {
        const fs::path candidate = root / relative;
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
        std::error_code ec;
        fs::path target = fs::read_symlink(candidate, ec);
        return ec ? std::string() : target.string();
    });
}


// The permission bits an unpacked entry gets: no set-id or sticky bits, masked by the
// umask, never writable by group or others. Folders stay usable by their owner so that
// the next update can replace them.
mode_t settled_mode(mode_t stored, bool folder, mode_t umask) {
    mode_t mode = stored & 0777 & ~umask & ~mode_t{022};
    // The pilot's own account must be able to read back every file (the listing hashes it,
    // Verify and a move read it) and to walk every folder, whatever mode the package stored.
    return folder ? (mode | 0700) : (mode | 0400);
}

std::string entry_text(archive_entry* entry, const char* (*utf8)(archive_entry*), const char* (*mbs)(archive_entry*)) {
    if (const char* s = utf8(entry)) return s;
    if (const char* s = mbs(entry)) return s;
    return {};
}

UnpackError failed(std::string message) { return UnpackError{UnpackFailure::failed, std::move(message)}; }

// A step of writing to disk failed: the system refused it (a full disk, an I/O error), so
// the archive itself may be fine.
UnpackError write_failed(std::string_view name, int err) {
    std::string text = os_error(err);
    if (!name.empty()) text = std::string(name) + ": " + text;
    return UnpackError{UnpackFailure::write_failed, std::move(text), err};
}

bool stop_asked(const UnpackLimits& limits) { return limits.cancelled && limits.cancelled(); }
UnpackError stopped() { return UnpackError{UnpackFailure::cancelled, "the unpacking was cancelled"}; }


std::string too_large(const UnpackLimits& limits) {
    return "the archive unpacks to more than " + std::to_string(limits.max_total_bytes) + " bytes";
}

// The length and SHA-256 of the file at `p`, read whole in blocks; the OS description when
// it cannot be read.
std::expected<std::pair<std::uint64_t, std::string>, std::string> hash_whole_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_error(errno));
    Sha256 sha;
    auto length = digest_fd(fd, sha);
    ::close(fd);
    if (!length) return std::unexpected(length.error());
    return std::pair{*length, sha.hex()};
}

bool all_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::uint64_t le_at(std::string_view bytes, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
}

UnpackError names_collide(const std::string& a, const std::string& b) {
    return UnpackError{UnpackFailure::names_collide, a + " and " + b + ": two entries whose names the volume may treat as one"};
}

// The entry names of a zip exactly as its central directory stores them. libarchive hands
// names over converted, and from UTF-8 also normalized (to NFC here, to NFD on macOS): a
// name stored in NFD would be written under a name the package does not hold, and two
// names that differ only in their normalization would look like one. A name outside ASCII
// is found again by its NFC form, which both spellings share. A central directory that
// cannot be read leaves the names as libarchive gives them; libarchive judges the archive.
class ZipNames {
public:
    // Reads the names of `package`; two that differ only in their normalization are
    // refused at once.
    std::expected<void, UnpackError> read(const fs::path& package) {
        int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        auto directory = central_directory(fd);
        ::close(fd);
        if (!directory) return {};
        const std::string& cd = *directory;
        for (std::size_t at = 0; at + 46 <= cd.size() && le_at(cd, at, 4) == 0x02014b50;) {
            const std::size_t name_length = le_at(cd, at + 28, 2);
            const std::size_t skip = 46 + name_length + le_at(cd, at + 30, 2) + le_at(cd, at + 32, 2);
            if (at + 46 + name_length > cd.size()) break;
            std::string name = cd.substr(at + 46, name_length);
            at += skip;
            if (all_ascii(name)) continue;
            auto key = composed_name(name);
            if (!key) continue;  // not UTF-8: libarchive passes such bytes on as they are
            auto [first, added] = stored_.try_emplace(*key, name);
            if (!added && first->second != name) return std::unexpected(names_collide(first->second, name));
        }
        return {};
    }

    // The stored name of the entry that libarchive calls `name`.
    std::string stored(std::string name) const {
        if (stored_.empty() || all_ascii(name)) return name;
        auto key = composed_name(name);
        if (!key) return name;
        auto it = stored_.find(*key);
        return it == stored_.end() ? name : it->second;
    }

private:
    static constexpr std::uint64_t kMaxDirectory = 256u << 20;

    static std::optional<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
        std::string bytes(length, '\0');
        if (read_exactly_at(fd, bytes.data(), bytes.size(), offset) != 0) return std::nullopt;
        return bytes;
    }

    static std::optional<std::string> central_directory(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        const std::uint64_t tail_length = std::min<std::uint64_t>(size, 22 + 0xFFFF + 20);
        auto tail = read_at(fd, size - tail_length, tail_length);
        if (!tail) return std::nullopt;
        std::size_t end = std::string::npos;
        for (std::size_t at = tail->size() - 22 + 1; at-- > 0;)
            if (le_at(*tail, at, 4) == 0x06054b50) {
                end = at;
                break;
            }
        if (end == std::string::npos) return std::nullopt;
        std::uint64_t cd_size = le_at(*tail, end + 12, 4);
        std::uint64_t cd_offset = le_at(*tail, end + 16, 4);
        std::uint64_t end_offset = size - tail_length + end;
        if ((cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && end >= 20 &&
            le_at(*tail, end - 20, 4) == 0x07064b50) {
            auto record = read_at(fd, le_at(*tail, end - 20 + 8, 8), 56);
            if (!record || le_at(*record, 0, 4) != 0x06064b50) return std::nullopt;
            cd_size = le_at(*record, 40, 8);
            cd_offset = le_at(*record, 48, 8);
            end_offset = le_at(*tail, end - 20 + 8, 8);
        }
        if (cd_size > kMaxDirectory || cd_size > end_offset) return std::nullopt;
        // Bytes before the first entry (a self-extracting stub) move every offset.
        if (cd_offset + cd_size != end_offset) cd_offset = end_offset - cd_size;
        return read_at(fd, cd_offset, cd_size);
    }

    std::unordered_map<std::string, std::string> stored_;  // by NFC form, names outside ASCII
};

// Entry names in zips are UTF-8, and libarchive converts them to the character set of the
// calling thread's locale: in the C locale every name outside ASCII fails to convert and
// comes back empty. While one of these lives, the thread reads names under a UTF-8 locale
// of its own; the process's locale is not touched.
class Utf8Names {
public:
    Utf8Names() {
        static const locale_t utf8 = [] {
            for (const char* name : {"C.UTF-8", "C.utf8", "UTF-8", "en_US.UTF-8"})
                if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, locale_t{}); l != locale_t{}) return l;
            return locale_t{};
        }();
        if (utf8 != locale_t{}) previous_ = ::uselocale(utf8);
    }
    ~Utf8Names() {
        if (previous_ != locale_t{}) ::uselocale(previous_);
    }
    Utf8Names(const Utf8Names&) = delete;
    Utf8Names& operator=(const Utf8Names&) = delete;

private:
    locale_t previous_{};
};

// An entry's times as the archive states them; what it does not state is left as the
// system sets it.
struct EntryTimes {
    timespec at[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // access, modification

    static EntryTimes of(archive_entry* entry) {
        EntryTimes t;
        if (archive_entry_mtime_is_set(entry)) t.at[1] = {archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)};
        if (archive_entry_atime_is_set(entry)) t.at[0] = {archive_entry_atime(entry), archive_entry_atime_nsec(entry)};
        else t.at[0] = t.at[1];
        return t;
    }
};

// Writes entries below the staging folder through folder descriptors opened without
// following links, each name created exclusively and each mode set explicitly:
// - nothing is written through a symlink, wherever it came from;
// - the process's file-creation mask is never changed (libarchive's disk writer sets it to
//   0 and back around every entry it writes, and two threads doing that at once can leave
//   it at 0 for the whole process); the modes given are final, the mask already applied;
// - every write, mode, time and close is checked.
// One writer per thread; several may share a staging folder.
class DiskWriter {
public:
    explicit DiskWriter(int root) : root_(root) {}
    ~DiskWriter() {
        if (file_ >= 0) ::close(file_);
        drop_parent();
    }
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

    // A folder made on the way to an entry gets `mode`.
    void set_implied_folder_mode(mode_t mode) { implied_mode_ = mode; }

    // Starts the regular file `parts`, replacing a file or symlink of that name.
    std::expected<void, UnpackError> begin_file(const std::string& name, const std::vector<std::string>& parts,
                                                mode_t mode, EntryTimes times) {
        auto parent = parent_of(name, parts);
        if (!parent) return std::unexpected(parent.error());
        const char* leaf = parts.back().c_str();
        constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(*parent, leaf, kFlags, 0600);
        if (fd < 0 && errno == EEXIST) {
            if (auto removed = remove_existing(*parent, leaf, name); !removed) return removed;
            fd = ::openat(*parent, leaf, kFlags, 0600);
        }
        if (fd < 0) return std::unexpected(write_failed(name, errno));
        file_ = fd;
        file_mode_ = mode;
        file_times_ = times;
        file_end_ = 0;
        return {};
    }

    // Writes a block of the file begun at `offset` (a block of no bytes marks where the
    // file ends, after a hole).
    std::expected<void, UnpackError> write(const std::string& name, const void* data, std::size_t size,
                                           std::uint64_t offset) {
        if (size == 0) {
            if (offset > file_end_ && ::ftruncate(file_, static_cast<off_t>(offset)) != 0)
                return std::unexpected(write_failed(name, errno));
            file_end_ = std::max(file_end_, offset);
            return {};
        }
        if (!write_all_at(file_, std::string_view(static_cast<const char*>(data), size), offset))
            return std::unexpected(write_failed(name, errno == 0 ? EIO : errno));
        file_end_ = std::max(file_end_, offset + size);
        return {};
    }

    // Gives the file begun its mode and times and closes it.
    std::expected<void, UnpackError> finish_file(const std::string& name) {
        int fd = std::exchange(file_, -1);
        int err = 0;
        if (::fchmod(fd, file_mode_) != 0) err = errno;
        if (err == 0 && ::futimens(fd, file_times_.at) != 0) err = errno;
        if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
        if (err != 0) return std::unexpected(write_failed(name, err));
        return {};
    }

    // Makes the folder `parts` (a file or symlink of that name is replaced) with `mode`;
    // its mode and times are set again by settle_folders(), once nothing more is made in it.
    std::expected<void, UnpackError> folder(const std::string& name, const std::vector<std::string>& parts,
                                            mode_t mode, EntryTimes times) {
        if (parts.empty()) return {};
        auto parent = parent_of(name, parts);
        if (!parent) return std::unexpected(parent.error());
        const char* leaf = parts.back().c_str();
        if (::mkdirat(*parent, leaf, 0700) != 0) {
            if (errno != EEXIST) return std::unexpected(write_failed(name, errno));
            struct stat st {};
            if (::fstatat(*parent, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(write_failed(name, errno));
            if (!S_ISDIR(st.st_mode)) {
                if (auto removed = remove_existing(*parent, leaf, name); !removed) return removed;
                if (::mkdirat(*parent, leaf, 0700) != 0) return std::unexpected(write_failed(name, errno));
            }
        }
        if (auto set = set_folder(*parent, leaf, name, mode, nullptr); !set) return set;
        folders_.push_back(Folder{name, parts, mode, times});
        return {};
    }

    // Makes the symlink `parts` to `target`, replacing a file or symlink of that name.
    std::expected<void, UnpackError> symlink(const std::string& name, const std::vector<std::string>& parts,
                                             const std::string& target, EntryTimes times) {
        auto parent = parent_of(name, parts);
        if (!parent) return std::unexpected(parent.error());
        const char* leaf = parts.back().c_str();
        int made = ::symlinkat(target.c_str(), *parent, leaf);
        if (made != 0 && errno == EEXIST) {
            if (auto removed = remove_existing(*parent, leaf, name); !removed) return removed;
            made = ::symlinkat(target.c_str(), *parent, leaf);
        }
        if (made != 0) return std::unexpected(write_failed(name, errno));
        if (::utimensat(*parent, leaf, times.at, AT_SYMLINK_NOFOLLOW) != 0 && errno != EOPNOTSUPP)
            return std::unexpected(write_failed(name, errno));
        return {};
    }

    // The folders' modes and times, last: making an entry in a folder changes its times.
    std::expected<void, UnpackError> settle_folders() {
        for (const auto& f : folders_) {
            auto parent = parent_of(f.name, f.parts);
            if (!parent) return std::unexpected(parent.error());
            if (auto set = set_folder(*parent, f.parts.back().c_str(), f.name, f.mode, &f.times); !set) return set;
        }
        folders_.clear();
        return {};
    }

private:
    struct Folder {
        std::string name;
        std::vector<std::string> parts;
        mode_t mode;
        EntryTimes times;
    };

    // The folder that holds the entry `parts`, made where missing, every step opened
    // without following links. Borrowed: valid until the next call. The last one is kept,
    // since the entries of an archive come mostly folder by folder.
    std::expected<int, UnpackError> parent_of(const std::string& name, const std::vector<std::string>& parts) {
        if (parts.size() <= 1) return root_;
        std::string key;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (i) key += '/';
            key += parts[i];
        }
        if (parent_ >= 0 && key == parent_key_) return parent_;
        drop_parent();
        int at = root_;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            auto next = open_folder(at, parts[i].c_str(), name);
            if (at != root_) ::close(at);
            if (!next) return std::unexpected(next.error());
            at = *next;
        }
        parent_ = at;
        parent_key_ = std::move(key);
        return parent_;
    }

    // The folder `leaf` in `at`, made with the implied mode when it is missing.
    std::expected<int, UnpackError> open_folder(int at, const char* leaf, const std::string& name) {
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        for (int attempt = 0; attempt < 3; ++attempt) {
            int fd = ::openat(at, leaf, kFlags);
            if (fd >= 0) return fd;
            if (errno == ELOOP || errno == ENOTDIR)
                return std::unexpected(failed(name + ": a folder on its path is a symlink or a file"));
            if (errno != ENOENT) return std::unexpected(write_failed(name, errno));
            if (::mkdirat(at, leaf, 0700) != 0) {
                if (errno == EEXIST) continue;  // another writer made it just now
                return std::unexpected(write_failed(name, errno));
            }
            fd = ::openat(at, leaf, kFlags);
            if (fd < 0) return std::unexpected(write_failed(name, errno));
            if (::fchmod(fd, implied_mode_) != 0) {
                int err = errno;
                ::close(fd);
                return std::unexpected(write_failed(name, err));
            }
            return fd;
        }
        return std::unexpected(write_failed(name, EEXIST));
    }

    std::expected<void, UnpackError> set_folder(int parent, const char* leaf, const std::string& name, mode_t mode,
                                                const EntryTimes* times) {
        int fd = ::openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ELOOP || errno == ENOTDIR)
                return std::unexpected(failed(name + ": a folder on its path is a symlink or a file"));
            return std::unexpected(write_failed(name, errno));
        }
        int err = 0;
        if (::fchmod(fd, mode) != 0) err = errno;
        if (err == 0 && times && ::futimens(fd, times->at) != 0) err = errno;
        ::close(fd);
        if (err != 0) return std::unexpected(write_failed(name, err));
        return {};
    }

    // Removes what stands at `leaf` for a new entry of that name: a file, a symlink or an
    // empty folder. A folder that holds entries is the archive's fault.
    // The folder kept by parent_of() is `parent` itself, never below what is removed here.
    std::expected<void, UnpackError> remove_existing(int parent, const char* leaf, const std::string& name) {
        if (::unlinkat(parent, leaf, 0) == 0) return {};
        if (errno != EISDIR && errno != EPERM) return std::unexpected(write_failed(name, errno));
        if (::unlinkat(parent, leaf, AT_REMOVEDIR) == 0) return {};
        if (errno == ENOTEMPTY || errno == EEXIST)
            return std::unexpected(failed(name + ": would replace a folder that holds other entries"));
        return std::unexpected(write_failed(name, errno));
    }

    void drop_parent() {
        if (parent_ >= 0) ::close(parent_);
        parent_ = -1;
        parent_key_.clear();
    }

    const int root_;
    mode_t implied_mode_ = 0755;
    int parent_ = -1;
    std::string parent_key_;
    int file_ = -1;
    mode_t file_mode_ = 0;
    EntryTimes file_times_;
    std::uint64_t file_end_ = 0;
    std::vector<Folder> folders_;
};

// The staging folder, opened once for the writers.
class RootFolder {
public:
    static std::expected<RootFolder, UnpackError> open(const fs::path& root) {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(failed(os_error(errno)));
        return RootFolder(fd);
    }
    RootFolder(RootFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    RootFolder& operator=(RootFolder&&) = delete;
    ~RootFolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }

private:
    explicit RootFolder(int fd) : fd_(fd) {}
    int fd_;
};

// Asks for the write-back of each unpacked file on a thread of its own: the request can
// wait on the disk's queue, and the unpacking should not. Only a head start for the sync
// that follows, so a file is skipped rather than waited for when many are queued.
class Writeback {
public:
    Writeback() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the sync after the unpack does all of it.
        }
    }
    ~Writeback() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }
    Writeback(const Writeback&) = delete;
    Writeback& operator=(const Writeback&) = delete;

    void add(std::string file) {
        if (!thread_.joinable()) return;
        std::lock_guard lock(mutex_);
        if (queued_.size() >= kMaxQueued) return;
        queued_.push_back(std::move(file));
        wake_.notify_one();
    }

private:
    static constexpr std::size_t kMaxQueued = 4096;

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queued_.empty() || closing_; });
            if (closing_) return;  // what is left is the sync's
            std::string file = std::move(queued_.front());
            queued_.pop_front();
            lock.unlock();
            start_writeback(file);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::string> queued_;
    bool closing_ = false;
    std::thread thread_;
};

// Lists the unpacked files and hashes their bytes on a thread of its own, so that where a
// core is free the digests cost the unpacking no time: the unpacking thread hands over
// copies of the blocks it writes, at most `queue_bytes` of them waiting at once.
class FileLister {
public:
    explicit FileLister(std::size_t queue_bytes = 16 << 20) : queue_bytes_(queue_bytes), worker_([this] { run(); }) {}
    ~FileLister() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        worker_.join();
    }
    FileLister(const FileLister&) = delete;
    FileLister& operator=(const FileLister&) = delete;

    // A new entry of this name replaces whatever the list held for it.
    void forget(const std::string& path) { put(Step{Step::forget, path, {}, false}); }
    void begin(const std::string& path) { put(Step{Step::begin, path, {}, false}); }
    void data(const void* block, std::size_t size) {
        const char* p = static_cast<const char*>(block);
        // A buffer the worker is done with, rather than fresh memory for every block: new
        // pages would cost a fault each, on the unpacking thread.
        std::vector<char> bytes;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                bytes = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        bytes.assign(p, p + size);
        put(Step{Step::data, {}, std::move(bytes), false});
    }
    // `complete`: the blocks came in order and covered the whole file; otherwise the file
    // is listed without a digest, for a read-back from disk.
    void end(bool complete) { put(Step{Step::end, {}, {}, complete}); }

    // Waits for the last step; the files by path.
    std::map<std::string, UnpackedFile> finish() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        ready_.notify_all();
        drained_.wait(lock, [&] { return idle_ && steps_.empty(); });
        return std::move(files_);
    }

private:
    static constexpr std::size_t kSpareBuffers = 64;
    struct Step {
        enum Kind { forget, begin, data, end } kind;
        std::string path;
        std::vector<char> bytes;
        bool complete;
    };

    void put(Step step) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_ < queue_bytes_; });
        queued_ += step.bytes.size();
        steps_.push_back(std::move(step));
        ready_.notify_one();
    }

    void run() {
        std::optional<Sha256> sha;
        UnpackedFile current;
        std::unique_lock lock(mutex_);
        for (;;) {
            idle_ = steps_.empty();
            if (idle_) drained_.notify_all();
            ready_.wait(lock, [&] { return !steps_.empty() || closed_; });
            if (steps_.empty()) {
                idle_ = true;
                drained_.notify_all();
                return;
            }
            Step step = std::move(steps_.front());
            steps_.pop_front();
            idle_ = false;
            queued_ -= step.bytes.size();
            room_.notify_one();
            lock.unlock();
            switch (step.kind) {
                case Step::forget:
                    files_.erase(step.path);
                    break;
                case Step::begin:
                    sha.emplace();
                    current = UnpackedFile{std::move(step.path), 0, {}};
                    break;
                case Step::data: {
                    sha->update(std::string_view(step.bytes.data(), step.bytes.size()));
                    current.size += step.bytes.size();
                    // Kept for a later block; the queue's bound keeps their number small.
                    std::lock_guard spare_lock(mutex_);
                    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(step.bytes));
                    break;
                }
                case Step::end: {
                    if (step.complete) current.sha256 = sha->hex();
                    std::string key = current.path;
                    files_[key] = std::move(current);
                    break;
                }
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_, room_, drained_;
    std::deque<Step> steps_;
    std::vector<std::vector<char>> spare_;
    std::size_t queued_ = 0;
    bool closed_ = false;
    bool idle_ = true;
    std::map<std::string, UnpackedFile> files_;  // the worker's alone until it is drained
    const std::size_t queue_bytes_;
    std::thread worker_;
};

struct WalkTotals {
    std::uint64_t declared = 0;   // the sizes the entry headers state
    std::uint64_t footprint = 0;  // with a block size: the room those entries take on disk
};

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t block) {
    if (block == 0) return bytes;
    std::uint64_t blocks = bytes / block + (bytes % block != 0);
    return blocks > UINT64_MAX / block ? UINT64_MAX : blocks * block;
}

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

void read_format(archive* in, ArchiveFormat format) {
    if (format == ArchiveFormat::zip) {
        archive_read_support_format_zip(in);
        // The zip this reads is the game package, whose SHA-256 was checked as a whole
        // before it is unpacked, and whose files are hashed again for the record of the
        // installed files: a CRC-32 of each entry would check the same bytes a third time,
        // at a third of the unpack's time.
        archive_read_set_options(in, "zip:ignorecrc32");
    } else {
        archive_read_support_filter_gzip(in);
        archive_read_support_format_tar(in);
    }
}
// Appends what `lister` holds to `listing`, in path order; a file it could not hash on the
// way is read back from disk below `root`.
std::expected<void, UnpackError> take_listing(FileLister& lister, const fs::path& root,
                                              std::vector<UnpackedFile>& listing) {
    for (auto& [relative, file] : lister.finish()) {
        if (file.sha256.empty()) {
            // Written out of order: what counts is what is on disk.
            auto read_back = hash_whole_file(root / relative);
            if (!read_back) return std::unexpected(failed(relative + ": " + read_back.error()));
            file = UnpackedFile{relative, read_back->first, std::move(read_back->second)};
        }
        listing.push_back(std::move(file));
    }
    return {};
}


// Copies the data of the entry just read from `in` into the file `out` has begun, block by
// block, and with `lister` lists it as `relative`. `stop` is asked before every block;
// `count` adds a block's bytes to the total held against the cap and says whether it still
// holds. The lister hashes the blocks while they come in order and cover the whole entry.
std::expected<void, UnpackError> copy_entry_data(archive* in, DiskWriter& out, archive_entry* entry,
                                                 const std::string& name, const std::string& relative,
                                                 const UnpackLimits& limits, const std::function<bool()>& stop,
                                                 const std::function<bool(std::size_t)>& count, FileLister* lister) {
    if (lister) lister->begin(relative);
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    // Hashed on the way to disk while the blocks come in order; an archive that leaves
    // holes or goes back is read back from disk once the entry is written.
    std::uint64_t hashed = 0;
    std::uint64_t data_end = 0;  // where the entry's data ends in the file
    std::uint64_t next = 0;      // where a block without an offset of its own goes
    bool in_order = true;
    for (;;) {
        if (stop()) return std::unexpected(stopped());
        int rr = archive_read_data_block(in, &block, &size, &offset);
        if (rr == ARCHIVE_EOF) break;
        // A warning here says the entry's data is not what its headers state (its size).
        if (rr < ARCHIVE_OK) return std::unexpected(failed(name + ": " + library_error(in, "damaged entry")));
        if (!count(size)) return std::unexpected(failed(too_large(limits)));
        const std::uint64_t at = offset >= 0 ? static_cast<std::uint64_t>(offset) : next;
        if (auto written = out.write(name, block, size, at); !written) return written;
        next = at + size;
        data_end = std::max(data_end, at + size);
        if (in_order) {
            if (offset < 0 || static_cast<std::uint64_t>(offset) != hashed) {
                in_order = false;
            } else {
                if (lister) lister->data(block, size);
                hashed += size;
            }
        }
    }
    // An entry whose data is shorter or longer than its header says is damaged: written as
    // it is, it would end short, or keep the extra bytes.
    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) != data_end)
        return std::unexpected(failed(name + ": its data does not match its stated size"));
    if (lister) lister->end(in_order && hashed == data_end);
    return {};
}

// What a walk of the headers tells about the entries to write: the policy's judgement of
// the tree they make, before anything is written, and what decides how to unpack.
struct Survey {
    std::uint64_t files = 0;       // regular files
    std::uint64_t file_bytes = 0;  // the sizes their headers state
    // Two entries name the same place, or an entry lies below one that is not a folder:
    // then the order the entries are written in decides what ends up on disk.
    bool clash = false;
    // The folders and symlinks, as they are to be written, in archive order.
    std::vector<EntryPtr> folders_and_links;
    std::unordered_set<std::string> paths, leaves, parents;

    // The tree as the entries read so far leave it, by folded path (names.h), so that it is
    // the tree a folding volume makes as well: the kind of every path named or implied, the
    // targets of the symlinks, and how each path was first spelled.
    std::unordered_map<std::string, mode_t> kinds;
    std::unordered_map<std::string, std::string> targets;
    std::unordered_map<std::string, std::string> spelled;
    std::unordered_set<std::string> holding;  // folders that other entries lie in
    std::vector<std::pair<std::string, std::vector<std::string>>> links;  // as named, and their parts

    // Judges the entry `name` (its parts below the staging folder, at least one) against
    // the tree so far, then adds it.
    std::expected<void, UnpackError> judge(archive_entry* entry, const std::string& name,
                                           const std::vector<std::string>& parts, mode_t type,
                                           const std::string& target) {
        const std::string path = join(parts);
        // Folding never touches "/", so the folded path has the same components.
        std::vector<std::string> folded_parts = split(folded_name(path));
        if (folded_parts.size() != parts.size()) {
            folded_parts.clear();
            for (const auto& p : parts) folded_parts.push_back(folded_name(p));
        }
        std::string prefix, folded;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) {
                prefix += '/';
                folded += '/';
            }
            prefix += parts[i];
            folded += folded_parts[i];
            auto [first, added] = spelled.try_emplace(folded, prefix);
            if (!added && first->second != prefix)
                return std::unexpected(UnpackError{
                    UnpackFailure::names_collide,
                    first->second + " and " + prefix + ": two entries whose names the volume may treat as one"});
            if (i + 1 == parts.size()) break;
            auto kind = kinds.find(folded);
            if (kind == kinds.end()) continue;
            if (kind->second == AE_IFLNK)
                return std::unexpected(failed(name + ": cannot be written through a symlink"));
            if (kind->second != AE_IFDIR) return std::unexpected(failed(name + ": a folder on its path is a file"));
        }
        if (type != AE_IFDIR && holding.contains(folded))
            return std::unexpected(failed(name + ": would replace a folder that holds other entries"));
        note(entry, parts, type);

        // The entry is in place: its folders, then itself.
        std::string up;
        for (std::size_t i = 0; i + 1 < folded_parts.size(); ++i) {
            up += (i ? "/" : "") + folded_parts[i];
            kinds.try_emplace(up, AE_IFDIR);
            holding.insert(up);
        }
        kinds[folded] = type;
        if (type != AE_IFLNK) {
            targets.erase(folded);
            return {};
        }
        targets[folded] = target;
        if (!leads_inside(parts)) return std::unexpected(failed(name + ": symlink leads outside the archive"));
        links.emplace_back(name, parts);
        return {};
    }

    // Once every entry is read: the symlinks of the finished tree, each of which a later
    // entry may have made lead elsewhere.
    std::expected<void, UnpackError> finish() {
        for (const auto& [name, parts] : links) {
            if (!targets.contains(folded_name(join(parts)))) continue;  // replaced by a later entry
            if (!leads_inside(parts)) return std::unexpected(failed(name + ": symlink leads outside the archive"));
        }
        return {};
    }

private:
    bool leads_inside(const std::vector<std::string>& parts) const {
        return link_leads_inside(parts, [&](const std::string& relative) -> std::optional<std::string> {
            auto t = targets.find(folded_name(relative));
            if (t == targets.end()) return std::nullopt;
            return t->second;
        });
    }

    void note(archive_entry* entry, const std::vector<std::string>& parts, mode_t type) {
        std::string prefix;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            prefix += (i ? "/" : "") + parts[i];
            if (leaves.contains(prefix)) clash = true;
            parents.insert(prefix);
        }
        std::string path = join(parts);
        if (type != AE_IFDIR) {
            if (parents.contains(path)) clash = true;
            leaves.insert(path);
        }
        if (!paths.insert(std::move(path)).second) clash = true;
        if (type == AE_IFREG) {
            ++files;
            if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
                file_bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
        } else {
            folders_and_links.emplace_back(archive_entry_clone(entry), archive_entry_free);
        }
    }
};

// Reads the archive entry by entry under the policy; with `root` empty only the headers
// are judged (and, with `survey`, judged as a tree and noted), otherwise every entry is
// written below `root` (a canonical path). Gives the totals the entry headers state.
std::expected<WalkTotals, UnpackError> walk_archive(const fs::path& package, ArchiveFormat format,
                                                    const UnpackLimits& limits, const fs::path& root,
                                                    std::uint64_t block_size = 0, Survey* survey = nullptr) {
    const bool writing = !root.empty();
    const mode_t umask = process_umask();
    Utf8Names utf8;
    ZipNames stored;
    if (format == ArchiveFormat::zip)
        if (auto read = stored.read(package); !read) return std::unexpected(read.error());
    ReadPtr in(archive_read_new(), archive_read_free);
    if (!in) return std::unexpected(failed("could not start the archive reader"));
    read_format(in.get(), format);
    std::optional<RootFolder> root_folder;
    std::optional<DiskWriter> out;
    if (writing) {
        auto opened = RootFolder::open(root);
        if (!opened) return std::unexpected(opened.error());
        root_folder.emplace(std::move(*opened));
        out.emplace(root_folder->fd());
        out->set_implied_folder_mode(settled_mode(0777, true, umask));
    }

    if (archive_read_open_filename(in.get(), package.c_str(), writing ? kReadBlock : kHeaderBlock) != ARCHIVE_OK)
        return std::unexpected(failed(library_error(in.get(), "unreadable archive")));

    std::uint64_t entries = 0;
    std::uint64_t declared = 0;  // sizes the headers state
    std::uint64_t written = 0;   // bytes actually unpacked
    std::uint64_t footprint = 0;
    std::set<std::string> folders;  // counted once each, for the footprint
    std::vector<std::vector<std::string>> links;
    std::optional<FileLister> lister;
    if (writing && limits.listing) lister.emplace();
    std::optional<Writeback> writeback;
    if (writing) writeback.emplace();
    for (;;) {
        if (stop_asked(limits)) return std::unexpected(stopped());
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(failed(library_error(in.get(), "damaged archive")));
        if (++entries > limits.max_entries)
            return std::unexpected(failed("the archive has more than " + std::to_string(limits.max_entries) + " entries"));

        std::string name = stored.stored(entry_text(entry, archive_entry_pathname_utf8, archive_entry_pathname));
        auto parts = entry_components(name);
        if (!parts) return std::unexpected(failed(name + ": entry outside the archive"));
        // Refused before anything is written: a hard link would link (and chmod) through
        // whatever its target names.
        if (archive_entry_hardlink(entry)) return std::unexpected(failed(name + ": hard links are not unpacked"));
        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected(failed(name + ": unsupported entry type"));
        // Only a folder may stand for the archive's own root ("./"): a file of that name would
        // be skipped unwritten, its data never read nor checked (a link is refused below).
        if (parts->empty() && type == AE_IFREG)
            return std::unexpected(failed(name + ": a file cannot take the name of the archive's own folder"));
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            declared += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (declared > limits.max_total_bytes) return std::unexpected(failed(too_large(limits)));
        }
        std::string target;
        if (type == AE_IFLNK) {
            target = entry_text(entry, archive_entry_symlink_utf8, archive_entry_symlink);
            if (target.empty() || target.front() == '/' || parts->empty())
                return std::unexpected(failed(name + ": symlink leads outside the archive"));
        }
        if (block_size != 0) {
            // Every folder on the entry's path takes a block of its own, once.
            std::string prefix;
            const std::size_t own = type == AE_IFDIR ? parts->size() : parts->size() - (parts->empty() ? 0 : 1);
            for (std::size_t i = 0; i < own; ++i) {
                prefix += (i ? "/" : "") + (*parts)[i];
                if (folders.insert(prefix).second) footprint = add_capped(footprint, block_size);
            }
            if (type == AE_IFREG) {
                std::uint64_t size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                                         ? static_cast<std::uint64_t>(archive_entry_size(entry))
                                         : 0;
                footprint = add_capped(footprint, round_up(size, block_size));
            } else if (type == AE_IFLNK) {
                footprint = add_capped(footprint, block_size);
            }
        }
        if (survey && !parts->empty())
            if (auto judged = survey->judge(entry, name, *parts, type, target); !judged)
                return std::unexpected(judged.error());
        if (parts->empty() || !writing) continue;  // the archive's own root ("./") changes nothing

        const mode_t mode = settled_mode(archive_entry_perm(entry), type == AE_IFDIR, umask);
        const EntryTimes times = EntryTimes::of(entry);
        const std::string relative = join(*parts);
        if (lister) lister->forget(relative);
        if (type == AE_IFREG) {
            if (auto begun = out->begin_file(name, *parts, mode, times); !begun) return std::unexpected(begun.error());
            auto copied = copy_entry_data(
                in.get(), *out, entry, name, relative, limits, [&] { return stop_asked(limits); },
                [&](std::size_t size) {
                    written += size;
                    return written <= limits.max_total_bytes;
                },
                lister ? &*lister : nullptr);
            if (!copied) return std::unexpected(copied.error());
            if (auto finished = out->finish_file(name); !finished) return std::unexpected(finished.error());
            // Its data starts on its way to disk while the next entries are unpacked.
            writeback->add((root / relative).string());
        } else if (type == AE_IFDIR) {
            if (auto made = out->folder(name, *parts, mode, times); !made) return std::unexpected(made.error());
        } else {
            if (auto made = out->symlink(name, *parts, target, times); !made) return std::unexpected(made.error());
            // Judged on disk at once, so that no later entry can build on a link that leads out.
            if (!link_stays_inside(root, *parts))
                return std::unexpected(failed(name + ": symlink leads outside the archive"));
            links.push_back(*parts);
        }
    }
    if (survey)
        if (auto finished = survey->finish(); !finished) return std::unexpected(finished.error());
    if (!writing) return WalkTotals{declared, footprint};
    if (auto settled = out->settle_folders(); !settled) return std::unexpected(settled.error());
    if (lister) {
        limits.listing->clear();
        if (auto taken = take_listing(*lister, root, *limits.listing); !taken) return std::unexpected(taken.error());
    }
    // A later entry may have turned a folder a link passes through into a link.
    for (const auto& at : links) {
        struct stat st {};
        fs::path on_disk = root / join(at);
        if (::lstat(on_disk.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;  // replaced by a later entry
        if (!link_stays_inside(root, at))
            return std::unexpected(failed(join(at) + ": symlink leads outside the archive"));
    }
    return WalkTotals{declared, footprint};
}

// ---- a zip unpacked by several writer threads ----
// Each writer thread reads the whole package with a reader of its own (the zip reader seeks
// by the central directory, so passing over an entry costs only its header) and writes the
// regular files it claims: every file goes to the first writer that reaches it. Folders and
// symlinks are written after the files, in archive order, on the calling thread. Only
// archives where no order of writing can change the result take this way (see Survey).

constexpr unsigned kMaxWriters = 4;
// Smaller archives are not worth the threads.
constexpr std::uint64_t kParallelMinFiles = 8;
constexpr std::uint64_t kParallelMinBytes = 8 << 20;
constexpr std::size_t kWriterReadBlock = 256 << 10;
// Each writer's hashing thread holds at most this much of the blocks written.
constexpr std::size_t kWriterHashQueueBytes = 4 << 20;
// How often the calling thread asks UnpackLimits::cancelled while the writers work.
constexpr auto kCancelPoll = std::chrono::milliseconds(5);

// What the writer threads share.
struct Crew {
    const fs::path& package;
    const fs::path& root;
    int root_fd;
    const ZipNames& names;
    const UnpackLimits& limits;
    mode_t umask;
    Writeback& writeback;
    std::atomic<std::uint64_t> next_file{0};  // the first regular file no writer has claimed
    std::atomic<std::uint64_t> written{0};    // bytes unpacked by all writers, against the cap
    std::atomic<bool> cancelled{false};
    // The earliest entry (by archive index) that failed; writers stop at the entries after it.
    std::atomic<std::uint64_t> failed_at{UINT64_MAX};
    std::mutex mutex{};
    std::optional<UnpackError> failure{};  // of the entry failed_at
    std::condition_variable finished{};
    unsigned running = 0;

    void fail(std::uint64_t index, UnpackError error) {
        std::lock_guard lock(mutex);
        if (index >= failed_at.load()) return;
        failed_at.store(index);
        failure = std::move(error);
    }
    bool stop_before(std::uint64_t index) const {
        return cancelled.load(std::memory_order_relaxed) || failed_at.load(std::memory_order_relaxed) < index;
    }
};


// The regular file `entry` (archive index `index`) written and, with `lister`, listed.
std::expected<void, UnpackError> write_claimed_file(Crew& crew, archive* in, DiskWriter& out, archive_entry* entry,
                                                    std::uint64_t index, const std::string& name,
                                                    const std::vector<std::string>& parts, FileLister* lister) {
    const std::string relative = join(parts);
    const mode_t mode = settled_mode(archive_entry_perm(entry), false, crew.umask);
    if (auto begun = out.begin_file(name, parts, mode, EntryTimes::of(entry)); !begun) return begun;
    auto copied = copy_entry_data(
        in, out, entry, name, relative, crew.limits, [&] { return crew.stop_before(index); },
        [&](std::size_t size) {
            return crew.written.fetch_add(size, std::memory_order_relaxed) + size <= crew.limits.max_total_bytes;
        },
        lister);
    if (!copied) return std::unexpected(copied.error());
    if (auto finished = out.finish_file(name); !finished) return finished;
    crew.writeback.add((crew.root / relative).string());
    return {};
}

// One writer thread's walk: every header in order, writing the regular files it claims.
void write_claimed_files(Crew& crew, archive* in, DiskWriter& out, FileLister* lister) {
    Utf8Names utf8;
    std::uint64_t file = 0;  // regular files passed
    for (std::uint64_t index = 0;; ++index) {
        if (crew.stop_before(index)) return;
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) return;
        if (r < ARCHIVE_WARN) return crew.fail(index, failed(library_error(in, "damaged archive")));
        if (archive_entry_filetype(entry) != AE_IFREG) continue;
        // The names and types were judged by the walk that chose this way.
        std::string name = crew.names.stored(entry_text(entry, archive_entry_pathname_utf8, archive_entry_pathname));
        auto parts = entry_components(name);
        if (!parts || parts->empty()) continue;
        std::uint64_t mine = file++;
        if (!crew.next_file.compare_exchange_strong(mine, mine + 1)) continue;  // another writer's
        if (auto written = write_claimed_file(crew, in, out, entry, index, name, *parts, lister); !written)
            return crew.fail(index, std::move(written.error()));
    }
}

// Writes what the survey found fit for writer threads; nothing when threads cannot be had
// (the caller then unpacks on one).
std::optional<std::expected<void, UnpackError>> unpack_in_parallel(const fs::path& package, const fs::path& root,
                                                                   const UnpackLimits& limits, Survey& survey,
                                                                   unsigned writers) {
    const mode_t umask = process_umask();
    const mode_t implied = settled_mode(0777, true, umask);
    Utf8Names utf8;
    ZipNames stored;
    if (auto read = stored.read(package); !read) return std::unexpected(read.error());
    auto root_folder = RootFolder::open(root);
    if (!root_folder) return std::unexpected(root_folder.error());
    struct Writer {
        explicit Writer(int root_fd) : out(root_fd) {}
        ReadPtr in{archive_read_new(), archive_read_free};
        DiskWriter out;
        std::optional<FileLister> lister;  // hashes what this writer writes, on a thread of its own
        std::thread thread;
    };
    std::deque<Writer> crew_writers;
    for (unsigned i = 0; i < writers; ++i) {
        auto& w = crew_writers.emplace_back(root_folder->fd());
        if (!w.in) return std::unexpected(failed("could not start the archive reader"));
        read_format(w.in.get(), ArchiveFormat::zip);
        w.out.set_implied_folder_mode(implied);
        if (archive_read_open_filename(w.in.get(), package.c_str(), kWriterReadBlock) != ARCHIVE_OK)
            return std::unexpected(failed(library_error(w.in.get(), "unreadable archive")));
        if (limits.listing) {
            try {
                w.lister.emplace(kWriterHashQueueBytes);
            } catch (const std::system_error&) {
                return std::nullopt;
            }
        }
    }
    DiskWriter out(root_folder->fd());
    out.set_implied_folder_mode(implied);

    Writeback writeback;
    Crew crew{package, root, root_folder->fd(), stored, limits, umask, writeback};
    unsigned started = 0;
    for (auto& w : crew_writers) {
        try {
            {
                std::lock_guard lock(crew.mutex);
                ++crew.running;
            }
            w.thread = std::thread([&crew, &w] {
                try {
                    write_claimed_files(crew, w.in.get(), w.out, w.lister ? &*w.lister : nullptr);
                } catch (const std::exception& e) {
                    crew.fail(0, failed(e.what()));
                }
                std::lock_guard lock(crew.mutex);
                --crew.running;
                crew.finished.notify_all();
            });
            ++started;
        } catch (const std::system_error&) {
            std::lock_guard lock(crew.mutex);
            --crew.running;
            break;
        }
    }
    if (started == 0) return std::nullopt;
    {
        // The pilot's cancel is heard here, for all writers.
        std::unique_lock lock(crew.mutex);
        while (crew.running > 0) {
            if (crew.finished.wait_for(lock, kCancelPoll, [&] { return crew.running == 0; })) break;
            lock.unlock();
            if (stop_asked(limits)) crew.cancelled.store(true);
            lock.lock();
        }
    }
    for (auto& w : crew_writers)
        if (w.thread.joinable()) w.thread.join();
    if (crew.failure) return std::unexpected(std::move(*crew.failure));
    if (crew.cancelled.load() || stop_asked(limits)) return std::unexpected(stopped());
    // A file some writer did not get to (a thread that could not start): the claim count
    // tells, as every file is claimed exactly once.
    if (crew.next_file.load() != survey.files) return std::unexpected(failed("not every file was unpacked"));

    // The folders first (those a file lies in are there already; the others are empty),
    // then the symlinks, in archive order, each judged as it is made: the files are all in
    // place, and none lies below a link (the survey made sure). Last the folders' modes and
    // times, now that nothing more is made in them.
    std::vector<std::vector<std::string>> links;
    for (auto& entry : survey.folders_and_links) {
        if (archive_entry_filetype(entry.get()) != AE_IFDIR) continue;
        std::string name = stored.stored(entry_text(entry.get(), archive_entry_pathname_utf8, archive_entry_pathname));
        auto parts = entry_components(name);
        if (auto made = out.folder(name, *parts, settled_mode(archive_entry_perm(entry.get()), true, umask),
                                   EntryTimes::of(entry.get()));
            !made)
            return std::unexpected(made.error());
    }
    for (auto& entry : survey.folders_and_links) {
        if (archive_entry_filetype(entry.get()) != AE_IFLNK) continue;
        std::string name = stored.stored(entry_text(entry.get(), archive_entry_pathname_utf8, archive_entry_pathname));
        auto parts = entry_components(name);
        std::string target = entry_text(entry.get(), archive_entry_symlink_utf8, archive_entry_symlink);
        if (auto made = out.symlink(name, *parts, target, EntryTimes::of(entry.get())); !made)
            return std::unexpected(made.error());
        if (!link_stays_inside(root, *parts)) return std::unexpected(failed(name + ": symlink leads outside the archive"));
        links.push_back(std::move(*parts));
    }
    if (auto settled = out.settle_folders(); !settled) return std::unexpected(settled.error());
    if (stop_asked(limits)) return std::unexpected(stopped());

    if (limits.listing) {
        // In path order, as the single-threaded walk lists them.
        std::vector<UnpackedFile> listed;
        for (auto& w : crew_writers)
            if (auto taken = take_listing(*w.lister, root, listed); !taken) return std::unexpected(taken.error());
        std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        *limits.listing = std::move(listed);
    }
    for (const auto& at : links)
        if (!link_stays_inside(root, at)) return std::unexpected(failed(join(at) + ": symlink leads outside the archive"));
    return std::expected<void, UnpackError>{};
}

// How many writer threads the zip at `package` gets: 1 where the order of its entries could
// matter, where it is too small to gain, or where the caller asks for one.
unsigned writers_for(const Survey& survey, const UnpackLimits& limits) {
    if (survey.clash || survey.files < kParallelMinFiles || survey.file_bytes < kParallelMinBytes) return 1;
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned n = std::min(kMaxWriters, cores);
    if (limits.max_threads != 0) n = std::min(n, limits.max_threads);
    return static_cast<unsigned>(std::min<std::uint64_t>(n, survey.files));
}

}  // namespace

std::optional<std::string> archive_entry_path(std::string_view name) {
    auto parts = entry_components(name);
    if (!parts) return std::nullopt;
    return join(*parts);
}

std::expected<void, UnpackError> unpack_archive(const fs::path& package, const fs::path& staging, ArchiveFormat format,
                                                const UnpackLimits& limits) {
    std::error_code ec;
    fs::path root = fs::canonical(staging, ec);
    if (ec) return std::unexpected(failed(os_error(ec)));
    // The headers first, without writing: the policy judges the whole tree before anything
    // is written, and the survey tells whether writer threads may share the work.
    Survey survey;
    auto surveyed = walk_archive(package, format, limits, fs::path(), 0, &survey);
    if (!surveyed) return std::unexpected(surveyed.error());
    if (format == ArchiveFormat::zip && limits.max_threads != 1) {
        unsigned writers = writers_for(survey, limits);
        if (limits.threads_used) *limits.threads_used = writers;
        if (writers > 1)
            if (auto done = unpack_in_parallel(package, root, limits, survey, writers)) return *done;
    }
    if (limits.threads_used) *limits.threads_used = 1;
    auto walked = walk_archive(package, format, limits, root);
    if (!walked) return std::unexpected(walked.error());
    return {};
}

std::expected<void, UnpackError> check_archive(const fs::path& package, ArchiveFormat format,
                                               const UnpackLimits& limits) {
    Survey survey;
    auto walked = walk_archive(package, format, limits, fs::path(), 0, &survey);
    if (!walked) return std::unexpected(walked.error());
    return {};
}

std::expected<std::uint64_t, UnpackError> unpacked_size(const fs::path& package, ArchiveFormat format) {
    UnpackLimits unlimited;
    unlimited.max_total_bytes = UINT64_MAX;
    unlimited.max_entries = UINT64_MAX;
    auto walked = walk_archive(package, format, unlimited, fs::path());
    if (!walked) return std::unexpected(walked.error());
    return walked->declared;
}

std::expected<std::uint64_t, UnpackError> unpacked_footprint(const fs::path& package, ArchiveFormat format,
                                                             std::uint64_t block_size) {
    UnpackLimits unlimited;
    unlimited.max_total_bytes = UINT64_MAX;
    unlimited.max_entries = UINT64_MAX;
    auto walked = walk_archive(package, format, unlimited, fs::path(), block_size == 0 ? 1 : block_size);
    if (!walked) return std::unexpected(walked.error());
    return walked->footprint;
}

std::expected<std::vector<UnpackedFile>, std::string> list_unpacked_files(const fs::path& root) {
    std::vector<UnpackedFile> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        auto read = hash_whole_file(it->path());
        if (!read) return std::unexpected(read.error());
        files.push_back(UnpackedFile{it->path().lexically_relative(root).generic_string(), read->first,
                                     std::move(read->second)});
    }
    if (ec) return std::unexpected(os_error(ec));
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return files;
}

std::expected<void, UnpackError> settle_unpacked_tree(const fs::path& staging) {
    std::error_code ec;
    fs::path root = fs::canonical(staging, ec);
    if (ec) return std::unexpected(failed(os_error(ec)));
    const mode_t umask = process_umask();
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(failed(os_error(errno)));
        auto rel = it->path().lexically_relative(root).string();
        if (S_ISLNK(st.st_mode)) {
            auto parts = entry_components(rel);
            if (!parts || !link_stays_inside(root, *parts))
                return std::unexpected(failed(rel + ": symlink leads outside the archive"));
        } else if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            if (::chmod(it->path().c_str(), settled_mode(st.st_mode, S_ISDIR(st.st_mode), umask)) != 0)
                return std::unexpected(failed(rel + ": " + os_error(errno)));
        } else {
            return std::unexpected(failed(rel + ": unsupported entry type"));
        }
    }
    if (ec) return std::unexpected(failed(os_error(ec)));
    return {};
}

}  // namespace veltaris::platform
