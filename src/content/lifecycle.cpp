#include "content/lifecycle.h"

#include "content/download.h"
#include "content/install.h"
#include "content/install_engine.h"
#include "content/kept_package.h"
#include "content/location.h"
#include "content/manifest.h"
#include "content/size_text.h"
#include "platform/below.h"
#include "platform/copy_tree.h"
#include "platform/files.h"
#include "platform/system.h"
#include "settings/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled = "Game is not installed.";
constexpr const char* kAlreadyThere = "The game is already installed in this folder.";
constexpr const char* kTargetTaken = "Choose a folder that does not already hold a Veltaris installation.";
constexpr const char* kCopyMismatch =
    "The copy at the new location did not match the files it was copied from. The game stays where it was.";
constexpr const char* kOwnFolder = "Choose a folder outside the game's own folder.";
// The kept package's files while a move across volumes copies them.
constexpr const char* kMovingSuffix = ".moving";

// The entries of a payload root that hold a download an installation kept.
constexpr const char* kDownloadEntries[] = {"download.zip", "download.part", "download.resume"};
// The folders inside a payload root that must never hold the new location.
constexpr const char* kGuardedEntries[] = {"game", "game.next", "game.previous", "content"};

using Clock = std::chrono::steady_clock;

// An open descriptor, closed with the object.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Uses lstat, so a dangling link counts as present; the move relies on this to refuse a target
// name that a link occupies.
bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// A link to a folder gives false, so walks and deletions guarded by this do not start from a link
// that may lead out of the payload root.
bool is_real_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_is_there(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// Creates the folders from below `existing` down to `target`, one by one; gives the ones it
// made, in order, or the errno of the first that could not be made (after removing again
// the ones it had made).
std::expected<std::vector<fs::path>, int> create_folders(const fs::path& existing, const fs::path& target) {
    std::vector<fs::path> made;
    fs::path at = existing;
    for (const fs::path& part : target.lexically_relative(existing)) {
        if (part.empty() || part == ".") continue;
        at /= part;
        if (::mkdir(at.c_str(), 0777) == 0) {
            made.push_back(at);
        } else if (errno != EEXIST || !path_is_there(at)) {
            int err = errno == EEXIST ? ENOTDIR : errno;
            for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
            return std::unexpected(err);
        }
    }
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
        return std::unexpected(ENOTDIR);
    }
    return made;
}

FolderSet game_folders(const fs::path& root) {
    return FolderSet{root / "game", root / "game.next", root / "game.previous"};
}

void remove_kept_download(const fs::path& root) {
    for (const char* name : kDownloadEntries) platform::remove_quietly(root / name);
}

// Everything a payload root holds for downloads: the interrupted download and the kept
// package of the installed release.
void remove_all_downloads(const fs::path& root) {
    remove_kept_download(root);
    remove_kept_package(root);
    // Content files cut short on their way into the content folder.
    platform::remove_leftovers(root, kContentIncomingPrefix);
    platform::remove_leftovers(root, std::string(".") + kContentIncomingPrefix);
}

