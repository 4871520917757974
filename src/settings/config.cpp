#include "settings/config.h"

#include "platform/files.h"
#include "platform/json_strict.h"

#include <cerrno>
#include <sys/stat.h>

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

Config read_config(const App& app) {
    auto path = config_path(app);
    if (!path) return Config{};
    auto text = platform::read_file(*path);
    if (!text) return Config{};
    if (platform::lossy_utf8(*text) != *text) return Config{};
    auto c = parse_config(*text);
    return c ? std::move(*c) : Config{};
}

std::expected<void, std::string> write_config(const App& app, const Config& config) {
    auto path = config_path(app);
    if (!path) return std::unexpected(path.error());
    std::string text;
    try {
        text = serialize_config(config);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    std::lock_guard lock(const_cast<App&>(app).settings_mutex);
    return platform::write_file_atomic(*path, text, 0600);
}

std::expected<void, std::string> update_config(App& app, const std::function<void(Config&)>& change) {
    std::lock_guard lock(app.settings_mutex);
    Config c = read_config(app);
    change(c);
    return write_config(app, c);
}

}  // namespace veltaris
