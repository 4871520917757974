#include "updater/updater.h"

#include "platform/files.h"
#include "platform/http.h"
#include "platform/json_strict.h"
#include "updater/minisign.h"
#include "updater/semver.h"
#include "updater/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace veltaris::updater {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kCheckFailed = "Could not check for a launcher update: ";
constexpr const char* kWrongShape = "The launcher update feed sent a reply of the wrong shape: ";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

bool is_web_address(std::string_view url) {
    auto lower = [](std::string_view s) {
        std::string out(s);
        for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return out;
    };
    auto head = lower(url.substr(0, 8));
    return (head.starts_with("http://") && url.size() > 7) || (head.starts_with("https://") && url.size() > 8);
}

// Reads the feed's offer: {"version", "url", "signature", "notes"?, "pub_date"?}.
std::expected<Offer, std::string> read_offer(std::string_view body) {
    std::string parse_error;
    auto value = json::parse_strict(body, &parse_error);
    if (!value) return std::unexpected(kWrongShape + parse_error);
    if (!value->is_object()) return std::unexpected(kWrongShape + std::string("it is not a JSON object"));
    Offer offer;
    for (auto [key, target] : {std::pair{"version", &offer.version}, {"url", &offer.url}, {"signature", &offer.signature}}) {
        auto it = value->find(key);
        if (it == value->end()) return std::unexpected(kWrongShape + std::string("\"") + key + "\" is missing");
        if (!it->is_string() || it->get_ref<const std::string&>().empty())
            return std::unexpected(kWrongShape + std::string("\"") + key + "\" is " + json::kind(*it) +
                                   ", not a non-empty text");
        if (json::repeated(*value, key))
            return std::unexpected(kWrongShape + std::string("\"") + key + "\" is given more than once");
        *target = it->get<std::string>();
    }
    for (auto [key, target] : {std::pair{"notes", &offer.notes}, {"pub_date", &offer.pub_date}}) {
        auto it = value->find(key);
        if (it == value->end() || it->is_null()) continue;
        if (!it->is_string())
            return std::unexpected(kWrongShape + std::string("\"") + key + "\" is " + json::kind(*it) + ", not text");
        *target = it->get<std::string>();
    }
    if (!is_web_address(offer.url))
        return std::unexpected(kWrongShape + std::string("\"url\" is not an http or https address"));
    return offer;
}

fs::path running_executable() {
#if defined(__APPLE__)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buf(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    std::error_code ec;
    auto p = fs::canonical(buf, ec);
    return ec ? fs::path(buf) : p;
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    // Once the running file has been replaced the kernel reports its old path so marked.
    std::string text = p.string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
    return fs::path(text);
#endif
}

std::vector<std::string> running_arguments() {
    std::vector<std::string> args;
#if defined(__APPLE__)
    int argc = *_NSGetArgc();
    char** argv = *_NSGetArgv();
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
#else
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    bool first = true;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        if (!first) args.emplace_back(all.substr(start, end - start));
        first = false;
        start = end + 1;
    }
#endif
    return args;
}

