/*
 * Works out where each simulator's payload root is, finds the game inside it, and checks and
 * records a new root. The settings are the source of truth: a lookup reads the config, takes the
 * stored root or a default under the data directory, and appends the folder it needs. Whether a
 * game is installed is judged from the disk, by finding an executable, not from the recorded
 * version. Changing the location runs in a fixed order under the activity flag and the root's
 * lock: overlap check, folder creation, write probe, and the settings last.
 */
#include "content/location.h"

#include "content/install_engine.h"
#include "content/lifecycle.h"

#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace veltaris {
namespace fs = std::filesystem;
using platform::os_error;

namespace {

// This one name tells the two games apart: locate_executable accepts only it for `next`, and any
// other ".app" for `classic`.
constexpr const char* kNextBundle = "VeltarisNext.app";
constexpr const char* kInvalidLocation = "Invalid install location.";
constexpr const char* kLocationFixed = "The install location cannot be changed after the game is installed.";

// The folders inside a payload root that must never hold another root or saved progress.
constexpr const char* kGuardedEntries[] = {"game", "game.next", "game.previous", "content"};

// Payload root for an installation record, given the local data directory on demand.
PathResult root_for(const App& app, const Installation& installation, SimulatorId s) {
    // A recorded root wins as it stands. Without one, `classic` uses the data directory itself and
    // `next` a folder nested inside it, so by default one root lies within the other, and
    // check_new_root has to allow that.
    if (installation.install_root) return fs::path(*installation.install_root);
    auto data = app.data_dir();
    if (!data) return std::unexpected(data.error());
    if (s == SimulatorId::next) return *data / "simulators" / "next";
    return *data;
}

std::expected<void, std::string> create_folder(const fs::path& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) return std::unexpected(os_error(ec));
    // create_directories reports success when the last component already exists as a file.
    if (!fs::is_directory(p, ec)) return std::unexpected(os_error(ENOTDIR));
    return {};
}

// True when `inner` equals `outer` or lies below it, comparing whole components.
bool within(const fs::path& inner, const fs::path& outer) {
    // Purely textual: links and ".." are not resolved, so both paths should come from
    // comparable_path first. Comparing components keeps "/a/game.next" from counting as inside
    // "/a/game", which a string prefix test would get wrong.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

bool same_path(const fs::path& a, const fs::path& b) { return within(a, b) && within(b, a); }

// The components of a path as they name places: "" (from repeated or trailing
// separators) and "." after the first component change nothing and are dropped.
std::vector<fs::path> components_of(const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& c : p) {
        if (c.empty()) continue;
        // A leading "." stays, so a relative path such as "." does not turn into an empty one.
        // ".." is kept as well, because after a link it need not lead back to the folder named
        // before it.
        if (c == "." && !out.empty()) continue;
        out.push_back(c);
    }
    return out;
}

