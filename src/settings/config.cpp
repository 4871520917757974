#include "settings/config.h"

#include "platform/files.h"
#include "platform/json_strict.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltaris {
namespace {

using json::repeated;

// Typed member reading: a listed member that repeats or has a type its table does not
// allow makes the whole record unreadable (nullopt / false).
struct Reader {
    const Json& obj;
    bool ok = true;

    const Json* member(std::string_view key) {
        if (repeated(obj, key)) {
            ok = false;
            return nullptr;
        }
        auto it = obj.find(std::string(key));
        return it == obj.end() ? nullptr : &*it;
    }
    std::optional<std::string> opt_string(std::string_view key) {
        const Json* v = member(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    // A non-negative integer ("-0" reads as a signed zero, which still counts).
    std::optional<std::uint64_t> opt_unsigned(std::string_view key) {
        const Json* v = member(key);
        if (!v || v->is_null()) return std::nullopt;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
        ok = false;
        return std::nullopt;
    }
};

std::optional<Installation> read_installation(const Json& obj) {
    if (!obj.is_object()) return std::nullopt;
    Reader r{obj};
    Installation i;
    i.installed_version = r.opt_string("installed_version");
    i.installed_shell_version = r.opt_string("installed_shell_version");
    i.install_root = r.opt_string("install_root");
    if (!r.ok) return std::nullopt;
    return i;
}

std::optional<Account> read_account(const Json& obj) {
    if (!obj.is_object()) return std::nullopt;
    Reader r{obj};
    Account a;
    const Json* email = r.member("email");
    if (!email || !email->is_string()) return std::nullopt;
    a.email = email->get<std::string>();
    if (const Json* remember = r.member("remember")) {
        if (!remember->is_boolean()) return std::nullopt;
        a.remember = remember->get<bool>();
    }
    a.refresh_token = r.opt_string("refresh_token");
    if (!r.ok) return std::nullopt;
    return a;
}

Json installation_json(const Installation& i) {
    Json o = Json::object();
    o["installed_version"] = i.installed_version ? Json(*i.installed_version) : Json(nullptr);
    o["installed_shell_version"] = i.installed_shell_version ? Json(*i.installed_shell_version) : Json(nullptr);
    o["install_root"] = i.install_root ? Json(*i.install_root) : Json(nullptr);
    return o;
}

}  // namespace

std::optional<Config> parse_config(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& root = *parsed;
    Reader r{root};
    Config c;

    if (const Json* accounts = r.member("accounts"); accounts) {
        if (!accounts->is_array()) return std::nullopt;
        for (const auto& entry : *accounts) {
            auto a = read_account(entry);
            if (!a) return std::nullopt;
            c.accounts.push_back(std::move(*a));
        }
    }
    c.active_email = r.opt_string("active_email");
    c.classic.installed_version = r.opt_string("installed_version");
    c.classic.installed_shell_version = r.opt_string("installed_shell_version");
    c.classic.install_root = r.opt_string("install_root");
    if (const Json* next = r.member("next"); next) {
        auto i = read_installation(*next);
        if (!i) return std::nullopt;
        c.next = std::move(*i);
    }
    // Members of newer settings are read leniently: one this launcher cannot use is
    // dropped, and never costs the pilot the accounts and installations beside it.
    if (auto it = root.find("download_speed_limit"); it != root.end() && !repeated(root, "download_speed_limit")) {
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > 0) c.download_speed_limit = it->get<std::uint64_t>();
    }
    if (auto it = root.find("launch_options"); it != root.end() && it->is_object() && !repeated(root, "launch_options")) {
        for (SimulatorId s : {SimulatorId::classic, SimulatorId::next}) {
            const std::string key(to_string(s));
            auto v = it->find(key);
            if (v != it->end() && v->is_string() && !repeated(*it, key) && !v->get_ref<const std::string&>().empty())
                c.launch_options[s] = v->get<std::string>();
        }
    }
    c.legacy_email = r.opt_string("email");
    c.legacy_refresh_token = r.opt_string("refresh_token");
    c.legacy_access_token = r.opt_string("access_token");
    c.legacy_expires_at = r.opt_unsigned("expires_at");
    if (!r.ok) return std::nullopt;

