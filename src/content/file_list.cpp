#include "content/file_list.h"

#include "content/download.h"
#include "content/install_engine.h"
#include "content/location.h"
#include "content/manifest.h"
#include "content/repair.h"
#include "platform/below.h"
#include "platform/files.h"
#include "platform/json_strict.h"
#include "platform/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#include <cerrno>
#include <chrono>
#include <limits>
#include <set>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFormat = "veltaris-game-files-v1";
// Progress of a check is sent at most this often (plus once at the end): hashing runs far
// faster than a page wants to redraw.
constexpr auto kProgressEvery = std::chrono::milliseconds(100);
// Files hashed at once at most: enough to keep a fast disk and the SHA-256 units busy.
constexpr std::size_t kVerifyThreads = 8;

// A listed path must stay inside "game" or "content" of the payload root.
bool safe_listed_path(std::string_view path) {
    // The slash belongs to the prefix, so "game" alone and "gamefiles/a" are both refused.
    if (!(path.starts_with("game/") || path.starts_with("content/"))) return false;
    std::size_t start = 0;
    // `<=` lets the loop look at the empty part after a trailing slash: for "game/" the second
    // round starts at 5, the size, finds an empty part and refuses the path. After an ordinary
    // last part `start` becomes size + 1 and the loop ends.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) return false;
        start = end + 1;
    }
    return true;
}

bool is_digest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Reads a record's text straight into a FileList. Members are known by their place: the
// top object's "format", "shell_version", "version" and "files", and each entry's "path",
// "size" and "sha256"; any other member is passed over whatever it holds.
class RecordReader : public nlohmann::json_sax<Json> {
public:
    bool complete() const {
        return done_ && format_ && *format_ == kFormat && has_shell_ && has_version_ && has_files_;
    }
    FileList take() { return std::move(list_); }

    bool null() override { return scalar(Kind::other); }
    bool boolean(bool) override { return scalar(Kind::other); }
    bool number_integer(number_integer_t) override { return scalar(Kind::other); }
    bool number_unsigned(number_unsigned_t v) override {
        unsigned_ = v;
        return scalar(Kind::number);
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Kind::other); }
    bool string(string_t& v) override {
        string_ = std::move(v);
        return scalar(Kind::text);
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (skipping_ > 0) return true;
        if (depth_ == 1) {
            member_ = k == "format" ? Member::format
                      : k == "shell_version" ? Member::shell_version
                      : k == "version" ? Member::version
                      : k == "files" ? Member::files
                                     : Member::other;
        } else {
            member_ = k == "path" ? Member::path : k == "size" ? Member::size : k == "sha256" ? Member::sha256 : Member::other;
        }
        if (member_ == Member::other) return true;
        const unsigned bit = 1u << static_cast<unsigned>(member_);
        unsigned& seen = depth_ == 1 ? top_seen_ : entry_seen_;
        if (seen & bit) return false;  // a repeated member this reader knows
        seen |= bit;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { text, number, other };
    enum class Member : unsigned { format, shell_version, version, files, path, size, sha256, other };

    // A value that is neither an object nor an array, where the reader stands.
    bool scalar(Kind kind) {
        if (skipping_ > 0) return true;
        if (depth_ == 0) return false;  // the record is an object
        if (depth_ == 1) {
            switch (member_) {
                case Member::format: format_ = std::move(string_); return kind == Kind::text;
                case Member::shell_version: list_.shell_version = std::move(string_); has_shell_ = true; return kind == Kind::text;
                case Member::version: list_.version = std::move(string_); has_version_ = true; return kind == Kind::text;
                case Member::files: return false;
                default: return true;
            }
        }
        if (depth_ == 2) return false;  // an entry that is not an object
        ListedFile& f = list_.files.back();
        switch (member_) {
            case Member::path: f.path = std::move(string_); return kind == Kind::text;
            case Member::sha256: f.sha256 = std::move(string_); return kind == Kind::text;
            case Member::size: f.size = unsigned_; return kind == Kind::number;
            default: return true;
        }
    }
    bool open(bool object) {
        if (++frames_ > json::kMaxDepth) return false;
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (depth_ == 0) {
            if (!object) return false;
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            if (member_ == Member::files) {
                if (object) return false;
                has_files_ = true;
                depth_ = 2;
                return true;
            }
            if (member_ != Member::other) return false;  // a text member holding a container
            skipping_ = 1;
            return true;
        }
        if (depth_ == 2) {
            if (!object) return false;
            list_.files.emplace_back();
            entry_seen_ = 0;
            depth_ = 3;
            return true;
        }
        if (member_ != Member::other) return false;
        skipping_ = 1;
        return true;
    }
    bool close() {
        --frames_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        if (depth_ == 3) {
            constexpr unsigned all = (1u << static_cast<unsigned>(Member::path)) |
                                     (1u << static_cast<unsigned>(Member::size)) |
                                     (1u << static_cast<unsigned>(Member::sha256));
            if ((entry_seen_ & all) != all) return false;
            depth_ = 2;
            member_ = Member::other;
            return true;
        }
        if (depth_ == 2) {
            depth_ = 1;
            member_ = Member::other;
            return true;
        }
        depth_ = 0;
        done_ = true;
        return true;
    }

    FileList list_;
    std::optional<std::string> format_;
    bool has_shell_ = false, has_version_ = false, has_files_ = false, done_ = false;
    int depth_ = 0;          // 0 outside, 1 the record, 2 its files, 3 an entry
    std::size_t frames_ = 0;  // open objects and arrays, skipped ones included
    int skipping_ = 0;        // open containers of a member passed over
    Member member_ = Member::other;
    unsigned top_seen_ = 0, entry_seen_ = 0;
    std::string string_;
    std::uint64_t unsigned_ = 0;
};