bool exists_following_links(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

PathResult payload_root_path(const App& app, SimulatorId s) {
    return root_for(app, read_config(app).installation(s), s);
}

PathResult payload_root(const App& app, SimulatorId s) {
    auto root = payload_root_path(app, s);
    if (!root) return root;
    if (auto made = create_folder(*root); !made) return std::unexpected(made.error());
    return root;
}

PathResult content_dir(const App& app, SimulatorId s) {
    auto root = payload_root(app, s);
    if (!root) return root;
    auto dir = *root / "content";
    if (auto made = create_folder(dir); !made) return std::unexpected(made.error());
    return dir;
}

PathResult game_path(const App& app, SimulatorId s) {
    auto root = payload_root_path(app, s);
    if (!root) return root;
    return *root / "game";
}

// Any failure on the way, from an unknown data directory to a missing bundle, reads as not
// installed.
bool game_installed(const App& app, SimulatorId s) {
    auto game = game_path(app, s);
    return game && locate_executable(*game, s).has_value();
}

InstallationInfo installation_info(const App& app, const Config& config, SimulatorId s) {
    InstallationInfo info;
    auto installation = config.installation(s);
    info.installed_version = installation.installed_version;
    // The row describes the settings the caller read, so the root comes from that record.
    auto root = root_for(app, installation, s);
    // Without a root the row still goes out, with an empty path and the game shown as not
    // installed.
    if (root) {
        info.install_path = platform::path_text(*root);
        info.game_installed = locate_executable(*root / "game", s).has_value();
        info.kept_download = kept_download(*root);
    }
    return info;
}

Json installation_info_json(const InstallationInfo& info) {
    Json j = Json::object();
    j["installed_version"] = info.installed_version ? Json(*info.installed_version) : Json(nullptr);
    j["game_installed"] = info.game_installed;
    j["install_path"] = info.install_path;
    // Only while a download is kept: the page shows it paused at its percent.
    if (info.kept_download) {
        j["download_kept"] = info.kept_download->bytes;
        j["download_size"] = info.kept_download->total;
        // The package the kept bytes belong to, when its record names it.
        if (info.kept_download->sha256) j["download_sha256"] = *info.kept_download->sha256;
    }
    return j;
}

// Resolves the longest part of the path that exists and appends the missing names unchanged, so a
// folder not yet created can still be compared. With only "/Volumes/Games" present,
// "/Volumes/Games/New/Veltaris Next" has 5 components; `kept` falls to 3, `missing` holds
// "Veltaris Next" then "New", and walking it backwards restores their order.
PathResult comparable_path(const fs::path& p) {
    auto parts = components_of(p);
    std::size_t kept = parts.size();
    std::vector<fs::path> missing;  // last-removed at the back
    auto prefix = [&](std::size_t n) {
        fs::path out;
        for (std::size_t i = 0; i < n; ++i) out /= parts[i];
        return out;
    };
    for (;;) {
        fs::path current = prefix(kept);
        if (!current.empty() && exists_following_links(current)) {
            std::error_code ec;
            fs::path resolved = fs::canonical(current, ec);
            if (ec) return std::unexpected(os_error(ec));
            for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
            return resolved;
        }
        if (kept == 0) return std::unexpected(std::string(kInvalidLocation));
        const fs::path& last = parts[kept - 1];
        // ".." after a name that does not exist cannot be resolved, and a root or "." that cannot
        // be reached leaves nothing to build on. A relative path whose first name is missing ends
        // the same way below, once `kept` reaches 0.
        if (last == "." || last == ".." || last.has_root_directory() || last.has_root_name())
            return std::unexpected(std::string(kInvalidLocation));
        missing.push_back(last);
        --kept;
        if (kept == 0) return std::unexpected(std::string(kInvalidLocation));
    }
}

// Takes the first fitting bundle and then the first regular file in its "Contents/MacOS".
// Directory order is unspecified, so the result is only predictable while each holds a single
// candidate; the executable's own name is not checked.
PathResult locate_executable(const fs::path& game_folder, SimulatorId s) {
    std::error_code ec;
    fs::directory_iterator it(game_folder, ec);
    if (ec) return std::unexpected(os_error(ec));

    std::optional<fs::path> bundle;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path name = it->path().filename();
        if (name.extension() != ".app") continue;
        bool fits = s == SimulatorId::next ? name == kNextBundle : name != kNextBundle;
        if (fits) {
            bundle = it->path();
            break;
        }
    }
    if (!bundle) return std::unexpected(std::string("Game is not installed."));

    fs::directory_iterator exe(*bundle / "Contents" / "MacOS", ec);
    if (ec) return std::unexpected(os_error(ec));
    for (; exe != fs::directory_iterator(); exe.increment(ec)) {
        if (ec) break;
        // Has its own error code: an entry whose type cannot be read is passed over and does not
        // end the search.
        std::error_code sec;
        if (fs::is_regular_file(exe->path(), sec)) return exe->path();  // follows links
    }
    return std::unexpected(std::string("Game executable not found."));
}

// Always under the data directory, whatever install root is recorded, so changing the root leaves
// saved progress where it is.
PathResult next_user_data(const App& app) {
    auto data = app.data_dir();
    if (!data) return std::unexpected(data.error());
    auto dir = *data / "simulators" / "next" / "userdata";
    if (auto made = create_folder(dir); !made) return std::unexpected(made.error());
    return dir;
}

fs::path chosen_root(const fs::path& parent, SimulatorId s) {
    return parent / (s == SimulatorId::next ? "Veltaris Next" : "Veltaris Simulator");
}

