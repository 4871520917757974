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
    if (!(path.starts_with("game/") || path.starts_with("content/"))) return false;
    std::size_t start = 0;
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

enum class FileState { intact, damaged, missing };

// Compares one file with its entry: a length that differs needs no reading. The file is
// reached without following a link anywhere below the payload root.
FileState check_one(const fs::path& payload_root, const ListedFile& entry, const std::function<void(std::uint64_t)>& read) {
    int fd = platform::open_below(payload_root, entry.path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? FileState::missing : FileState::damaged;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size) {
        ::close(fd);
        return FileState::damaged;
    }
    platform::Sha256 sha;
    auto length = platform::digest_fd(fd, sha, std::numeric_limits<std::uint64_t>::max(), [&](std::size_t n) { read(n); });
    ::close(fd);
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
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& j = *parsed;
    for (const char* name : {"format", "shell_version", "version", "files"})
        if (json::repeated(j, name)) return std::nullopt;
    auto text_member = [&](const char* name) -> const std::string* {
        auto it = j.find(name);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* format = text_member("format");
    const std::string* shell = text_member("shell_version");
    const std::string* version = text_member("version");
    auto files = j.find("files");
    if (!format || *format != kFormat || !shell || !version || files == j.end() || !files->is_array())
        return std::nullopt;
    FileList list{*shell, *version, {}};
    list.files.reserve(files->size());
    std::set<std::string_view> seen;
    for (const Json& f : *files) {
        if (!f.is_object()) return std::nullopt;
        for (const char* name : {"path", "size", "sha256"})
            if (json::repeated(f, name)) return std::nullopt;
        auto path = f.find("path");
        auto size = f.find("size");
        auto sha = f.find("sha256");
        if (path == f.end() || !path->is_string() || size == f.end() || !size->is_number_unsigned() || sha == f.end() ||
            !sha->is_string())
            return std::nullopt;
        const auto& p = path->get_ref<const std::string&>();
        const auto& digest = sha->get_ref<const std::string&>();
        if (!safe_listed_path(p) || !is_digest(digest)) return std::nullopt;
        // One path twice would be checked (and counted) twice, against two digests.
        if (!seen.insert(p).second) return std::nullopt;
        list.files.push_back(ListedFile{p, size->get<std::uint64_t>(), digest});
    }
    return list;
}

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

std::optional<FileList> trusted_file_list(const fs::path& payload_root, const Installation& installation) {
    if (!installation.installed_shell_version) return std::nullopt;
    auto list = read_file_list(payload_root);
    if (!list || list->shell_version != *installation.installed_shell_version) return std::nullopt;
    return list;
}

std::optional<FileList> settle_file_list(const fs::path& payload_root, const Installation& installation) {
    const std::string temporary_prefix = std::string(".") + kFileListName + ".tmp-";
    platform::remove_leftovers(payload_root / "game", temporary_prefix);
    platform::remove_leftovers(payload_root, std::string(".") + kLegacyFileListName + ".tmp-");
    const fs::path legacy = payload_root / kLegacyFileListName;
    if (auto text = platform::read_below(payload_root, kLegacyFileListName)) {
        // An older launcher's record counts only while the settings name its release.
        auto old = parse_file_list(*text);
        if (old && !read_file_list(payload_root) && installation.installed_shell_version &&
            installation.installed_version && old->shell_version == *installation.installed_shell_version &&
            old->version == *installation.installed_version) {
            struct stat st {};
            if (::lstat((payload_root / "game").c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                (void)write_file_list(payload_root / "game", *old);
        }
    }
    platform::remove_quietly(legacy);
    return read_file_list(payload_root);
}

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
        if (!valid_content_name(f.name) || !is_managed_patch_name(f.name) || !is_digest(f.sha256)) continue;
        std::string digest = f.sha256;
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
