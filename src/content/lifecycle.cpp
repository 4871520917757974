#include "content/lifecycle.h"

#include "content/download.h"
#include "content/file_list.h"
#include "content/install_engine.h"
#include "content/kept_package.h"
#include "content/location.h"
#include "content/manifest.h"
#include "content/size_text.h"
#include "platform/below.h"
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
constexpr const char* kCopyMismatch = "The copied game did not match its record. The game stays where it was.";

// The entries of a payload root that hold a download an installation kept.
constexpr const char* kDownloadEntries[] = {"download.zip", "download.part", "download.resume"};
// The folders inside a payload root that must never hold the new location.
constexpr const char* kGuardedEntries[] = {"game", "game.next", "game.previous", "content"};

using Clock = std::chrono::steady_clock;

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_real_folder(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
}

// The release's content files go with the game; anything else in the content folder is
// not the launcher's and stays. A link where the folder belongs is removed as a link.
void remove_content(const fs::path& root) {
    const fs::path dir = root / "content";
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        if (S_ISLNK(st.st_mode)) (void)::unlink(dir.c_str());
        return;
    }
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    if (DIR* listing = ::fdopendir(fd)) {
        while (dirent* e = ::readdir(listing)) {
            std::string name = platform::lossy_utf8(e->d_name);
            if (is_managed_patch_name(name)) (void)::unlinkat(fd, e->d_name, 0);  // a folder stays
        }
        ::closedir(listing);
    } else {
        ::close(fd);
    }
    (void)::rmdir(dir.c_str());  // only when nothing else is left in it
}

// The settings say "not installed" for the simulator; its install location stays.
std::expected<void, std::string> record_uninstalled(App& app, SimulatorId simulator) {
    return update_config(app, [&](Config& c) {
        Installation i = c.installation(simulator);
        i.installed_version.reset();
        i.installed_shell_version.reset();
        c.set_installation(simulator, std::move(i));
    });
}

// Deletes the renamed game entry by entry, so that a kill can land half-way (recovery then
// deletes the rest).
void delete_removed_game(const fs::path& removing) {
    std::vector<fs::path> children;
    std::error_code ec;
    for (fs::directory_iterator it(removing, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        children.push_back(it->path());
    bool first = true;
    for (const fs::path& child : children) {
        platform::remove_quietly(child);
        if (first) transaction_point("uninstall-deleting");
        first = false;
    }
    platform::remove_quietly(removing);
}

// ---- move ----

// The record of a running move, in the local data folder: where the game comes from and
// where it goes. Written before the first change and deleted after the last.
PathResult journal_path(const App& app, SimulatorId simulator) {
    auto data = app.data_dir();
    if (!data) return std::unexpected(data.error());
    return *data / (".veltaris-move-" + std::string(to_string(simulator)) + ".json");
}

struct Journal {
    fs::path from, to;
};

std::optional<Journal> read_journal(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::nullopt;
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object() || !j.contains("from") || !j.contains("to") || !j["from"].is_string() || !j["to"].is_string())
        return std::nullopt;
    return Journal{fs::path(j["from"].get<std::string>()), fs::path(j["to"].get<std::string>())};
}

std::expected<void, std::string> write_journal(const fs::path& path, const Journal& journal) {
    Json j = Json::object();
    j["from"] = platform::path_text(journal.from);
    j["to"] = platform::path_text(journal.to);
    return platform::write_file_atomic(path, j.dump(), 0600);
}

struct CopyFailure {
    bool cancelled = false;
    int err = 0;
    std::string message;
};

// Regular files' bytes below `root`, each rounded up to whole blocks; links are not followed.
std::uint64_t tree_footprint(const fs::path& root, std::uint64_t block) {
    std::uint64_t total = 0;
    std::error_code ec;
    if (!is_real_folder(root)) return 0;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        total += (size + block - 1) / block * block + block;  // the entry itself takes room too
    }
    return total;
}

std::uint64_t tree_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    std::error_code ec;
    if (!is_real_folder(root)) return 0;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

std::unexpected<CopyFailure> copy_failed(int err) {
    return std::unexpected(CopyFailure{false, err, platform::os_error(err)});
}

std::expected<void, CopyFailure> copy_file_bytes(const fs::path& from, const fs::path& to, mode_t mode,
                                                 const std::function<void(std::uint64_t)>& copied,
                                                 const std::function<bool()>& cancelled) {
    int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return copy_failed(errno);
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return copy_failed(err);
    }
    std::vector<char> buffer(std::size_t{1} << 20);
    std::expected<void, CopyFailure> result;
    for (;;) {
        if (cancelled && cancelled()) {
            result = std::unexpected(CopyFailure{true, 0, kMoveCancelled});
            break;
        }
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = copy_failed(errno);
            break;
        }
        if (n == 0) break;
        if (auto written = platform::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            !written) {
            result = copy_failed(errno != 0 ? errno : EIO);
            break;
        }
        copied(static_cast<std::uint64_t>(n));
    }
    ::close(in);
    if (result && ::fchmod(out, mode & 07777) != 0) result = copy_failed(errno);
    if (::close(out) != 0 && result) result = copy_failed(errno);
    return result;
}

