#include "settings/config.h"

#include "platform/files.h"
#include "platform/json_strict.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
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
    if (auto it = root.find("keep_download"); it != root.end() && !repeated(root, "keep_download")) {
        if (it->is_boolean()) c.keep_download = it->get<bool>();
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
    if (c.keep_download) o["keep_download"] = *c.keep_download;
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
constexpr const char* kLockName = "config.json.lock";

// What is on disk: the record; whether an entry stands at the file's place that did not
// read as one (moved aside by the next write); and the sentence when the file belongs to
// another user (left alone: nothing is read from it, nothing is written over it).
struct Loaded {
    Config config;
    bool damaged = false;
    std::optional<std::string> foreign;
};

// ---- Ownership ----

std::string user_name(uid_t uid) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name && *found->pw_name)
        return found->pw_name;
    return std::to_string(uid);  // chown takes the number as well
}

// A path as the shell reads it, in single quotes where it needs any.
std::string shell_quoted(const std::string& text) {
    bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
               c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
    });
    if (plain) return text;
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// The sentence for an entry of the settings that belongs to `owner`, naming it and the fix.
// The fix gives back the whole settings folder: a launcher run as another user makes the
// folder, the file and the lock file its own, and the pilot needs all of them.
std::string foreign_sentence(const fs::path& entry, bool is_folder, uid_t owner, const fs::path& folder) {
    const std::string what = is_folder ? "The settings folder " : "The settings file ";
    const std::string owner_name = user_name(owner);
    if (::geteuid() == 0)
        return what + shell_quoted(platform::path_text(entry)) + " belongs to " + owner_name +
               ", so the launcher running as root leaves it alone; start the launcher as " + owner_name +
               " instead.";
    return what + shell_quoted(platform::path_text(entry)) + " belongs to another user (" + owner_name +
           "), so the launcher cannot keep your settings in it; give it back by running sudo chown -R " +
           shell_quoted(user_name(::geteuid())) + " " + shell_quoted(platform::path_text(folder)) +
           " and try again.";
}

// The first of the settings folder, "config.json" and its lock file that belongs to another
// user, as its sentence. Links and other kinds of entry at the file's place are moved aside
// by a write, whoever owns them: only a file counts.
std::optional<std::string> foreign_owner(const fs::path& config) {
    const fs::path folder = config.parent_path();
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && st.st_uid != me) return foreign_sentence(folder, true, st.st_uid, folder);
    for (const fs::path& file : {config, folder / kLockName})
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid != me)
            return foreign_sentence(file, false, st.st_uid, folder);
    return std::nullopt;
}

// ---- Reading ----

// Opens the settings file for reading: never through a link, never waiting for a writer of
// a fifo.
int open_for_reading(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

Loaded load(const fs::path& path) {
    struct stat st {};
    // Missing: the first start. An entry that cannot even be looked at (a folder without
    // search permission) is left to the write, which then fails in the system's words.
    if (::lstat(path.c_str(), &st) != 0) return Loaded{};
    if (!S_ISREG(st.st_mode)) return Loaded{Config{}, true, std::nullopt};
    if (st.st_uid != ::geteuid()) return Loaded{Config{}, false, foreign_sentence(path, false, st.st_uid, path.parent_path())};

    int fd = open_for_reading(path);
    if (fd < 0 && errno == EACCES) {
        // The pilot's own file with its read permission gone (changed by hand, restored from
        // a backup): it gets the settings file's mode back. fchmodat without following
        // refuses a link that took the file's place meanwhile.
        if (::fchmodat(AT_FDCWD, path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) == 0) fd = open_for_reading(path);
    }
    if (fd < 0) return Loaded{Config{}, errno != ENOENT, std::nullopt};
    // What was opened is what counts: the entry may have changed since it was looked at.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Loaded{Config{}, true, std::nullopt};
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return Loaded{Config{}, false, foreign_sentence(path, false, st.st_uid, path.parent_path())};
    }
    auto text = platform::read_all(fd);
    ::close(fd);
    if (!text) return Loaded{Config{}, true, std::nullopt};
    if (platform::lossy_utf8(*text) != *text) return Loaded{Config{}, true, std::nullopt};
    auto c = parse_config(*text);
    if (!c) return Loaded{Config{}, true, std::nullopt};
    return Loaded{std::move(*c), false, std::nullopt};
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

// Moves the damaged entry aside before a write replaces it, so that the pilot's accounts and
// install locations can still be recovered by hand, and keeps only the newest few such
// copies. The entry itself is renamed, whatever its kind: a link stays a link to the same
// place and its target is never touched, a folder keeps its contents. A file is made
// owner-only first (it may hold refresh tokens), through a descriptor of the file itself.
std::expected<void, std::string> keep_damaged(const App& app, const fs::path& path) {
    const fs::path folder = path.parent_path();
    fs::path copy = folder / (std::string(kDamagedPrefix) + utc_stamp(app.clock()));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};  // gone meanwhile: nothing to keep
    if (S_ISREG(st.st_mode)) {
        int fd = open_for_reading(path);
        if (fd >= 0) {
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
            ::close(fd);
        }
    }
    ::unlink(copy.c_str());  // a copy made earlier in the same second
    if (::rename(path.c_str(), copy.c_str()) != 0 && errno != ENOENT)
        return std::unexpected("Could not keep the damaged settings file: " + platform::os_error(errno));
    std::vector<std::string> copies;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (is_damaged_copy_name(name)) copies.push_back(name);
    }
    // The stamps sort by time; the oldest go (a folder that holds anything stays).
    std::sort(copies.begin(), copies.end());
    for (std::size_t i = 0; i + kDamagedKept < copies.size(); ++i) fs::remove(folder / copies[i], ec);
    return {};
}

