#include "content/repair.h"

#include "content/download.h"
#include "content/install.h"
#include "content/install_engine.h"
#include "content/kept_package.h"
#include "content/location.h"
#include "content/zip_directory.h"
#include "platform/archive.h"
#include "platform/below.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/sha256.h"
#include "platform/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <random>
#include <utility>
#include <unordered_map>
#include <vector>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFindingsFormat = "veltaris-findings-v1";
// The folders in which a repair writes its temporary files, so that a repair killed midway
// can have them swept at the next start. Inside the game folder, like the record.
constexpr const char* kJournalName = ".veltaris-repair.json";
constexpr const char* kTemporaryPrefix = ".veltaris-repair.tmp-";
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kBlock = 256 * 1024;
// A symlink's target is read whole; anything longer is not a link this package may hold.
constexpr std::uint64_t kMaxLinkTarget = 4096;
// Folders a repair of files writes into at most.
constexpr std::size_t kMostFolders = 64;

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

RepairResult whole_tree(std::string why) { return RepairResult{RepairResult::Kind::whole_tree, std::move(why), 0}; }
RepairResult failed(std::string sentence) { return RepairResult{RepairResult::Kind::failed, std::move(sentence), 0}; }

// "game/a/b/c.bin" -> {"game/a/b", "c.bin"}.
std::pair<std::string, std::string> split_path(const std::string& path) {
    const auto slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::uint32_t u16_at(const unsigned char* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t u32_at(const unsigned char* p) { return u16_at(p) | u16_at(p + 2) << 16; }

// The mode the package gives an entry: the Unix mode of entries made on Unix or macOS, else
// a plain file (read-only when the DOS attribute says so), as the unpack reads them.
mode_t entry_mode(const ZipEntry& e) {
    const unsigned host = e.version_made_by >> 8;
    mode_t mode = (host == 3 || host == 19) ? static_cast<mode_t>(e.external_attributes >> 16) : 0;
    if ((mode & S_IFMT) == 0) mode = S_IFREG | ((e.external_attributes & 0x01) ? 0444 : 0644);
    return mode;
}

// The permission bits a repaired file is created with (the kernel then takes off the
// umask): no set-id or sticky bits, never group- or other-writable and always readable by
// its owner, as the unpack.
mode_t created_mode(const ZipEntry& e) { return (entry_mode(e) & 0777 & ~mode_t{022}) | 0400; }

// Streams the data of one stored or deflated entry of the package: its local header is
// checked against the central directory's record, and `sink` sees the uncompressed bytes.
// Gives the CRC-32 and length of what came out, or why the entry cannot serve.
struct Streamed {
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
};
std::expected<Streamed, std::string> stream_entry(int package, const ZipEntry& e, std::uint64_t most,
                                                  const std::function<bool()>& cancelled,
                                                  const std::function<bool(std::string_view)>& sink) {
    unsigned char header[kLocalHeaderSize];
    if (platform::read_exactly_at(package, reinterpret_cast<char*>(header), sizeof header, e.local_offset) != 0)
        return std::unexpected("an entry's local header cannot be read");
    if (u32_at(header) != kLocalSignature) return std::unexpected("an entry has no local header");
    const std::uint32_t name_length = u16_at(header + 26);
    const std::uint32_t extra_length = u16_at(header + 28);
    if (u16_at(header + 8) != e.method || name_length != e.name.size())
        return std::unexpected("an entry's local header disagrees with the central directory");
    std::string name(name_length, '\0');
    if (platform::read_exactly_at(package, name.data(), name.size(), e.local_offset + kLocalHeaderSize) != 0 ||
        name != e.name)
        return std::unexpected("an entry's local header names another file");
    const std::uint64_t data_at = e.local_offset + kLocalHeaderSize + name_length + extra_length;
    if (data_at > e.extent_end || e.extent_end - data_at < e.compressed_size)
        return std::unexpected("an entry's data runs past its extent");
    if (e.method != 0 && e.method != 8) return std::unexpected("an entry is compressed with an unknown method");
    if (e.uncompressed_size > most) return std::unexpected("an entry is larger than the file it must give");

    Streamed out;
    out.crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
    auto emit = [&](const unsigned char* bytes, std::size_t n) {
        out.crc = static_cast<std::uint32_t>(::crc32(out.crc, bytes, static_cast<uInt>(n)));
        out.length += n;
        return out.length <= most && sink(std::string_view(reinterpret_cast<const char*>(bytes), n));
    };
    std::vector<unsigned char> in(kBlock);
    std::uint64_t left = e.compressed_size;
    std::uint64_t at = data_at;

    if (e.method == 0) {
        if (e.compressed_size != e.uncompressed_size) return std::unexpected("a stored entry states two sizes");
        while (left > 0) {
            if (cancelled && cancelled()) return std::unexpected(std::string(kInstallCancelled));
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            if (platform::read_exactly_at(package, reinterpret_cast<char*>(in.data()), n, at) != 0)
                return std::unexpected("an entry's data cannot be read");
            if (!emit(in.data(), n)) return std::unexpected("write");
            left -= n;
            at += n;
        }
        return out;
    }

    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected("the inflater could not start");
    struct End {
        z_stream& z;
        ~End() { inflateEnd(&z); }
    } end{z};
    std::vector<unsigned char> buffer(kBlock);
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        if (cancelled && cancelled()) return std::unexpected(std::string(kInstallCancelled));
        if (z.avail_in == 0) {
            if (left == 0) return std::unexpected("an entry's deflated data ends early");
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, in.size()));
            if (platform::read_exactly_at(package, reinterpret_cast<char*>(in.data()), n, at) != 0)
                return std::unexpected("an entry's data cannot be read");
            left -= n;
            at += n;
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) return std::unexpected("an entry's deflated data is damaged");
        const std::size_t produced = buffer.size() - z.avail_out;
        if (produced && !emit(buffer.data(), produced)) return std::unexpected("write");
    }
    if (left != 0 || z.avail_in != 0) return std::unexpected("an entry's deflated data ends before its stated size");
    return out;
}