// Copies the tree at `from` to `to` (which must not exist): folders, regular files with
// their permission bits, and symbolic links as links; nothing is followed through a link.
std::expected<void, CopyFailure> copy_tree(const fs::path& from, const fs::path& to,
                                           const std::function<void(std::uint64_t)>& copied,
                                           const std::function<bool()>& cancelled) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return copy_failed(errno);
    if (!S_ISDIR(st.st_mode)) return copy_failed(ENOTDIR);
    if (::mkdir(to.c_str(), (st.st_mode & 07777) | 0700) != 0) return copy_failed(errno);
    std::error_code ec;
    bool first = true;
    for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
        if (ec) return copy_failed(ec.value());
        const fs::path source = it->path();
        const fs::path target = to / source.lexically_relative(from);
        if (::lstat(source.c_str(), &st) != 0) return copy_failed(errno);
        if (S_ISDIR(st.st_mode)) {
            if (::mkdir(target.c_str(), (st.st_mode & 07777) | 0700) != 0) return copy_failed(errno);
        } else if (S_ISLNK(st.st_mode)) {
            std::error_code lec;
            fs::path link = fs::read_symlink(source, lec);
            if (lec) return copy_failed(lec.value());
            if (::symlink(link.c_str(), target.c_str()) != 0) return copy_failed(errno);
        } else if (S_ISREG(st.st_mode)) {
            if (auto done = copy_file_bytes(source, target, st.st_mode, copied, cancelled); !done) return done;
            if (first) transaction_point("move-copying");
            first = false;
        }
        // Sockets, pipes and devices are no part of a game.
    }
    if (ec) return copy_failed(ec.value());
    return {};
}

// Whether the copy at `copy_root` ("game.moving", "content.moving") holds the game's files
// as its record states them. Files the record names that are missing at the old location
// too (a content pass cut short) are not asked of the copy. Without a record, every
// regular file must have its length.
bool copy_matches(const fs::path& old_root, const fs::path& new_root, const std::optional<FileList>& list) {
    if (list) {
        FileList mapped{list->shell_version, list->version, {}};
        for (const ListedFile& f : list->files) {
            if (!entry_exists(old_root / f.path)) continue;
            ListedFile m = f;
            if (m.path.starts_with("game/")) m.path = std::string(kMovingGame) + m.path.substr(4);
            else m.path = std::string(kMovingContent) + m.path.substr(7);
            mapped.files.push_back(std::move(m));
        }
        VerifyReport report = check_files(new_root, mapped, nullptr);
        return report.damaged.empty() && report.missing.empty();
    }
    for (auto [old_name, new_name] : {std::pair{"game", kMovingGame}, std::pair{"content", kMovingContent}}) {
        const fs::path a = old_root / old_name;
        if (!is_real_folder(a)) continue;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(a, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat sa {}, sb {};
            if (::lstat(it->path().c_str(), &sa) != 0 || !S_ISREG(sa.st_mode)) continue;
            const fs::path b = new_root / new_name / it->path().lexically_relative(a);
            if (::lstat(b.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size != sa.st_size) return false;
        }
        if (ec) return false;
    }
    return true;
}

int rename_errno(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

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
    if (is_real_folder(j.from / "game")) platform::remove_quietly(j.from / "game");
    if (entry_exists(j.from / "content")) platform::remove_quietly(j.from / "content");
    remove_all_downloads(j.from);
    transaction_point("move-old-deleted");
    (void)::rmdir(j.from.c_str());  // a chosen location left empty goes too
}

// Undoes a move whose new game is not in place: the copies go, content moved ahead of the
// game comes back.
void roll_back(const Journal& j) {
    platform::remove_quietly(j.to / kMovingGame);
    platform::remove_quietly(j.to / kMovingContent);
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
    else roll_back(j);
    platform::remove_quietly(journal_file);
}

}  // namespace