// Temporary files of settings writes: "." + "config.json" + ".tmp-" + process id and a
// random number (platform::write_file_atomic), and those of damaged copies that older
// launchers wrote the same way.
bool is_leftover_name(std::string_view name) {
    return name.starts_with(".config.json") && name.find(".tmp-") != std::string_view::npos;
}

// Deletes the temporary files of settings writes cut short by a killed launcher: each holds
// a whole settings record, refresh tokens included, that would outlive a sign-out. The
// caller holds the settings lock, so no live writer's file is among them.
void sweep_leftovers(const fs::path& folder) {
    std::error_code ec;
    std::vector<fs::path> leftovers;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (is_leftover_name(entry.path().filename().native())) leftovers.push_back(entry.path());
    for (const auto& p : leftovers) ::unlink(p.c_str());  // never a folder, never through a link
}

// Holds the settings file for one read-change-write: the process-wide lock for this
// process's threads and an exclusive advisory lock on "config.json.lock" beside the file
// for other launcher processes on the same home. Readers that only look take neither;
// every write replaces the file whole, so they see the old or the new record.
class FileLock {
public:
    FileLock(App& app, const fs::path& config) : guard_(app.settings_mutex) {
        fs::path lock_path = config.parent_path() / kLockName;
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

// Writes the record over the file, moving a damaged entry aside first. The caller holds the
// lock.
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
    return platform::write_file_atomic(path, text, 0600, "settings-staged");
}

// Runs one read-change-write (`change` empty: the record is replaced by `replacement`).
std::expected<void, std::string> locked_write(App& app, const std::function<void(Config&)>& change,
                                              const Config* replacement) {
    auto path = config_path(app);
    if (!path) return std::unexpected(path.error());
    // Before the lock: a lock file of another user's cannot be opened, and one must not be
    // made in another user's folder.
    if (auto problem = foreign_owner(*path)) return std::unexpected(*problem);
    FileLock lock(app, *path);
    if (lock.error()) return std::unexpected(*lock.error());
    sweep_leftovers(path->parent_path());
    Loaded current = load(*path);
    if (current.foreign) return std::unexpected(*current.foreign);
    if (replacement) current.config = *replacement;
    else change(current.config);
    return write_locked(app, *path, current.config, current.damaged);
}

}  // namespace

Config read_config(const App& app) {
    auto path = config_path(app);
    if (!path) return Config{};
    return load(*path).config;
}

std::expected<void, std::string> write_config(const App& app, const Config& config) {
    return locked_write(const_cast<App&>(app), {}, &config);
}

std::expected<void, std::string> update_config(App& app, const std::function<void(Config&)>& change) {
    return locked_write(app, change, nullptr);
}

std::optional<std::string> settings_problem(const App& app) {
    auto path = config_path(app);
    if (!path) return std::nullopt;
    return foreign_owner(*path);
}

void recover_settings(App& app) {
    try {
        auto path = config_path(app);
        if (!path || foreign_owner(*path)) return;
        FileLock lock(app, *path);
        if (!lock.error()) sweep_leftovers(path->parent_path());
    } catch (...) {
        // Recovery never stands in the way of the start.
    }
}

}  // namespace veltaris