bool path_within(const fs::path& inner, const fs::path& outer) { return within(inner, outer); }

std::expected<void, std::string> check_new_root(const App& app, const fs::path& new_root, SimulatorId s) {
    auto other_root = payload_root_path(app, other(s));
    if (!other_root) return std::unexpected(other_root.error());
    // This also creates the user data folder, so comparable_path below can resolve it in full.
    auto saved = next_user_data(app);
    if (!saved) return std::unexpected(saved.error());

    // All three paths are resolved before any comparison, since one folder can have two spellings:
    // on macOS "/tmp" is a link to "/private/tmp".
    auto a = comparable_path(new_root);
    if (!a) return std::unexpected(a.error());
    auto b = comparable_path(*other_root);
    if (!b) return std::unexpected(b.error());
    auto c = comparable_path(*saved);
    if (!c) return std::unexpected(c.error());

    bool refused = same_path(*a, *b) || within(*a, *c);
    for (const char* n : kGuardedEntries) {
        if (refused) break;
        // Only the guarded folders are off limits, not the whole of the other root. With `classic`
        // at "/D", a `next` root of "/D/simulators/next" passes, while "/D/game/Veltaris Next" is
        // refused because it lies within "/D/game". The test runs in both directions, so the new
        // root's own "game" or "content" may not enclose the other root or the saved progress
        // either.
        refused = within(*c, *a / n) || within(*b, *a / n) || within(*a, *b / n) || within(*b / n, *a / n);
    }
    if (refused) return std::unexpected(std::string(kOverlap));

    return {};
}

std::expected<void, std::string> probe_writable(const fs::path& new_root) {
    // A write probe shows the folder is really writable before anything is recorded. It is
    // never followed through a link, so a planted link cannot make it empty another file.
    fs::path probe = new_root / (".veltaris-write-test-" + std::to_string(::getpid()));
    // The process id in the name keeps two launchers from probing with the same file, and O_TRUNC
    // lets a probe file left behind under that name be reused.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected("The selected install location is not writable: " + os_error(errno));
    ::close(fd);
    // A folder that accepts new files but not their deletion is refused too.
    if (::unlink(probe.c_str()) != 0)
        return std::unexpected("Could not finish checking the install location: " + os_error(errno));
    return {};
}

std::expected<std::string, std::string> set_install_location(App& app, const std::string& parent, SimulatorId s) {
    auto hold = app.install_activity.begin();
    if (!hold) return std::unexpected(hold.error());
    // Another launcher process may be installing at the current location.
    std::optional<TransactionLock> held;
    if (auto current = payload_root_path(app, s)) {
        auto taken = TransactionLock::try_take(*current);
        if (!taken) return std::unexpected(std::string(kInstallBusy));
        // Moved out to the outer optional so that the lock lasts until the function returns, not
        // just to the end of this block.
        held.emplace(std::move(*taken));
    }

    // Checked only once the lock is held; tested earlier, an installation finishing in another
    // process could slip in between the check and the settings write.
    if (game_installed(app, s)) return std::unexpected(std::string(kLocationFixed));

    fs::path parent_path(parent);
    if (!parent_path.is_absolute()) return std::unexpected(std::string(kNotAbsolute));

    fs::path new_root = chosen_root(parent_path, s);
    // Comes before the folder is created, so a refused choice leaves nothing behind at the new
    // place.
    if (auto allowed = check_new_root(app, new_root, s); !allowed) return std::unexpected(allowed.error());

    if (auto made = create_folder(new_root); !made)
        return std::unexpected("Could not create the install location: " + made.error());

    if (auto probed = probe_writable(new_root); !probed) return std::unexpected(probed.error());

    std::string root_text = platform::path_text(new_root);
    // Written last, so a failed check, creation or probe leaves the recorded location as it was.
    // The record is replaced whole, not edited: anything else it held, such as an installed
    // version, is reset along with the root.
    auto written = update_config(app, [&](Config& config) {
        Installation fresh;
        fresh.install_root = root_text;
        config.set_installation(s, fresh);
    });
    if (!written) return std::unexpected(written.error());
    return root_text;
}

}  // namespace veltaris
