#include "platform/archive.h"

#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/system.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

namespace veltaris::platform {
namespace fs = std::filesystem;

namespace {

std::string library_error(archive* a, std::string_view fallback) {
    const char* e = archive_error_string(a);
    return e && *e ? std::string(e) : std::string(fallback);
}

using ReadPtr = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WritePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;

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

// Follows the symlink at `at` (components below `root`) through what is now on disk,
// links that lead through other links included, and tells whether it stays inside `root`.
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

// The permission bits an unpacked entry gets: no set-id or sticky bits, masked by the
// umask, never writable by group or others. Folders stay usable by their owner so that
// the next update can replace them.
mode_t settled_mode(mode_t stored, bool folder, mode_t umask) {
    mode_t mode = stored & 0777 & ~umask & ~mode_t{022};
    return folder ? (mode | 0700) : mode;
}

std::string entry_text(archive_entry* entry, const char* (*utf8)(archive_entry*), const char* (*mbs)(archive_entry*)) {
    if (const char* s = utf8(entry)) return s;
    if (const char* s = mbs(entry)) return s;
    return {};
}

UnpackError failed(std::string message) { return UnpackError{UnpackFailure::failed, std::move(message)}; }

// A step of writing to disk failed: every warning of the disk writer counts, since it
// reports a short or failed write() or a failed chmod/utimes as ARCHIVE_WARN. With an
// error number the system refused the write (a full disk); without one the writer's own
// policy refused the entry (writing through a link), which is the archive's fault.
UnpackError write_failed(archive* out, std::string_view name, std::string_view fallback) {
    int err = archive_errno(out);
    std::string text = library_error(out, fallback);
    if (err > 0) text += " (os error " + std::to_string(err) + ")";
    if (!name.empty()) text = std::string(name) + ": " + text;
    if (err <= 0) return failed(std::move(text));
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
// copies of the blocks it writes, at most kHashQueueBytes of them waiting at once.
class FileLister {
public:
    FileLister() : worker_([this] { run(); }) {}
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
    static constexpr std::size_t kHashQueueBytes = 16 << 20;
    static constexpr std::size_t kSpareBuffers = 64;
    struct Step {
        enum Kind { forget, begin, data, end } kind;
        std::string path;
        std::vector<char> bytes;
        bool complete;
    };

    void put(Step step) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_ < kHashQueueBytes; });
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
    std::thread worker_;
};

// Reads the archive entry by entry under the policy; with `root` empty only the headers
// are judged, otherwise every entry is written below `root` (a canonical path).
// Gives the total of the sizes the entry headers state.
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

std::expected<WalkTotals, UnpackError> walk_archive(const fs::path& package, ArchiveFormat format,
                                                    const UnpackLimits& limits, const fs::path& root,
                                                    std::uint64_t block_size = 0) {
    const bool writing = !root.empty();
    const mode_t umask = process_umask();
    ReadPtr in(archive_read_new(), archive_read_free);
    WritePtr out(archive_write_disk_new(), archive_write_free);
    if (!in || !out) return std::unexpected(failed("could not start the archive reader"));
    if (format == ArchiveFormat::zip) {
        archive_read_support_format_zip(in.get());
        // The zip this reads is the game package, whose SHA-256 was checked as a whole
        // before it is unpacked, and whose files are hashed again for the record of the
        // installed files: a CRC-32 of each entry would check the same bytes a third time,
        // at a third of the unpack's time.
        archive_read_set_options(in.get(), "zip:ignorecrc32");
    } else {
        archive_read_support_filter_gzip(in.get());
        archive_read_support_format_tar(in.get());
    }
    // Absolute names and ".." are refused below, before the staging prefix is added; the
    // disk writer then refuses ".." and writing through any symlink as well.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);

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

        std::string name = entry_text(entry, archive_entry_pathname_utf8, archive_entry_pathname);
        auto parts = entry_components(name);
        if (!parts) return std::unexpected(failed(name + ": entry outside the archive"));
        // Refused before anything is written: libarchive would otherwise link (and chmod)
        // through whatever the target names.
        if (archive_entry_hardlink(entry)) return std::unexpected(failed(name + ": hard links are not unpacked"));
        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
            return std::unexpected(failed(name + ": unsupported entry type"));
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            declared += static_cast<std::uint64_t>(archive_entry_size(entry));
            if (declared > limits.max_total_bytes) return std::unexpected(failed(too_large(limits)));
        }
        if (type == AE_IFLNK) {
            std::string target = entry_text(entry, archive_entry_symlink_utf8, archive_entry_symlink);
            if (target.empty() || target.front() == '/' || parts->empty())
                return std::unexpected(failed(name + ": symlink leads outside the archive"));
            archive_entry_copy_symlink(entry, target.c_str());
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
        if (parts->empty() || !writing) continue;  // the archive's own root ("./") changes nothing

        archive_entry_set_perm(entry, settled_mode(archive_entry_perm(entry), type == AE_IFDIR, umask));
        std::string full = (root / join(*parts)).string();
        archive_entry_copy_pathname(entry, full.c_str());

        if (archive_write_header(out.get(), entry) < ARCHIVE_OK)
            return std::unexpected(write_failed(out.get(), name, "could not be created"));
        const std::string relative = join(*parts);
        if (lister) lister->forget(relative);
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            // Hashed on the way to disk while the blocks come in order; an archive that
            // leaves holes or goes back is read back from disk once the entry is written.
            if (lister) lister->begin(relative);
            std::uint64_t hashed = 0;
            std::uint64_t data_end = 0;  // where the entry's data ends in the file
            bool in_order = true;
            for (;;) {
                if (stop_asked(limits)) return std::unexpected(stopped());
                int rr = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                // A warning here says the entry's data is not what its headers state (its size).
                if (rr < ARCHIVE_OK)
                    return std::unexpected(failed(name + ": " + library_error(in.get(), "damaged entry")));
                written += size;
                if (written > limits.max_total_bytes) return std::unexpected(failed(too_large(limits)));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_OK)
                    return std::unexpected(write_failed(out.get(), name, "could not be written"));
                if (offset >= 0) data_end = std::max(data_end, static_cast<std::uint64_t>(offset) + size);
                if (lister && in_order) {
                    if (offset < 0 || static_cast<std::uint64_t>(offset) != hashed) {
                        in_order = false;
                    } else {
                        lister->data(block, size);
                        hashed += size;
                    }
                }
            }
            // An entry whose data is shorter or longer than its header says is damaged: the
            // disk writer would pad it with zeros to the stated size, or keep the extra bytes.
            if (archive_entry_size_is_set(entry) &&
                static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) != data_end)
                return std::unexpected(failed(name + ": its data does not match its stated size"));
            if (hashed != data_end) in_order = false;
            if (lister) lister->end(in_order);
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_OK)
            return std::unexpected(write_failed(out.get(), name, "could not be finished"));
        // Its data starts on its way to disk while the next entries are unpacked.
        if (type == AE_IFREG) writeback->add(std::move(full));
        if (type == AE_IFLNK) {
            // Judged on disk at once, so that no later entry can build on a link that leads out.
            if (!link_stays_inside(root, *parts))
                return std::unexpected(failed(name + ": symlink leads outside the archive"));
            links.push_back(*parts);
        }
    }
    if (!writing) return WalkTotals{declared, footprint};
    // Applies the deferred permission bits and times of folders.
    if (archive_write_close(out.get()) < ARCHIVE_OK)
        return std::unexpected(write_failed(out.get(), "", "could not finish unpacking"));
    if (lister) {
        limits.listing->clear();
        for (auto& [relative, file] : lister->finish()) {
            if (file.sha256.empty()) {
                // Written out of order: what counts is what is on disk.
                auto read_back = hash_whole_file(root / relative);
                if (!read_back) return std::unexpected(failed(relative + ": " + read_back.error()));
                file = UnpackedFile{relative, read_back->first, std::move(read_back->second)};
            }
            limits.listing->push_back(std::move(file));
        }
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

}  // namespace

std::optional<std::string> archive_entry_path(std::string_view name) {
    auto parts = entry_components(name);
    if (!parts) return std::nullopt;
    return join(*parts);
}

std::expected<void, UnpackError> unpack_archive(const fs::path& package, const fs::path& staging, ArchiveFormat format,
                                                const UnpackLimits& limits) {
    // Entries are written below the staging folder's canonical path, so that libarchive's
    // check against writing through symlinks sees no link above the staging folder.
    std::error_code ec;
    fs::path root = fs::canonical(staging, ec);
    if (ec) return std::unexpected(failed(os_error(ec)));
    auto walked = walk_archive(package, format, limits, root);
    if (!walked) return std::unexpected(walked.error());
    return {};
}

std::expected<void, UnpackError> check_archive(const fs::path& package, ArchiveFormat format,
                                               const UnpackLimits& limits) {
    auto walked = walk_archive(package, format, limits, fs::path());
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