// `damaged` also covers what exists but cannot be opened or read, or is not a regular file;
// `missing` is kept for a path that is not there.
enum class FileState { intact, damaged, missing };

// Compares one file with its entry: a length that differs needs no reading. The file is
// reached without following a link anywhere below the payload root.
FileState check_one(const fs::path& payload_root, const ListedFile& entry, const std::function<void(std::uint64_t)>& read) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would hang here; with it the
    // open returns and the S_ISREG test below rejects the pipe.
    int fd = platform::open_below(payload_root, entry.path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? FileState::missing : FileState::damaged;
    struct stat st {};
    // Asks the open descriptor, not the path, so the type and size belong to the very file that is
    // hashed next.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size) {
        ::close(fd);
        return FileState::damaged;
    }
    platform::Sha256 sha;
    auto length = platform::digest_fd(fd, sha, std::numeric_limits<std::uint64_t>::max(), [&](std::size_t n) { read(n); });
    ::close(fd);
    // The file may grow or shrink between fstat and the end of the read, so the bytes actually
    // hashed are counted against the entry again.
    if (!length || *length != entry.size) return FileState::damaged;
    return digest_matches(sha.hex(), entry.sha256) ? FileState::intact : FileState::damaged;
}

}  // namespace

Json file_list_json(const FileList& list) {
    Json files = Json::array();
    for (const ListedFile& f : list.files) files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
    Json j = Json::object();
    j["format"] = kFormat;
    j["shell_version"] = list.shell_version;
    j["version"] = list.version;
    j["files"] = std::move(files);
    return j;
}

std::optional<FileList> parse_file_list(std::string_view text) {
    // The same rules as the strict reader (one value, no byte order mark, no NUL byte,
    // nesting within its limit, a repeated member this reader knows refused, unknown ones
    // ignored), read straight into the list: a record of thousands of files is read on
    // every check and repair, and building a document of it first costs several times more.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
    RecordReader reader;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!ok || !reader.complete()) return std::nullopt;
    FileList list = reader.take();
    std::set<std::string_view> seen;
    for (const ListedFile& f : list.files) {
        if (!safe_listed_path(f.path) || !is_digest(f.sha256)) return std::nullopt;
        // One path twice would be checked (and counted) twice, against two digests.
        if (!seen.insert(f.path).second) return std::nullopt;
    }
    return list;
}

// Takes the game folder itself, whereas `read_file_list` takes the payload root and adds "game/".
std::expected<void, std::string> write_file_list(const fs::path& game_folder, const FileList& list) {
    // Names that are not valid UTF-8 are written with U+FFFD; such a file then shows as
    // missing rather than stopping the installation.
    std::string text = file_list_json(list).dump(1, '\t', false, Json::error_handler_t::replace);
    text += '\n';
    return platform::write_file_atomic(game_folder / kFileListName, text, 0644);
}

std::optional<FileList> read_file_list(const fs::path& payload_root) {
    auto text = platform::read_below(payload_root, std::string("game/") + kFileListName);
    if (!text) return std::nullopt;
    return parse_file_list(*text);
}

// A list counts only while its shell version equals the installed one in the settings: a list for
// "1.2" gives nothing once the settings say "1.3", so files are not judged against another
// release.
std::optional<FileList> trusted_file_list(const fs::path& payload_root, const Installation& installation) {
    if (!installation.installed_shell_version) return std::nullopt;
    auto list = read_file_list(payload_root);
    if (!list || list->shell_version != *installation.installed_shell_version) return std::nullopt;
    return list;
}