// The release's content files go with the game; anything else in the content folder is
// not the launcher's and stays. Everything is reached from the payload root's descriptor
// without following a link: a link where the folder belongs is removed as a link.
void remove_content(const fs::path& root) {
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return;
    int fd = ::openat(root_fd.get(), "content", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(root_fd.get(), "content", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            (void)::unlinkat(root_fd.get(), "content", 0);
        return;
    }
    if (DIR* listing = ::fdopendir(fd)) {
        std::vector<std::string> names;
        while (dirent* e = ::readdir(listing)) names.emplace_back(e->d_name);
        for (const std::string& name : names)
            if (is_managed_patch_name(platform::lossy_utf8(name))) (void)::unlinkat(fd, name.c_str(), 0);  // a folder stays
        ::closedir(listing);
    } else {
        ::close(fd);
    }
    // Only when nothing else is left in it; a link swapped in meanwhile goes as a link.
    if (::unlinkat(root_fd.get(), "content", AT_REMOVEDIR) != 0 && errno == ENOTDIR) {
        struct stat st {};
        if (::fstatat(root_fd.get(), "content", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            (void)::unlinkat(root_fd.get(), "content", 0);
    }
}

// The settings say "not installed" for the simulator; its install location stays.
std::expected<void, std::string> record_uninstalled(App& app, SimulatorId simulator) {
    // Clears both version fields, because finish_interrupted_uninstall takes either one as a game
    // still recorded.
    return update_config(app, [&](Config& c) {
        Installation i = c.installation(simulator);
        i.installed_version.reset();
        i.installed_shell_version.reset();
        c.set_installation(simulator, std::move(i));
    });
}

// Deletes the renamed game entry by entry, so that a kill can land half-way (recovery then
// deletes the rest). The folder is opened without following a link and emptied through its
// descriptor: a link planted under its name, or swapped in at any moment, is removed as a
// link and what it names is never touched.
void delete_removed_game(const fs::path& root) {
    Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() < 0) return;
    Fd removing(::openat(root_fd.get(), kRemovingFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (removing.get() >= 0) {
        bool first = true;
        (void)platform::remove_contents(
            removing.get(),
            [](void* flag) {
                bool& is_first = *static_cast<bool*>(flag);
                if (is_first) transaction_point("uninstall-deleting");
                is_first = false;
            },
            &first);
    }
    // The emptied folder, or whatever stands under its name now, as itself.
    (void)platform::remove_tree_at(root_fd.get(), kRemovingFolder);
}

// ---- move ----

// The record of a running move, in the local data folder: where the game comes from and
// where it goes. Written before the first change and deleted after the last.
PathResult journal_path(const App& app, SimulatorId simulator) {
    // The simulator's name is part of the file name, so a move of one game does not overwrite the
    // record of the other's.
    auto data = app.data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / (".veltaris-move-" + std::string(to_string(simulator)) + ".json");
}

struct Journal {
    fs::path from, to;
    // Whether the move made the new location's folder: a move undone at the next start
    // takes it away again, once it is empty.
    bool made_to = false;
};

std::optional<Journal> read_journal(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("from") || !j.contains("to") || !j["from"].is_string() || !j["to"].is_string())
        return std::nullopt;
    const bool made_to = j.contains("made") && j["made"].is_boolean() && j["made"].get<bool>();
    return Journal{fs::path(j["from"].get<std::string>()), fs::path(j["to"].get<std::string>()), made_to};
}

std::expected<void, std::string> write_journal(const fs::path& path, const Journal& journal) {
    Json j = Json::object();
    j["from"] = platform::path_text(journal.from);
    j["to"] = platform::path_text(journal.to);
    if (journal.made_to) j["made"] = true;
    return platform::write_file_atomic(path, j.dump(), 0600);
}

// The kept package of the installed release moves with the game, so that the next update
// still takes only the changed entries: renamed on one volume, copied beside the game across
// two (under a name of its own until the game is in place).
constexpr const char* kKeptFiles[] = {kKeptPackage, kKeptClaim};

std::string moving_name(const char* name) { return std::string(name) + kMovingSuffix; }

int rename_errno(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

// Changes the install location alone; the versions stay as recorded, since it is the same game
// under a new path.
std::expected<void, std::string> switch_root(App& app, SimulatorId simulator, const fs::path& root) {
    return update_config(app, [&](Config& c) {
        Installation i = c.installation(simulator);
        i.install_root = platform::path_text(root);
        c.set_installation(simulator, std::move(i));
    });
}

// Finishes a move whose new game is in place: the settings name the new location, the old
// copy and what the old location kept for it go.
void roll_forward(App& app, SimulatorId simulator, const Journal& j, const fs::path& configured) {
    if (configured != j.to) (void)switch_root(app, simulator, j.to);
    transaction_point("move-switched");
    platform::remove_quietly(j.to / kMovingGame);
    platform::remove_quietly(j.to / kMovingContent);
    // The package first and its claim after it, as keeping one writes them: a claim that
    // does not reach its package is found out by the hash before any reuse.
    for (const char* name : kKeptFiles) {
        const std::string moving = moving_name(name);
        if (entry_exists(j.to / moving)) (void)platform::rename_in(j.to, moving.c_str(), name);
        else if (is_plain_file(j.from / name)) (void)rename_errno(j.from / name, j.to / name);  // across volumes: stays, then goes
    }
    (void)platform::sync_folder(j.to);
    platform::remove_quietly(j.from / "game");  // a link put there goes as a link
    if (entry_exists(j.from / "content")) platform::remove_quietly(j.from / "content");
    remove_all_downloads(j.from);
    transaction_point("move-old-deleted");
    (void)::rmdir(j.from.c_str());  // a chosen location left empty goes too
}

// Deletes the folder `p` when it is empty: a link of that name, or a folder with anything
// in it, stays as it is.
void remove_if_empty(const fs::path& p) {
    const fs::path parent = p.parent_path();
    if (parent.empty() || !p.has_filename()) return;
    int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return;
    struct stat st {};
    if (::fstatat(dirfd, p.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        (void)::unlinkat(dirfd, p.filename().c_str(), AT_REMOVEDIR);  // refused while not empty
    ::close(dirfd);
}

// Undoes a move whose new game is not in place: the copies go, content moved ahead of the
// game comes back.
void roll_back(const Journal& j) {
    platform::remove_quietly(j.to / kMovingGame);
    platform::remove_quietly(j.to / kMovingContent);
    for (const char* name : kKeptFiles) platform::remove_quietly(j.to / moving_name(name));
    if (entry_exists(j.to / "content")) {
        if (entry_exists(j.from / "content")) platform::remove_quietly(j.to / "content");
        else (void)rename_errno(j.to / "content", j.from / "content");
    }
    (void)platform::sync_folder(j.from);
}

void settle_move(App& app, SimulatorId simulator, const fs::path& journal_file, const Journal& j) {
    auto configured = payload_root_path(app, simulator);
    if (!configured) return;
    if (locate_executable(j.to / "game", simulator)) roll_forward(app, simulator, j, *configured);
    else {
        roll_back(j);
        if (j.made_to) remove_if_empty(j.to);
    }
    platform::remove_quietly(journal_file);
}

}  // namespace

std::optional<KeptDownload> kept_download(const fs::path& root) {
    struct stat st {};
    if (::lstat((root / "download.zip").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        return KeptDownload{size, size, std::nullopt};
    }
    auto record = platform::read_below(root, "download.resume");
    if (!record) return std::nullopt;
    Json j = Json::parse(*record, nullptr, false);
    if (!j.is_object() || !j.contains("size") || !j["size"].is_number_unsigned()) return std::nullopt;
    const auto total = j["size"].get<std::uint64_t>();
    if (::lstat((root / "download.part").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    if (bytes == 0 || bytes >= total) return std::nullopt;
    KeptDownload kept{bytes, total, std::nullopt};
    if (j.contains("sha256") && j["sha256"].is_string()) kept.sha256 = j["sha256"].get<std::string>();
    return kept;
}

awaitable<std::expected<void, std::string>> discard_download(App& app, SimulatorId simulator) {
    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());
    auto root = payload_root_path(app, simulator);
    if (!root) co_return std::unexpected(root.error());
    // The lambda can use locals by reference because they live in this coroutine's frame, which
    // waits here for the result.
    co_return co_await blocking([&]() -> std::expected<void, std::string> {
        auto lock = TransactionLock::try_take(*root);
        if (!lock) return std::unexpected(std::string(kInstallBusy));
        remove_kept_download(*root);
        return {};
    });
}

std::uint64_t kept_packages_size(const App& app) {
    std::uint64_t total = 0;
    for (SimulatorId simulator : {SimulatorId::next, SimulatorId::classic}) {
        auto root = payload_root_path(app, simulator);
        if (root) total += kept_package_bytes(*root);
    }
    return total;
}

awaitable<std::expected<void, std::string>> set_keep_download(App& app, bool keep) {
    auto recorded = update_config(app, [&](Config& c) { c.keep_download = keep; });
    if (!recorded || keep) co_return recorded;
    co_return co_await blocking([&]() -> std::expected<void, std::string> {
        for (SimulatorId simulator : {SimulatorId::next, SimulatorId::classic}) {
            auto root = payload_root_path(app, simulator);
            if (!root || !entry_exists(*root)) continue;
            // An installation running there reads the setting when it is done with its
            // package, and drops it then.
            auto lock = TransactionLock::try_take(*root);
            if (lock) remove_kept_package(*root);
        }
        return {};
    });
}

awaitable<std::expected<void, std::string>> uninstall_game(App& app, SimulatorId simulator) {
    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());
    auto root = payload_root_path(app, simulator);
    if (!root) co_return std::unexpected(root.error());
    co_return co_await blocking([&]() -> std::expected<void, std::string> {
        app.removals.wait();
        auto lock = TransactionLock::try_take(*root);
        if (!lock) return std::unexpected(std::string(kInstallBusy));
        // An earlier installation's leftovers first, so that the backup of a game is not
        // put back after it was removed.
        recover_locked(game_folders(*root));
        const fs::path game = *root / "game";
        struct stat st {};
        if (::lstat(game.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                (void)::unlink(game.c_str());  // a link is removed, never followed
            } else {
                // Whatever an earlier uninstall left under the name, a planted link included;
                // one planted again before the rename is removed and the rename tried again.
                int err = 0;
                for (int attempt = 0; attempt < 3; ++attempt) {
                    platform::remove_quietly(*root / kRemovingFolder);
                    err = platform::rename_in(*root, "game", kRemovingFolder);
                    if (err != ENOTDIR && err != EEXIST && err != ENOTEMPTY) break;
                }
                if (err) return std::unexpected("Could not uninstall the game: " + platform::os_error(err));
            }
            (void)platform::sync_folder(*root);
        }
        transaction_point("uninstall-moved");
        if (auto recorded = record_uninstalled(app, simulator); !recorded) return recorded;
        transaction_point("uninstall-recorded");
        remove_all_downloads(*root);
        remove_content(*root);
        delete_removed_game(*root);
        (void)platform::sync_folder(*root);
        return {};
    });
}

void finish_interrupted_uninstall(App& app, const fs::path& root, SimulatorId simulator) {
    const fs::path removing = root / kRemovingFolder;
    if (!entry_exists(removing)) return;
    if (!entry_exists(root / "game")) {
        const Installation i = read_config(app).installation(simulator);
        if (i.installed_version || i.installed_shell_version) (void)record_uninstalled(app, simulator);
        remove_all_downloads(root);
        remove_content(root);
    }
    delete_removed_game(root);
    (void)platform::sync_folder(root);
}

void recover_interrupted_moves(App& app) {
    for (SimulatorId simulator : {SimulatorId::next, SimulatorId::classic}) {
        // The try is inside the loop so that trouble with one simulator's journal does not keep
        // the other's from being handled.
        try {
            auto file = journal_path(app, simulator);
            if (!file || !entry_exists(*file)) continue;
            auto journal = read_journal(*file);
            if (!journal) {
                platform::remove_quietly(*file);
                continue;
            }
            // Another launcher process moving this game finishes its own work.
            auto from_lock = TransactionLock::try_take(journal->from);
            auto to_lock = TransactionLock::try_take(journal->to);
            // A folder that no longer exists still gives an object, an unlocked one. A move killed
            // after roll_forward removed the old location can therefore be completed and its
            // journal deleted.
            if (!from_lock || !to_lock) continue;
            settle_move(app, simulator, *file, *journal);
        } catch (...) {
            // Recovery never stands in the way of the start.
        }
    }
}

awaitable<std::expected<std::string, std::string>> move_game(App& app, const std::string& parent,
                                                             SimulatorId simulator) {
    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());
    app.install_cancel.open();
    struct CancelWindow {
        InstallCancel& cancel;
        ~CancelWindow() { cancel.end(); }
    } window{app.install_cancel};

    fs::path parent_path(parent);
    if (!parent_path.is_absolute()) co_return std::unexpected(std::string(kNotAbsolute));
    auto root = payload_root_path(app, simulator);
    if (!root) co_return std::unexpected(root.error());
    auto journal_file = journal_path(app, simulator);
    if (!journal_file) co_return std::unexpected(journal_file.error());

    co_return co_await blocking([&]() -> std::expected<std::string, std::string> {
        // The old game an update set aside goes first: nothing moves a tree being deleted.
        app.removals.wait();
        auto from_lock = TransactionLock::try_take(*root);
        if (!from_lock) return std::unexpected(std::string(kInstallBusy));
        if (!game_installed(app, simulator)) return std::unexpected(std::string(kNotInstalled));

        const fs::path target = chosen_root(parent_path, simulator);
        auto a = comparable_path(target);
        if (!a) return std::unexpected(a.error());
        auto d = comparable_path(*root);
        if (!d) return std::unexpected(d.error());
        if (path_within(*a, *d) && path_within(*d, *a)) return std::unexpected(std::string(kAlreadyThere));
        for (const char* n : kGuardedEntries) {
            // Inside the game's own folders the new one would be moved into itself (or
            // deleted with the old copy); around them the chosen folder holds this game.
            if (path_within(*a, *d / n)) return std::unexpected(std::string(kOwnFolder));
            if (path_within(*d, *a / n)) return std::unexpected(std::string(kTargetTaken));
        }
        if (auto allowed = check_new_root(app, target, simulator); !allowed) return std::unexpected(allowed.error());
        for (const char* n : {"game", "content", kMovingGame, kMovingContent})
            if (entry_exists(target / n)) return std::unexpected(std::string(kTargetTaken));

        // The part of the new location that is already there decides the volume: nothing is
        // created before the room on it is known.
        fs::path existing = target;
        while (!path_is_there(existing) && existing.has_relative_path()) existing = existing.parent_path();
        struct stat from_st {}, to_st {};
        bool same_volume = ::stat(root->c_str(), &from_st) == 0 && ::stat(existing.c_str(), &to_st) == 0 &&
                           from_st.st_dev == to_st.st_dev;

        const std::optional<PackageClaim> kept = read_package_claim(*root);
        auto room_refusal = [&]() -> std::optional<std::string> {
            if (!app.volume_space) return std::nullopt;
            auto space = app.volume_space(existing);
            if (!space) return std::nullopt;
            const std::uint64_t block = space->block_size != 0 ? space->block_size : 4096;
            std::uint64_t needed = platform::tree_usage(*root / "game", block).footprint +
                                   platform::tree_usage(*root / "content", block).footprint;
            if (kept) needed += (kept->size + block - 1) / block * block + 2 * block;
            if (space->free_bytes >= needed) return std::nullopt;
            return "Not enough free space on " + platform::path_text(space->mount_point) + ": the move needs " +
                   size_text(needed) + ", " + size_text(space->free_bytes) + " is free.";
        };
        if (!same_volume)
            if (auto refusal = room_refusal()) return std::unexpected(std::move(*refusal));

        auto created = create_folders(existing, target);
        if (!created)
            return std::unexpected("Could not create the install location: " + platform::os_error(created.error()));
        // Folders this move made go again when it does not happen (only while empty).
        struct MadeFolders {
            std::vector<fs::path> folders;
            bool keep = false;
            ~MadeFolders() {
                if (keep) return;
                for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)::rmdir(it->c_str());
            }
        } made{std::move(*created)};
        if (auto probed = probe_writable(target); !probed) return std::unexpected(probed.error());
        auto to_lock = TransactionLock::try_take(target);
        if (!to_lock) return std::unexpected(std::string(kInstallBusy));

        recover_locked(game_folders(*root));
        const Journal journal{*root, target, !made.folders.empty() && made.folders.back() == target};
        const std::string target_text = platform::path_text(target);

        if (auto written = write_journal(*journal_file, journal); !written)
            return std::unexpected("Could not move the game: " + written.error());
        transaction_point("move-journal");
        auto give_up = [&](std::string sentence) -> std::expected<std::string, std::string> {
            roll_back(journal);
            platform::remove_quietly(*journal_file);
            return std::unexpected(std::move(sentence));
        };

        const bool has_content = is_real_folder(*root / "content");
        if (same_volume) {
            // The content folder goes first and the game last: the game's rename is the
            // step after which the move counts as done.
            if (has_content) {
                if (int err = rename_errno(*root / "content", target / "content")) {
                    if (err != EXDEV) return give_up("Could not move the game: " + platform::os_error(err));
                    same_volume = false;
                }
            }
            if (same_volume) {
                transaction_point("move-content-moved");
                if (int err = rename_errno(*root / "game", target / "game")) {
                    if (err != EXDEV) return give_up("Could not move the game: " + platform::os_error(err));
                    roll_back(journal);
                    same_volume = false;
                }
            }
            // One device but no renames between the two folders (two mounts of one volume).
            if (!same_volume)
                if (auto refusal = room_refusal()) return give_up(std::move(*refusal));
        }
        if (!same_volume) {
            const std::uint64_t total = platform::tree_usage(*root / "game", 4096).bytes +
                                        platform::tree_usage(*root / "content", 4096).bytes + (kept ? kept->size : 0);
            std::uint64_t copied = 0;
            auto last_event = Clock::now();
            emit(app, simulator, "move", 0, total);
            platform::TreeCopyHooks hooks;
            hooks.copied = [&](std::uint64_t n) {
                copied += n;
                const auto now = Clock::now();
                if (now - last_event >= std::chrono::milliseconds(250)) {
                    last_event = now;
                    emit(app, simulator, "move", copied, total);
                }
            };
            hooks.cancelled = [&app] { return app.install_cancel.requested(); };
            hooks.after_first_file = [] { transaction_point("move-copying"); };
            auto failure = [&](const platform::TreeCopyError& e) {
                return give_up(e.cancelled ? std::string(kMoveCancelled) : "Could not copy the game: " + e.message);
            };
            auto game_files = platform::copy_tree(*root / "game", target / kMovingGame, hooks);
            if (!game_files) return failure(game_files.error());
            std::vector<platform::CopiedFile> content_files, kept_files;
            if (has_content) {
                auto files = platform::copy_tree(*root / "content", target / kMovingContent, hooks);
                if (!files) return failure(files.error());
                content_files = std::move(*files);
            }
            if (kept) {
                for (const char* name : kKeptFiles) {
                    auto file = platform::copy_file(*root / name, target / moving_name(name), hooks);
                    if (!file) return failure(file.error());
                    kept_files.push_back(std::move(*file));
                }
            }
            emit(app, simulator, "move", total, total);
            if (auto durable = make_durable(target); !durable) return give_up("Could not copy the game: " + durable.error());
            // The copy, read back from the new volume, against what was read from the old one:
            // the game moves as it is, damaged files included (Verify still names them).
            if (platform::first_difference(target / kMovingGame, *game_files) ||
                platform::first_difference(target / kMovingContent, content_files) ||
                platform::first_difference(target, kept_files))
                return give_up(kCopyMismatch);
            transaction_point("move-copied");
            // From here on the move is finished whatever the pilot asks.
            if (!app.install_cancel.close()) return give_up(kMoveCancelled);
            if (has_content) {
                if (int err = rename_errno(target / kMovingContent, target / "content"))
                    return give_up("Could not move the game: " + platform::os_error(err));
            }
            transaction_point("move-content-moved");
            if (int err = rename_errno(target / kMovingGame, target / "game"))
                return give_up("Could not move the game: " + platform::os_error(err));
        }
        (void)platform::sync_folder(target);
        (void)platform::sync_folder(*root);
        transaction_point("move-renamed");

        if (auto switched = switch_root(app, simulator, target); !switched) {
            // The settings still name the old location: the game goes back there.
            if (same_volume) {
                (void)rename_errno(target / "game", *root / "game");
            } else {
                platform::remove_quietly(target / "game");
            }
            roll_back(journal);
            platform::remove_quietly(*journal_file);
            return std::unexpected(switched.error());
        }
        made.keep = true;
        roll_forward(app, simulator, journal, target);
        platform::remove_quietly(*journal_file);
        emit(app, simulator, "done", 0, 0);
        return target_text;
    });
}

}  // namespace veltaris
