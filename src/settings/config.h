// The launcher's settings file "config.json": remembered accounts, the active account and
// one installation record per simulator. Reading never fails (a missing or damaged file
// reads as defaults); every write replaces the file atomically with mode 0600. A damaged
// file, or an entry of another kind standing in its place (a link, a folder, a fifo), is
// moved aside ("config.json.damaged-<UTC time>", the three newest kept) before a write
// replaces it; nothing is followed through a link. The pilot's own file with its read
// permission gone gets mode 0600 back. A settings file or folder that belongs to another
// user is left alone: it reads as defaults and every write fails with a sentence saying
// how to give it back. Every write holds the lock file "config.json.lock" beside it, so two
// launcher processes on one home never write away each other's changes, and deletes the
// temporary files that writes of a killed launcher left behind.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris {

struct Account {
    std::string email;
    bool remember = false;
    std::optional<std::string> refresh_token;

    bool operator==(const Account&) const = default;
};

struct Installation {
    std::optional<std::string> installed_version;
    std::optional<std::string> installed_shell_version;
    std::optional<std::string> install_root;

    bool operator==(const Installation&) const = default;
};

struct Config {
    std::vector<Account> accounts;
    std::optional<std::string> active_email;
    Installation classic;  // stored as the three top-level members
    Installation next;     // stored as the "next" object

    // Pilot settings that older launchers ignore. The download speed limit in bytes per
    // second (absent: downloads take the whole line), and per simulator the extra
    // arguments the pilot gives the game, as typed (split like shell words at launch).
    std::optional<std::uint64_t> download_speed_limit;
    std::map<SimulatorId, std::string> launch_options;
    // Whether the verified package of the installed release stays beside the game, for
    // updates by changed entries and repairs without a download (absent: yes).
    std::optional<bool> keep_download;
    bool keeps_download() const { return keep_download.value_or(true); }

    // Single-account form of older launchers: read, never written.
    std::optional<std::string> legacy_email;
    std::optional<std::string> legacy_refresh_token;
    std::optional<std::string> legacy_access_token;
    std::optional<std::uint64_t> legacy_expires_at;

    Installation installation(SimulatorId s) const { return s == SimulatorId::classic ? classic : next; }
    void set_installation(SimulatorId s, Installation i) { (s == SimulatorId::classic ? classic : next) = std::move(i); }

    bool operator==(const Config&) const = default;
};

// Path of "config.json", after creating the settings folder and its parents.
std::expected<std::filesystem::path, std::string> config_path(const App& app);

// Decodes the file's text; nothing when it is not a well-formed settings record. Applies
// the single-account migration.
std::optional<Config> parse_config(std::string_view text);
// Pretty text of the record: two-space indent, every member in table order, no trailing
// line break.
std::string serialize_config(const Config& config);

Config read_config(const App& app);
std::expected<void, std::string> write_config(const App& app, const Config& config);

// Reads, lets `change` edit the record, and writes it back, all under the process-wide
// settings lock and the exclusive file lock on "config.json.lock", so concurrent writers
// of different fields, in this process or another, never lose each other's changes.
// Every read-change-write of the file goes through here.
std::expected<void, std::string> update_config(App& app, const std::function<void(Config&)>& change);

// The sentence every settings write fails with while the settings file, its folder or its
// lock file belongs to another user (a launcher once run with sudo, say); nothing while the
// settings can be used. For the page's state report.
std::optional<std::string> settings_problem(const App& app);

// At start, before the first command: under the settings lock, deletes the temporary files
// of settings writes that a killed launcher left in the settings folder (they hold refresh
// tokens). Silent; never stands in the way of the start.
void recover_settings(App& app);

}  // namespace veltaris