std::optional<KeptDownload> kept_download(const fs::path& root) {
    struct stat st {};
    if (::lstat((root / "download.zip").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        const auto size = static_cast<std::uint64_t>(st.st_size);
        return KeptDownload{size, size};
    }
    auto record = platform::read_below(root, "download.resume");
    if (!record) return std::nullopt;
    Json j = Json::parse(*record, nullptr, false);
    if (!j.is_object() || !j.contains("size") || !j["size"].is_number_unsigned()) return std::nullopt;
    const auto total = j["size"].get<std::uint64_t>();
    if (::lstat((root / "download.part").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto bytes = static_cast<std::uint64_t>(st.st_size);
    if (bytes == 0 || bytes >= total) return std::nullopt;
    return KeptDownload{bytes, total};
}

awaitable<std::expected<void, std::string>> discard_download(App& app, SimulatorId simulator) {
    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());
    auto root = payload_root_path(app, simulator);
    if (!root) co_return std::unexpected(root.error());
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
        const fs::path removing = *root / kRemovingFolder;
        struct stat st {};
        if (::lstat(game.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                (void)::unlink(game.c_str());  // a link is removed, never followed
            } else {
                if (entry_exists(removing)) platform::remove_quietly(removing);
                if (rename_errno(game, removing) != 0)
                    return std::unexpected("Could not uninstall the game: " + platform::os_error(errno));
            }
            (void)platform::sync_folder(*root);
        }
        transaction_point("uninstall-moved");
        if (auto recorded = record_uninstalled(app, simulator); !recorded) return recorded;
        transaction_point("uninstall-recorded");
        remove_all_downloads(*root);
        remove_content(*root);
        delete_removed_game(removing);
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
    platform::remove_quietly(removing);
    (void)platform::sync_folder(root);
}

void recover_interrupted_moves(App& app) {
    for (SimulatorId simulator : {SimulatorId::next, SimulatorId::classic}) {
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
        for (const char* n : kGuardedEntries)
            if (path_within(*a, *d / n) || path_within(*d, *a / n)) return std::unexpected(std::string(kOverlap));
        if (auto allowed = check_new_root(app, target, simulator); !allowed) return std::unexpected(allowed.error());
        for (const char* n : {"game", "content", kMovingGame, kMovingContent})
            if (entry_exists(target / n)) return std::unexpected(std::string(kTargetTaken));

        std::error_code ec;
        fs::create_directories(target, ec);
        if (ec || !is_real_folder(target))
            return std::unexpected("Could not create the install location: " +
                                   platform::os_error(ec ? ec : std::make_error_code(std::errc::not_a_directory)));
        if (auto probed = probe_writable(target); !probed) return std::unexpected(probed.error());
        auto to_lock = TransactionLock::try_take(target);
        if (!to_lock) return std::unexpected(std::string(kInstallBusy));

        recover_locked(game_folders(*root));
        const Installation installation = read_config(app).installation(simulator);
        const std::optional<FileList> list = trusted_file_list(*root, installation);
        const Journal journal{*root, target};
        const std::string target_text = platform::path_text(target);

        struct stat from_st {}, to_st {};
        bool same_volume = ::stat(root->c_str(), &from_st) == 0 && ::stat(target.c_str(), &to_st) == 0 &&
                           from_st.st_dev == to_st.st_dev;

        // Room on the target volume, before anything is written there.
        if (!same_volume && app.volume_space) {
            if (auto space = app.volume_space(target)) {
                const std::uint64_t block = space->block_size != 0 ? space->block_size : 4096;
                const std::uint64_t needed = tree_footprint(*root / "game", block) + tree_footprint(*root / "content", block);
                if (space->free_bytes < needed)
                    return std::unexpected("Not enough free space on " + platform::path_text(space->mount_point) +
                                           ": the move needs " + size_text(needed) + ", " +
                                           size_text(space->free_bytes) + " is free.");
            }
        }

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
        }
        if (!same_volume) {
            const std::uint64_t total = tree_bytes(*root / "game") + tree_bytes(*root / "content");
            std::uint64_t copied = 0;
            auto last_event = Clock::now();
            emit(app, simulator, "move", 0, total);
            auto on_bytes = [&](std::uint64_t n) {
                copied += n;
                const auto now = Clock::now();
                if (now - last_event >= std::chrono::milliseconds(250)) {
                    last_event = now;
                    emit(app, simulator, "move", copied, total);
                }
            };
            auto cancelled = [&app] { return app.install_cancel.requested(); };
            auto copy = copy_tree(*root / "game", target / kMovingGame, on_bytes, cancelled);
            if (copy && has_content) copy = copy_tree(*root / "content", target / kMovingContent, on_bytes, cancelled);
            if (!copy) {
                if (copy.error().cancelled) return give_up(kMoveCancelled);
                return give_up("Could not copy the game: " + copy.error().message);
            }
            emit(app, simulator, "move", total, total);
            if (!copy_matches(*root, target, list)) return give_up(kCopyMismatch);
            if (auto durable = make_durable(target / kMovingGame); !durable)
                return give_up("Could not copy the game: " + durable.error());
            if (has_content)
                if (auto durable = make_durable(target / kMovingContent); !durable)
                    return give_up("Could not copy the game: " + durable.error());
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
        roll_forward(app, simulator, journal, target);
        platform::remove_quietly(*journal_file);
        emit(app, simulator, "done", 0, 0);
        return target_text;
    });
}

}  // namespace veltaris