// True when `p` lies strictly inside `folder` (both absolute and normal).
bool inside(const fs::path& p, const fs::path& folder) {
    auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

struct TempDir {
    fs::path path;
    ~TempDir() {
        if (!path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

struct FileHandle {
    int fd = -1;
    ~FileHandle() {
        if (fd >= 0) ::close(fd);
    }
};

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string os_error_now() { return platform::os_error(errno); }

}  // namespace

std::string target_name() {
#if defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

std::string arch_name() {
#if defined(__aarch64__) || defined(__arm64__)
    return "aarch64";
#elif defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#else
    return "unknown";
#endif
}

fs::path current_install_unit() {
    auto exe = running_executable();
#if defined(__APPLE__)
    for (auto p = exe.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path())
        if (p.extension() == ".app") return p;
#endif
    return exe.parent_path();
}

Json offer_json(const Offer& offer) {
    Json out = Json::object();
    out["version"] = offer.version;
    if (offer.notes) out["notes"] = *offer.notes;
    if (offer.pub_date) out["pub_date"] = *offer.pub_date;
    return out;
}

Updater::Updater(Settings settings) : settings_(std::move(settings)) {
    std::error_code ec;
    if (!settings_.install_unit.empty()) {
        auto unit = fs::weakly_canonical(settings_.install_unit, ec);
        if (!ec) settings_.install_unit = unit;
    }
    arguments_ = running_arguments();
    if (!settings_.executable.empty()) {
        executable_ = settings_.install_unit / settings_.executable;
        executable_in_unit_ = settings_.executable;
        return;
    }
    executable_ = running_executable();
    auto real = fs::weakly_canonical(executable_, ec);
    if (!ec && !settings_.install_unit.empty() && inside(real, settings_.install_unit)) {
        // Restart from the same place inside the unit, which after an update holds the new copy.
        executable_in_unit_ = real.lexically_relative(settings_.install_unit);
        executable_ = settings_.install_unit / executable_in_unit_;
    }
}

std::string Updater::feed_url() const {
    std::string url = settings_.endpoint;
    replace_all(url, "{{target}}", target_name());
    replace_all(url, "{{arch}}", arch_name());
    replace_all(url, "{{current_version}}", settings_.current_version);
    return url;
}

std::expected<std::optional<Offer>, std::string> Updater::check() {
    auto current = parse_semver(settings_.current_version);
    if (!current) return std::unexpected("The launcher's own version cannot be compared: " + current.error() + ".");

    http::Limits limits;
    limits.connect_timeout_ms = settings_.limits.connect_timeout_ms;
    limits.low_speed_bytes = 1;
    limits.low_speed_seconds = settings_.limits.stall_seconds;
    limits.total_timeout_ms = settings_.limits.check_timeout_ms;
    limits.max_body_bytes = settings_.limits.max_feed_bytes;

    {
        // A failed check forgets the earlier offer too: install only what the feed offers now.
        std::lock_guard lock(mutex_);
        last_offer_.reset();
    }
    http::Client client;
    auto reply = client.request("GET", feed_url(), {"Accept: application/json"}, {}, limits);
    if (!reply) return std::unexpected(kCheckFailed + reply.error());

    std::optional<Offer> found;
    if (reply->status == 204) {
        // The running launcher is current.
    } else if (reply->status == 200) {
        auto offer = read_offer(reply->body);
        if (!offer) return std::unexpected(offer.error());
        auto offered = parse_semver(offer->version);
        if (!offered) {
            // The reason quotes the offered text first; name the member instead, so no text
            // of the reply reaches the sentence.
            std::string why = offered.error();
            std::string quoted = "\"" + offer->version + "\"";
            if (why.starts_with(quoted)) why.replace(0, quoted.size(), "\"version\"");
            else why = "\"version\" is not a version of the form 1.2.3";
            return std::unexpected(kWrongShape + why);
        }
        if (compare(*offered, *current) > 0) found = std::move(*offer);
    } else {
        return std::unexpected(kCheckFailed + http::status_error(reply->status));
    }
    std::lock_guard lock(mutex_);
    last_offer_ = found;
    return found;
}

std::expected<void, std::string> Updater::download_and_install(const EventFn& on_event) {
    if (installing_.exchange(true)) return std::unexpected(std::string("A launcher update is already being installed."));
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag.store(false); }
    } release{installing_};

    try {
        std::optional<Offer> offer;
        {
            std::lock_guard lock(mutex_);
            offer = last_offer_;
        }
        if (!offer) {
            auto found = check();
            if (!found) return std::unexpected(found.error());
            if (!*found) return std::unexpected(std::string("There is no newer launcher to install."));
            offer = std::move(**found);
        }
        auto done = install(*offer, on_event);
        if (done) {
            // Installed: the offer is used up.
            std::lock_guard lock(mutex_);
            last_offer_.reset();
        }
        return done;
    } catch (const std::exception& e) {
        return std::unexpected("The launcher update could not be installed: " + std::string(e.what()));
    }
}

std::expected<void, std::string> Updater::install(const Offer& offer, const EventFn& on_event) {
    auto emit = [&](const char* name, Json data) {
        if (on_event) on_event(name, data);
    };

    // Everything that can be judged before downloading is judged first.
    auto key = parse_public_key(settings_.pubkey);
    if (!key) return std::unexpected("The launcher's update key cannot be read: " + key.error() + ".");
    auto signature = parse_signature(offer.signature);
    if (!signature) return std::unexpected("The launcher update's signature cannot be read: " + signature.error() + ".");

    const fs::path unit = settings_.install_unit;
    std::error_code ec;
    if (unit.empty() || !fs::is_directory(unit, ec))
        return std::unexpected("The launcher cannot update itself: its install folder " + platform::path_text(unit) +
                               " was not found.");
#if defined(__APPLE__)
    if (unit.extension() != ".app")
        return std::unexpected(std::string("The launcher cannot update itself: it is not running from an application bundle."));
#else
    if (!fs::is_regular_file(unit / kPortableMarker, ec))
        return std::unexpected("The launcher cannot update itself: " + platform::path_text(unit) +
                               " is not a portable install.");
#endif
    const fs::path parent = unit.parent_path();
    if (::access(parent.c_str(), W_OK) != 0 || ::access(unit.c_str(), W_OK) != 0)
        return std::unexpected("The launcher cannot update itself because its folder is not writable: " +
                               platform::path_text(parent));

    // A private folder beside the install unit holds the download and the staging folder,
    // so the final renames stay on one file system.
    TempDir work;
    {
        std::string pattern = (parent / ("." + unit.filename().string() + ".update-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            return std::unexpected("Could not prepare the launcher update: " + os_error_now());
        work.path = pattern;
    }
    const fs::path archive = work.path / "update.tar.gz";

    // ---- download ----
    {
        FileHandle file;
        file.fd = ::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (file.fd < 0) return std::unexpected("Could not save the launcher update: " + os_error_now());

        const std::uint64_t cap = settings_.limits.max_archive_bytes;
        std::optional<std::uint64_t> expected;
        std::uint64_t received = 0;
        std::optional<std::string> refusal;
        auto too_large = [&] {
            return "The launcher update is larger than " +
                   std::string(expected ? "its stated size" : "the largest update accepted") + "; nothing was changed.";
        };

        http::Limits limits;
        limits.connect_timeout_ms = settings_.limits.connect_timeout_ms;
        limits.low_speed_bytes = 1;
        limits.low_speed_seconds = settings_.limits.stall_seconds;

        http::Client client;
        auto result = client.get_stream(
            offer.url,
            [&](long status, std::optional<std::uint64_t> length) {
                if (status != 200) return false;
                if (length && *length > cap) {
                    refusal = "The launcher update is larger than the largest update accepted; nothing was changed.";
                    return false;
                }
                expected = length;
                Json data = Json::object();
                if (length) data["contentLength"] = *length;
                emit("Started", std::move(data));
                return true;
            },
            [&](std::string_view chunk) {
                received += chunk.size();
                if (received > cap || (expected && received > *expected)) {
                    refusal = too_large();
                    return false;
                }
                if (!write_all(file.fd, chunk)) {
                    refusal = "Could not save the launcher update: " + os_error_now();
                    return false;
                }
                emit("Progress", Json{{"chunkLength", chunk.size()}});
                return true;
            },
            limits);
        if (refusal) return std::unexpected(*refusal);
        if (!result) {
            switch (result.error().kind) {
                case http::StreamError::Kind::body:
                    return std::unexpected("download interrupted: " + result.error().message);
                default:
                    return std::unexpected("download failed: " + result.error().message);
            }
        }
        if (expected && received != *expected)
            return std::unexpected("download interrupted: the launcher update ended after " + std::to_string(received) +
                                   " of " + std::to_string(*expected) + " bytes. Try again.");
        if (received == 0) return std::unexpected(std::string("download failed: the launcher update is empty."));
        if (::fsync(file.fd) != 0) return std::unexpected("Could not save the launcher update: " + os_error_now());
    }
    emit("Finished", Json::object());

    // ---- verify: nothing downloaded is unpacked before this ----
    if (auto ok = verify_file(*key, *signature, archive); !ok) return std::unexpected(ok.error());

    // ---- unpack into staging ----
    const fs::path staging = work.path / "staging";
    if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected("Could not prepare the launcher update: " + os_error_now());
    if (auto unpacked = unpack_tar_gz(archive, staging); !unpacked) return std::unexpected(unpacked.error());
    if (!executable_in_unit_.empty()) {
        auto exe = staging / executable_in_unit_;
        if (!fs::is_regular_file(exe, ec) || ::access(exe.c_str(), X_OK) != 0)
            return std::unexpected(std::string("The launcher update does not contain the launcher; nothing was changed."));
    }
#if !defined(__APPLE__)
    // Keep the new folder updatable even if the package left the marker out.
    if (!fs::exists(staging / kPortableMarker, ec)) {
        std::ofstream marker(staging / kPortableMarker);
        if (!marker) return std::unexpected("Could not prepare the launcher update: " + os_error_now());
    }
#endif
    struct stat unit_stat{};
    if (::stat(unit.c_str(), &unit_stat) == 0) ::chmod(staging.c_str(), unit_stat.st_mode & 0777);

    // ---- swap ----
    const fs::path backup = parent / (unit.filename().string() + ".previous-backup");
    if (fs::symlink_status(backup, ec).type() != fs::file_type::not_found) {
        // Left over from an update that was cut short; the running unit is the one to keep.
        fs::remove_all(backup, ec);
        if (ec) return std::unexpected("could not prepare the running launcher for update: " + platform::os_error(ec));
    }
    if (::rename(unit.c_str(), backup.c_str()) != 0)
        return std::unexpected("could not prepare the running launcher for update: " + os_error_now());
    if (::rename(staging.c_str(), unit.c_str()) != 0) {
        std::string why = os_error_now();
        if (::rename(backup.c_str(), unit.c_str()) != 0)
            return std::unexpected("could not activate the downloaded launcher: " + why +
                                   "; the previous launcher is kept at " + platform::path_text(backup));
        return std::unexpected("could not activate the downloaded launcher: " + why);
    }
    sync_folder(parent);
    // The update is in place; a backup that cannot be removed fully is only clutter.
    fs::remove_all(backup, ec);
    return {};
}

std::vector<std::string> Updater::restart_command() const {
    std::vector<std::string> argv{executable_.string()};
    argv.insert(argv.end(), arguments_.begin(), arguments_.end());
    return argv;
}

}  // namespace veltaris::updater