// Opens `folder` below the payload root, creating the folders of it that are missing (as
// the unpack makes implied folders: 0755 less the umask). No link is followed; a link or a
// file where a folder belongs gives -1 with errno set.
int open_or_make_folder(const fs::path& root, const std::string& folder) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    std::size_t start = 0;
    while (start <= folder.size()) {
        std::size_t end = folder.find('/', start);
        if (end == std::string::npos) end = folder.size();
        const std::string part = folder.substr(start, end - start);
        int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) {
                const int err = errno;
                ::close(dir);
                errno = err;
                return -1;
            }
            next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        const int err = errno;
        ::close(dir);
        if (next < 0) {
            errno = err;
            return -1;
        }
        dir = next;
        start = end + 1;
    }
    return dir;
}

std::string temporary_name() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return kTemporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(rng());
}

// A listed path the journal or the findings may name: below "game", no "." or "..".
bool safe_game_path(const std::string& path) {
    if (path != "game" && !path.starts_with("game/")) return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

// One file to put back: where it goes and what the record says of it.
struct Target {
    const ListedFile* listed = nullptr;
    const ZipEntry* entry = nullptr;
    std::string folder;  // below the payload root
    std::string name;
    std::string temporary;  // once written
    Fd file;                // the temporary file, open until it is synced
};

// Removes the temporary files written so far (the folders stay open in `folders`).
void discard(std::vector<Target>& targets, const std::map<std::string, Fd>& folders) {
    for (Target& t : targets) {
        if (t.temporary.empty()) continue;
        (void)::unlinkat(folders.at(t.folder).fd, t.temporary.c_str(), 0);
        t.temporary.clear();
    }
}

// Writes `name` in the game folder (reached without following a link) through a temporary
// name and a rename, so that a reader sees all of it or none. Not synced: both files it
// serves for are hints. A journal lost with the power leaves temporary files that nothing
// lists (Verify and the next repair pass them by), never a wrong game file.
std::expected<void, std::string> write_in_game(const fs::path& root, const char* name, const std::string& text) {
    Fd game(platform::open_below(root, "game", O_RDONLY | O_DIRECTORY));
    if (!game) return std::unexpected(platform::os_error(errno));
    const std::string temporary = std::string(kTemporaryPrefix) + "hint";
    Fd out(::openat(game.fd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(platform::os_error(errno));
    if (auto w = platform::write_all(out.fd, text); !w) {
        (void)::unlinkat(game.fd, temporary.c_str(), 0);
        return std::unexpected(w.error());
    }
    if (::renameat(game.fd, temporary.c_str(), game.fd, name) != 0) {
        const int err = errno;
        (void)::unlinkat(game.fd, temporary.c_str(), 0);
        return std::unexpected(platform::os_error(err));
    }
    return {};
}

}  // namespace

void record_findings(const fs::path& root, const FileList& list, const VerifyReport& report) {
    Json paths = Json::array();
    for (const auto* named : {&report.damaged, &report.missing})
        for (const std::string& p : *named)
            if (p.starts_with("game/")) paths.push_back(p);
    if (paths.empty()) {
        if (int game = platform::open_below(root, "game", O_RDONLY | O_DIRECTORY); game >= 0) {
            (void)::unlinkat(game, kFindingsName, 0);
            ::close(game);
        }
        return;
    }
    Json j = Json::object();
    j["format"] = kFindingsFormat;
    j["shell_version"] = list.shell_version;
    j["version"] = list.version;
    j["paths"] = std::move(paths);
    (void)write_in_game(root, kFindingsName, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::set<std::string> read_findings(const fs::path& root, const FileList& list) {
    std::set<std::string> out;
    auto text = platform::read_below(root, std::string("game/") + kFindingsName);
    if (!text || text->size() > (std::size_t{64} << 20)) return out;
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object() || j.value("format", "") != kFindingsFormat || j.value("shell_version", "") != list.shell_version)
        return out;
    auto paths = j.find("paths");
    if (paths == j.end() || !paths->is_array()) return out;
    std::set<std::string_view> listed;
    for (const ListedFile& f : list.files) listed.insert(f.path);
    for (const Json& p : *paths)
        if (p.is_string() && listed.contains(p.get_ref<const std::string&>())) out.insert(p.get<std::string>());
    return out;
}

void sweep_repair_leftovers(const fs::path& root) {
    Fd game(platform::open_below(root, "game", O_RDONLY | O_DIRECTORY));
    if (!game) return;
    (void)::unlinkat(game.fd, (std::string(kTemporaryPrefix) + "hint").c_str(), 0);
    auto text = platform::read_below(root, std::string("game/") + kJournalName);
    if (!text) return;
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_array()) {
        for (const Json& folder : j) {
            if (!folder.is_string() || !safe_game_path(folder.get<std::string>())) continue;
            int fd = platform::open_below(root, folder.get<std::string>(), O_RDONLY | O_DIRECTORY);
            if (fd < 0) continue;
            DIR* d = ::fdopendir(fd);
            if (!d) {
                ::close(fd);
                continue;
            }
            std::vector<std::string> leftovers;
            while (dirent* e = ::readdir(d))
                if (std::string_view(e->d_name).starts_with(kTemporaryPrefix)) leftovers.emplace_back(e->d_name);
            for (const std::string& name : leftovers) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
            ::closedir(d);
        }
    }
    (void)::unlinkat(game.fd, kJournalName, 0);
}

RepairResult repair_from_package(const RepairRequest& request) {
    const fs::path& root = request.payload_root;
    sweep_repair_leftovers(root);

    // ---- which files: the last check's findings and what the metadata shows ----
    const std::set<std::string> suspects = read_findings(root, request.list);
    // The game's files by folder; a folder is opened once, and stays open only when a file
    // in it is to be put back (a game has thousands of folders).
    std::map<std::string, std::vector<const ListedFile*>> by_folder;
    for (const ListedFile& f : request.list.files)
        if (f.path.starts_with("game/")) by_folder[split_path(f.path).first].push_back(&f);  // content has its own pass
    std::map<std::string, Fd> folders;  // below the payload root; missing ones made later
    std::vector<Target> targets;
    for (const auto& [folder, files] : by_folder) {
        Fd fd(platform::open_below(root, folder, O_RDONLY | O_DIRECTORY));
        if (!fd && errno != ENOENT) return whole_tree("a folder of the game is not a real folder: " + folder);
        const std::size_t before = targets.size();
        for (const ListedFile* f : files) {
            const std::string name = split_path(f->path).second;
            bool damaged = !fd;
            if (fd) {
                struct stat st {};
                if (::fstatat(fd.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno != ENOENT) return whole_tree("a file of the game cannot be looked at: " + f->path);
                    damaged = true;
                } else if (S_ISDIR(st.st_mode)) {
                    return whole_tree("a folder stands where a file of the game belongs: " + f->path);
                } else {
                    damaged = !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != f->size ||
                              suspects.contains(f->path);
                }
            }
            if (damaged) targets.push_back(Target{f, nullptr, folder, name, {}, {}});
        }
        if (fd && targets.size() != before) folders.emplace(folder, std::move(fd));
    }

    // Each folder that files go back into stays open to the end; damage spread over many
    // folders is unpacked whole instead (a process has few descriptors to spare).
    std::set<std::string> target_folders;
    for (const Target& t : targets) target_folders.insert(t.folder);
    if (target_folders.size() > kMostFolders) return whole_tree("damage in more folders than a repair of files takes");

    // ---- the package's directory: every target must have a usable entry ----
    Fd package(::open(request.package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!package) return whole_tree("the kept package cannot be opened");
    auto directory = read_zip_directory_fd(package.fd);
    if (!directory) return whole_tree("the kept package's directory cannot be read: " + directory.error());
    std::unordered_map<std::string, const ZipEntry*> by_path;
    by_path.reserve(directory->entries.size());
    for (const ZipEntry& e : directory->entries)
        if (auto p = platform::archive_entry_path(e.name)) by_path.emplace("game/" + *p, &e);

    // The package's symlinks are not in the record: each must still be the link it gives.
    for (const ZipEntry& e : directory->entries) {
        if (!S_ISLNK(entry_mode(e))) continue;
        auto p = platform::archive_entry_path(e.name);
        if (!p) continue;
        std::string target;
        auto read = stream_entry(package.fd, e, kMaxLinkTarget, nullptr, [&](std::string_view bytes) {
            target.append(bytes);
            return true;
        });
        if (!read || read->crc != e.crc32) return whole_tree("a link of the kept package cannot be read");
        auto [folder, name] = split_path("game/" + *p);
        int fd = platform::open_below(root, folder, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return whole_tree("a link of the game is gone: " + *p);
        char on_disk[kMaxLinkTarget + 1];
        const ssize_t n = ::readlinkat(fd, name.c_str(), on_disk, sizeof on_disk);
        ::close(fd);
        if (n < 0 || std::string_view(on_disk, static_cast<std::size_t>(n)) != target)
            return whole_tree("a link of the game is not as the package has it: " + *p);
    }
    if (targets.empty()) {
        if (request.on_start) request.on_start();
        if (request.begin_swap && !request.begin_swap()) return failed(std::string(kInstallCancelled));
        return RepairResult{RepairResult::Kind::repaired, {}, 0};
    }

    std::uint64_t bytes = 0;
    for (Target& t : targets) {
        auto found = by_path.find(t.listed->path);
        if (found == by_path.end()) return whole_tree("the kept package lacks " + t.listed->path);
        const ZipEntry& e = *found->second;
        if (!S_ISREG(entry_mode(e)) || e.uncompressed_size != t.listed->size)
            return whole_tree("the kept package's entry differs from the record: " + t.listed->path);
        t.entry = &e;
        bytes += t.listed->size;
    }
    if (request.on_start) request.on_start();
    if (request.no_room)
        if (auto sentence = request.no_room(bytes)) return failed(std::move(*sentence));

    // ---- the journal, then each file written beside its place and checked ----
    {
        Json journal = Json::array();
        std::set<std::string> named;
        for (const Target& t : targets)
            if (named.insert(t.folder).second) journal.push_back(t.folder);
        if (auto written = write_in_game(root, kJournalName, journal.dump(-1, ' ', false, Json::error_handler_t::replace)); !written)
            return failed("extract failed: " + written.error());
    }
    auto abandon = [&](RepairResult result) {
        discard(targets, folders);
        sweep_repair_leftovers(root);
        return result;
    };
    bool wrote_a_block = false;
    for (Target& t : targets) {
        if (!folders.contains(t.folder)) {
            int fd = open_or_make_folder(root, t.folder);
            if (fd < 0) {
                const int err = errno;
                if (err == ENOTDIR || err == ELOOP || err == EEXIST)
                    return abandon(whole_tree("a folder of the game is not a real folder: " + t.folder));
                return abandon(failed("extract failed: " + platform::os_error(err)));
            }
            folders.emplace(t.folder, Fd(fd));
        }
        const int dir = folders.at(t.folder).fd;
        t.temporary = temporary_name();
        Fd out(::openat(dir, t.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        created_mode(*t.entry)));
        if (!out) {
            const int err = errno;
            t.temporary.clear();
            return abandon(failed("extract failed: " + platform::os_error(err)));
        }
        platform::Sha256 sha;
        int write_error = 0;
        auto streamed = stream_entry(package.fd, *t.entry, t.listed->size, request.cancelled, [&](std::string_view b) {
            sha.update(b);
            if (auto w = platform::write_all(out.fd, b); !w) {
                write_error = errno ? errno : EIO;
                return false;
            }
            if (!wrote_a_block) transaction_point("repair-writing");  // a file half written
            wrote_a_block = true;
            return true;
        });
        if (!streamed) {
            if (streamed.error() == kInstallCancelled) return abandon(failed(std::string(kInstallCancelled)));
            if (write_error == ENOSPC || write_error == EDQUOT) {
                // The disk filled up after the room was checked: the pilot's room sentence.
                if (request.no_room)
                    if (auto sentence = request.no_room(bytes)) return abandon(failed(std::move(*sentence)));
            }
            if (write_error) return abandon(failed("extract failed: " + platform::os_error(write_error)));
            return abandon(whole_tree(streamed.error() + ": " + t.listed->path));
        }
        // The bytes must be the release's: the record's length and SHA-256 decide, the
        // package's own CRC-32 on the way.
        if (streamed->length != t.listed->size || streamed->crc != t.entry->crc32 ||
            !digest_matches(sha.hex(), t.listed->sha256))
            return abandon(whole_tree("the kept package's entry is damaged: " + t.listed->path));
        // Its bytes start for the disk now; the syncs below then wait for all at once.
        platform::start_writeback(out.fd, 0, t.listed->size);
        t.file = std::move(out);
    }
    for (Target& t : targets) {
        if (::fsync(t.file.fd) != 0) return abandon(failed("extract failed: " + platform::os_error(errno)));
        t.file.reset();
    }
    transaction_point("repair-written");

    if (request.begin_swap && !request.begin_swap()) return abandon(failed(std::string(kInstallCancelled)));

    // ---- each in place, by a rename over the damaged file (a link is replaced as a link) ----
    std::size_t placed = 0;
    for (Target& t : targets) {
        const int dir = folders.at(t.folder).fd;
        if (::renameat(dir, t.temporary.c_str(), dir, t.name.c_str()) != 0) {
            const int err = errno;
            return abandon(failed("extract failed: " + platform::os_error(err)));
        }
        t.temporary.clear();
        ++placed;
        if (placed == 1) transaction_point("repair-placed");
    }
    for (const auto& [folder, fd] : folders) (void)::fsync(fd.fd);
    transaction_point("repair-synced");

    // Done: the journal has nothing left to sweep, the findings are mended.
    if (int game = platform::open_below(root, "game", O_RDONLY | O_DIRECTORY); game >= 0) {
        (void)::unlinkat(game, kJournalName, 0);
        (void)::unlinkat(game, kFindingsName, 0);
        ::close(game);
    }
    return RepairResult{RepairResult::Kind::repaired, {}, placed};
}

awaitable<std::optional<std::expected<void, std::string>>> repair_in_place(App& app, SimulatorId simulator,
                                                                          const Manifest& manifest, const fs::path& root,
                                                                          const Installation& installation,
                                                                          std::optional<FileList>& record) {
    using Outcome = std::optional<std::expected<void, std::string>>;
    auto list = trusted_file_list(root, installation);
    const std::string target_shell = manifest.shell_version.value_or(manifest.version);
    // The record binds the game on disk to the settings' shell version: a game whose
    // executable is gone is repaired this way too.
    if (!list || list->shell_version != target_shell) co_return Outcome{};

    RepairRequest request;
    request.payload_root = root;
    request.list = std::move(*list);
    request.package = root / kKeptPackage;
    request.cancelled = [&app] { return app.install_cancel.requested(); };
    request.on_start = [&] {
        emit(app, simulator, "download", manifest.size_bytes, manifest.size_bytes);
        emit(app, Progress{simulator, "install", 0, 0, std::nullopt, std::nullopt, "unpack"});
    };
    request.begin_swap = [&] {
        if (!app.install_cancel.close()) return false;
        emit(app, Progress{simulator, "install", 0, 0, std::nullopt, std::nullopt, "swap"});
        return true;
    };
    request.no_room = [&](std::uint64_t bytes) -> std::optional<std::string> {
        if (!app.volume_space) return std::nullopt;
        auto space = app.volume_space(root);
        if (!space || space->free_bytes >= bytes) return std::nullopt;
        return room_sentence(*space, bytes);
    };
    const RepairResult result = co_await blocking([&] { return repair_from_package(request); });
    switch (result.kind) {
        case RepairResult::Kind::repaired:
            record = std::move(request.list);
            co_return Outcome{std::expected<void, std::string>{}};
        case RepairResult::Kind::failed: co_return Outcome{std::unexpected(result.message)};
        case RepairResult::Kind::whole_tree: break;
    }
    app.note("repair of " + std::string(to_string(simulator)) + ": the whole game is unpacked again: " + result.message);
    co_return Outcome{};
}

}  // namespace veltaris