    // An older launcher kept one account at the top level: it becomes the one remembered,
    // active account. The next write drops the legacy members for good.
    if (c.accounts.empty() && c.legacy_email) {
        c.accounts.push_back(Account{*c.legacy_email, true, c.legacy_refresh_token});
        c.active_email = c.legacy_email;
        c.legacy_email.reset();
        c.legacy_refresh_token.reset();
    }
    return c;
}

std::string serialize_config(const Config& c) {
    Json o = Json::object();
    o["accounts"] = Json::array();
    for (const auto& a : c.accounts) {
        Json acc = Json::object();
        acc["email"] = a.email;
        acc["remember"] = a.remember;
        acc["refresh_token"] = a.refresh_token ? Json(*a.refresh_token) : Json(nullptr);
        o["accounts"].push_back(std::move(acc));
    }
    o["active_email"] = c.active_email ? Json(*c.active_email) : Json(nullptr);
    Json classic = installation_json(c.classic);
    for (auto& [k, v] : classic.items()) o[k] = v;
    o["next"] = installation_json(c.next);
    if (c.download_speed_limit) o["download_speed_limit"] = *c.download_speed_limit;
    if (!c.launch_options.empty()) {
        Json options = Json::object();
        for (const auto& [s, text] : c.launch_options) options[std::string(to_string(s))] = text;
        o["launch_options"] = std::move(options);
    }
    return o.dump(2);
}

std::expected<std::filesystem::path, std::string> config_path(const App& app) {
    auto dir = app.config_dir();
    if (!dir) return std::unexpected(dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(platform::os_error(ec));
    return *dir / "config.json";
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamagedPrefix = "config.json.damaged-";
constexpr std::size_t kDamagedKept = 3;

// What is on disk: the record, and whether a file exists that did not read as one.
struct Loaded {
    Config config;
    bool damaged = false;
};

Loaded load(const fs::path& path) {
    struct stat st {};
    bool exists = ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
    auto text = platform::read_file(path);
    if (!text) return Loaded{Config{}, exists};
    if (platform::lossy_utf8(*text) != *text) return Loaded{Config{}, true};
    auto c = parse_config(*text);
    if (!c) return Loaded{Config{}, true};
    return Loaded{std::move(*c), false};
}

// "20260102T030405Z" for seconds since the Unix epoch.
std::string utc_stamp(std::uint64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

bool is_damaged_copy_name(std::string_view name) {
    if (!name.starts_with(kDamagedPrefix)) return false;
    std::string_view stamp = name.substr(kDamagedPrefix.size());
    if (stamp.size() != 16 || stamp[8] != 'T' || stamp[15] != 'Z') return false;
    for (std::size_t i = 0; i < 15; ++i)
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
    return true;
}

// Keeps the damaged file beside itself before a write replaces it, so that the pilot's
// accounts and install locations can still be recovered by hand, and keeps only the newest
// few such copies. The copy is a second name for the same file when the file system allows
// it (no space needed, the bytes exactly as they were), otherwise a copy of its bytes.
std::expected<void, std::string> keep_damaged(const App& app, const fs::path& path) {
    fs::path copy = path.parent_path() / (std::string(kDamagedPrefix) + utc_stamp(app.clock()));
    ::unlink(copy.c_str());
    if (::link(path.c_str(), copy.c_str()) == 0) {
        if (::chmod(copy.c_str(), 0600) != 0) {
            int err = errno;
            ::unlink(copy.c_str());
            return std::unexpected("Could not keep the damaged settings file: " + platform::os_error(err));
        }
    } else {
        int link_err = errno;
        auto text = platform::read_file(path);
        if (!text) return std::unexpected("Could not keep the damaged settings file: " + platform::os_error(link_err));
        if (auto kept = platform::write_file_atomic(copy, *text, 0600); !kept)
            return std::unexpected("Could not keep the damaged settings file: " + kept.error());
    }
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
        std::string name = entry.path().filename().string();
        if (is_damaged_copy_name(name)) copies.push_back(name);
    }
    // The stamps sort by time; the oldest go.
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + kDamagedKept < copies.size(); ++i) fs::remove(path.parent_path() / copies[i], ec);
    return {};
}

// Holds the settings file for one read-change-write: the process-wide lock for this
// process's threads and an exclusive advisory lock on "config.json.lock" beside the file
// for other launcher processes on the same home. Readers that only look take neither;
// every write replaces the file whole, so they see the old or the new record.
class FileLock {
public:
    FileLock(App& app, const fs::path& config) : guard_(app.settings_mutex) {
        fs::path lock_path = config.parent_path() / "config.json.lock";
        fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) {
            error_ = "Could not lock the settings file: " + platform::os_error(errno);
            return;
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            error_ = "Could not lock the settings file: " + platform::os_error(errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    const std::optional<std::string>& error() const { return error_; }

private:
    std::lock_guard<std::recursive_mutex> guard_;
    int fd_ = -1;
    std::optional<std::string> error_;
};

// Writes the record over the file, keeping a damaged file first. The caller holds the lock.
std::expected<void, std::string> write_locked(const App& app, const fs::path& path, const Config& config,
                                              bool replaces_damaged) {
    std::string text;
    try {
        text = serialize_config(config);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (replaces_damaged)
        if (auto kept = keep_damaged(app, path); !kept) return kept;
    return platform::write_file_atomic(path, text, 0600);
}

}  // namespace

Config read_config(const App& app) {
    auto path = config_path(app);
    if (!path) return Config{};
    return load(*path).config;
}

std::expected<void, std::string> write_config(const App& app, const Config& config) {
    auto path = config_path(app);
    if (!path) return std::unexpected(path.error());
    FileLock lock(const_cast<App&>(app), *path);
    if (lock.error()) return std::unexpected(*lock.error());
    return write_locked(app, *path, config, load(*path).damaged);
}

std::expected<void, std::string> update_config(App& app, const std::function<void(Config&)>& change) {
    auto path = config_path(app);
    if (!path) return std::unexpected(path.error());
    FileLock lock(app, *path);
    if (lock.error()) return std::unexpected(*lock.error());
    Loaded current = load(*path);
    change(current.config);
    return write_locked(app, *path, current.config, current.damaged);
}

}  // namespace veltaris