// Clears leftover temporary files, carries an older record over to its present place where it
// still applies, and returns what is then on disk. The result is not compared with the settings;
// `trusted_file_list` does that.
std::optional<FileList> settle_file_list(const fs::path& payload_root, const Installation& installation) {
    const std::string temporary_prefix = std::string(".") + kFileListName + ".tmp-";
    platform::remove_leftovers(payload_root / "game", temporary_prefix);
    platform::remove_leftovers(payload_root, std::string(".") + kLegacyFileListName + ".tmp-");
    const fs::path legacy = payload_root / kLegacyFileListName;
    if (auto text = platform::read_below(payload_root, kLegacyFileListName)) {
        // An older launcher's record counts only while the settings name its release.
        auto old = parse_file_list(*text);
        // A readable record in the present place wins over the older one.
        if (old && !read_file_list(payload_root) && installation.installed_shell_version &&
            installation.installed_version && old->shell_version == *installation.installed_shell_version &&
            old->version == *installation.installed_version) {
            struct stat st {};
            // lstat does not follow a link, so a "game" that is a symbolic link is not taken for a
            // folder and the record is not written through it.
            if (::lstat((payload_root / "game").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                (void)write_file_list(payload_root / "game", *old);
        }
    }
    // The older record goes whether or not it was carried over, so a stale one is not weighed
    // again on the next call.
    platform::remove_quietly(legacy);
    return read_file_list(payload_root);
}

// Unpacked paths are relative to the game folder, so "bin/a.dat" becomes "game/bin/a.dat", the
// form `safe_listed_path` demands.
std::vector<ListedFile> game_entries(const std::vector<platform::UnpackedFile>& unpacked) {
    std::vector<ListedFile> out;
    out.reserve(unpacked.size());
    for (const auto& f : unpacked) {
        if (f.path == kFileListName) continue;  // replaced by the record itself
        out.push_back(ListedFile{"game/" + f.path, f.size, f.sha256});
    }
    return out;
}

std::vector<ListedFile> content_entries(const Manifest& manifest) {
    std::vector<ListedFile> out;
    for (const ContentFile& f : manifest.content) {
        // An entry that fails one of these tests is left out of the list without an error, and so
        // is not checked later.
        if (!valid_content_name(f.name) || !is_managed_patch_name(f.name) || !is_digest(f.sha256)) continue;
        std::string digest = f.sha256;
        // The cast matters: tolower is undefined for negative char values.
        for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.push_back(ListedFile{"content/" + f.name, f.size_bytes, std::move(digest)});
    }
    return out;
}

Json verify_report_json(const VerifyReport& report) {
    Json j = Json::object();
    j["files"] = report.files;
    j["damaged"] = report.damaged;
    j["missing"] = report.missing;
    return j;
}

VerifyReport check_files(const fs::path& payload_root, const FileList& list,
                         const std::function<void(std::uint64_t, std::uint64_t)>& progress) {
    std::uint64_t total = 0;
    for (const ListedFile& f : list.files) total += f.size;
    if (progress) progress(0, total);

    // Files are hashed side by side, each by one worker that takes the next file in list
    // order; the verdicts land at their file's place, so the answer is in list order
    // whatever finishes first. Each worker holds one read buffer: memory stays bounded.
    const std::size_t count = list.files.size();
    std::vector<FileState> states(count, FileState::intact);
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> done{0};
    std::mutex mutex;
    std::condition_variable changed;
    unsigned running = 0;
    auto work = [&] {
        for (;;) {
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) break;
            const ListedFile& entry = list.files[i];
            // A file counts for its listed length, no more, however much of it was read.
            std::uint64_t counted = 0;
            states[i] = check_one(payload_root, entry, [&](std::uint64_t bytes) {
                const std::uint64_t n = std::min(bytes, entry.size - counted);
                counted += n;
                done.fetch_add(n, std::memory_order_relaxed);
            });
            done.fetch_add(entry.size - counted, std::memory_order_relaxed);  // cut short or left unread
        }
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    };
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const unsigned workers = static_cast<unsigned>(std::min<std::size_t>({hardware, kVerifyThreads, std::max<std::size_t>(count, 1)}));
    std::vector<std::thread> threads;
    threads.reserve(workers);
    {
        std::lock_guard lock(mutex);
        running = workers;
    }
    for (unsigned i = 0; i < workers; ++i) threads.emplace_back(work);
    // Progress from this thread alone, so that it never goes back.
    std::uint64_t reported = 0;
    {
        std::unique_lock lock(mutex);
        while (!changed.wait_for(lock, kProgressEvery, [&] { return running == 0; })) {
            const std::uint64_t now = done.load(std::memory_order_relaxed);
            if (progress && now != reported) {
                reported = now;
                lock.unlock();
                progress(now, total);
                lock.lock();
            }
        }
    }
    for (auto& t : threads) t.join();

    VerifyReport report;
    report.files = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (states[i] == FileState::damaged) report.damaged.push_back(list.files[i].path);
        if (states[i] == FileState::missing) report.missing.push_back(list.files[i].path);
    }
    if (progress) progress(total, total);
    return report;
}

awaitable<std::expected<Json, std::string>> verify_files(App& app, SimulatorId simulator) {
    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());
    auto root = payload_root_path(app, simulator);
    if (!root) co_return std::unexpected(root.error());

    auto checked = co_await blocking([&]() -> std::expected<Json, std::string> {
        // Another launcher process on the same payload root may be installing.
        auto lock = TransactionLock::try_take(*root);
        if (!lock) return std::unexpected(std::string(kInstallBusy));
        const Installation installation = read_config(app).installation(simulator);
        auto list = trusted_file_list(*root, installation);
        if (!list) return Json(nullptr);
        VerifyReport report = check_files(*root, *list, [&](std::uint64_t done, std::uint64_t total) {
            emit(app, simulator, "verify", done, total);
        });
        // A repair that follows takes these files out of the kept package without reading
        // the whole tree again.
        record_findings(*root, *list, report);
        return verify_report_json(report);
    });
    co_return checked;
}

}  // namespace veltaris
