#include "content/install.h"

#include "content/delta_update.h"
#include "content/download.h"
#include "content/file_list.h"
#include "content/install_engine.h"
#include "content/kept_package.h"
#include "content/lifecycle.h"
#include "content/location.h"
#include "content/manifest.h"
#include "content/repair.h"
#include "content/size_text.h"
#include "platform/below.h"
#include "platform/durable.h"
#include "platform/files.h"
#include "platform/names.h"
#include "platform/sha256.h"
#include "platform/system.h"
#include "settings/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <future>
#include <set>
#include <system_error>

namespace veltaris {
namespace fs = std::filesystem;

std::string room_sentence(const platform::VolumeSpace& space, std::uint64_t needed) {
    return "Not enough free space on " + platform::path_text(space.mount_point) + ": the installation needs " +
           size_text(needed) + ", " + size_text(space.free_bytes) + " is free.";
}

namespace {

constexpr const char* kSignInFirst = "Sign in first.";
constexpr const char* kNotAvailable = "This simulator is not available for this platform yet.";
constexpr const char* kUnpackFailed = "Could not unpack the download.";

// Unpacked bytes accepted per byte of package: game assets are mostly compressed already,
// so this is generous; a package far below it in size still gets the floor.
constexpr std::uint64_t kUnpackFactor = 16;
constexpr std::uint64_t kUnpackFloor = std::uint64_t{256} << 20;

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

std::uint64_t file_length(const fs::path& p) {
    std::error_code ec;
    auto length = fs::file_size(p, ec);
    return ec ? 0 : length;
}

// Bytes of the release's content files that still have to come: every file not already in
// place at its stated length (all of them when there is no folder to look in).
std::uint64_t content_to_fetch(const Manifest& manifest, const fs::path& dir) {
    std::uint64_t total = 0;
    for (const ContentFile& file : manifest.content) {
        bool present = !dir.empty() && valid_content_name(file.name) && file.size_bytes != 0 &&
                       file_length(dir / file.name) == file.size_bytes;
        if (!present) total = add_capped(total, file.size_bytes);
    }
    return total;
}

// The volume of the payload root; nothing when its room cannot be read.
std::optional<platform::VolumeSpace> volume_of(const App& app, const fs::path& root) {
    if (!app.volume_space) return std::nullopt;
    auto space = app.volume_space(root);
    if (!space) return std::nullopt;
    return *space;
}

// Fails with the pilot's sentence when `needed` bytes do not fit on the volume. A volume
// whose room cannot be read does not stop the installation: a full disk then shows as the
// write that fails.
std::expected<void, std::string> check_room(const std::optional<platform::VolumeSpace>& space, std::uint64_t needed) {
    if (needed == 0 || !space || space->free_bytes >= needed) return {};
    return std::unexpected(room_sentence(*space, needed));
}
std::expected<void, std::string> check_room(const App& app, const fs::path& root, std::uint64_t needed) {
    if (needed == 0) return {};
    return check_room(volume_of(app, root), needed);
}

// Files take room in whole blocks of the volume (4 KiB when it does not say).
std::uint64_t block_size_of(const std::optional<platform::VolumeSpace>& space) {
    return space && space->block_size != 0 ? space->block_size : 4096;
}

// Whether a kept package's claim names the manifest's release (its size and digest).
bool claims_release(const PackageClaim& claim, const Manifest& manifest) {
    return manifest.sha256 && claim.size == manifest.size_bytes && digest_matches(claim.sha256, *manifest.sha256);
}

std::string ascii_lower_copy(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The update by changed entries from the kept package `base` of the installed release into
// "download.zip", with "download" progress counting the bytes fetched.
awaitable<std::expected<void, DeltaFailure>> update_by_changed_entries(App& app, SimulatorId simulator,
                                                                       const Manifest& manifest, const fs::path& root,
                                                                       const PackageClaim& base,
                                                                       const std::function<bool()>& cancelled) {
    DeltaRequest request;
    request.url = manifest.download_url;
    request.size = manifest.size_bytes;
    request.sha256 = *manifest.sha256;
    request.kept = root / kKeptPackage;
    request.kept_size = base.size;
    request.kept_sha256 = base.sha256;
    request.destination = root / "download.zip";
    request.simulator = simulator;
    request.limits = download_limits();
    request.cancelled = cancelled;
    request.rate_limit = [&app] { return read_config(app).download_speed_limit.value_or(0); };
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    auto last_byte = started;
    std::uint64_t last_fetched = 0;
    request.on_progress = [&](std::uint64_t fetched, std::uint64_t total) {
        const auto now = Clock::now();
        if (fetched != last_fetched) last_byte = now;
        last_fetched = fetched;
        auto ms = [](Clock::duration d) {
            return static_cast<std::uint64_t>(std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
        };
        emit(app, Progress{simulator, "download", fetched, total, ms(now - started), ms(now - last_byte), std::nullopt});
    };
    auto done = co_await blocking([&] { return delta_download(request); });
    if (!done) co_return std::unexpected(done.error());
    co_return std::expected<void, DeltaFailure>{};
}

bool path_is_folder(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `package` is the complete, verified package of the manifest's release: its
// length and its SHA-256, read again now (it may have been damaged since).
bool kept_package_matches(const fs::path& package, const Manifest& manifest) {
    struct stat st {};
    if (::lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (manifest.size_bytes != 0 && static_cast<std::uint64_t>(st.st_size) != manifest.size_bytes) return false;
    if (!manifest.sha256) return false;  // nothing to check it against
    auto digest = hash_file(package);
    return digest && digest_matches(*digest, *manifest.sha256);
}

// Temporary files that killed writers leave in a payload root: the resume records' and
// the record's (in "game", swept by settle_file_list).
void sweep_leftovers(const fs::path& root) {
    platform::remove_leftovers(root, ".download.resume.tmp-");
    platform::remove_quietly(root / "download.zip.previous");
    platform::remove_leftovers(root, std::string(".") + kKeptClaim + ".tmp-");
    sweep_repair_leftovers(root);
}

// The game on disk names its release in its record: the settings follow it. After a kill
// between the swap and the settings write they name the game that was replaced; the
// content pass of the new game may not have finished, so no complete release is claimed.
void settle_recorded_versions(App& app, const fs::path& root, SimulatorId simulator) {
    const Installation installation = read_config(app).installation(simulator);
    auto list = settle_file_list(root, installation);
    if (!list || !path_is_folder(root / "game")) return;
    if (installation.installed_shell_version == list->shell_version) return;
    (void)update_config(app, [&](Config& c) {
        Installation i = c.installation(simulator);
        i.installed_shell_version = list->shell_version;
        i.installed_version.reset();
        c.set_installation(simulator, std::move(i));
    });
}

FolderSet game_folders(const fs::path& payload_root) {
    return FolderSet{payload_root / "game", payload_root / "game.next", payload_root / "game.previous"};
}

// The content folder of a payload root, held open for the whole content pass. Every look,
// write and deletion in it goes through this descriptor, opened without following a link:
// a link or a file planted as "content" is removed as what it is and a real folder made,
// and a link swapped in while the pass runs leads nowhere, as the pass no longer goes by
// the folder's name.
class ContentFolder {
public:
    static std::expected<ContentFolder, std::string> open(const fs::path& root) {
        ContentFolder folder;
        folder.root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder.root_fd_ < 0) return std::unexpected(platform::os_error(errno));
        int last = EBUSY;
        // A few rounds: something else may put an entry back between the removal and the
        // creation.
        for (int attempt = 0; attempt < 8; ++attempt) {
            folder.fd_ = ::openat(folder.root_fd_, "content", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (folder.fd_ >= 0) return folder;
            last = errno;
            if (errno == ENOENT) {
                if (::mkdirat(folder.root_fd_, "content", 0777) != 0 && errno != EEXIST)
                    return std::unexpected(platform::os_error(errno));
            } else if (errno == ELOOP || errno == ENOTDIR) {
                if (int err = platform::remove_tree_at(folder.root_fd_, "content"))
                    return std::unexpected(platform::os_error(err));
            } else {
                return std::unexpected(platform::os_error(errno));
            }
        }
        return std::unexpected(platform::os_error(last));
    }

    ContentFolder(ContentFolder&& other) noexcept : root_fd_(other.root_fd_), fd_(other.fd_) {
        other.root_fd_ = other.fd_ = -1;
    }
    ContentFolder& operator=(ContentFolder&&) = delete;
    ~ContentFolder() {
        if (fd_ >= 0) ::close(fd_);
        if (root_fd_ >= 0) ::close(root_fd_);
    }

    int fd() const { return fd_; }
    int root_fd() const { return root_fd_; }

private:
    ContentFolder() = default;
    int root_fd_ = -1;
    int fd_ = -1;
};

// The digest of the regular file `name` in the folder open as `dirfd`, when it is
// `size` bytes long; nothing for a link, a folder, another length or a failed read.
std::optional<std::string> digest_in_place(int dirfd, const std::string& name, std::uint64_t size) {
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> digest;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size) {
        platform::Sha256 sha;
        if (auto read = platform::digest_fd(fd, sha); read && *read == size) digest = sha.hex();
    }
    ::close(fd);
    return digest;
}

// The names in the folder open as `dirfd`, "." and ".." left out; false when it cannot be
// listed.
bool folder_names(int dirfd, std::vector<std::string>& names) {
    int listing_fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return false;
    }
    errno = 0;
    while (dirent* e = ::readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(listing);
    return complete;
}

// Deletes every managed patch file in the content folder open as `dirfd` that the release
// does not list. Folders and other names are never touched, and a link is removed as a
// link; a folder that cannot be listed is skipped. Names are compared the way the volume
// does: where it folds letter case and Unicode normalization (APFS), a listed file kept
// under another spelling (Old_P.pak for old_p.pak) is the listed file itself, and stays.
void prune_content(int dirfd, const std::set<std::string>& kept) {
    std::map<std::string, std::string> kept_by_fold;
    for (const auto& name : kept) kept_by_fold.emplace(platform::folded_name(name), name);
    std::vector<std::string> names;
    if (!folder_names(dirfd, names)) return;
    for (const std::string& raw : names) {
        const std::string name = platform::lossy_utf8(raw);
        if (!is_managed_patch_name(name) || kept.contains(name)) continue;
        if (auto listed = kept_by_fold.find(platform::folded_name(name)); listed != kept_by_fold.end()) {
            struct stat here {}, there {};
            if (::fstatat(dirfd, raw.c_str(), &here, AT_SYMLINK_NOFOLLOW) == 0 &&
                ::fstatat(dirfd, listed->second.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                here.st_dev == there.st_dev && here.st_ino == there.st_ino)
                continue;  // one file under two spellings
        }
        (void)::unlinkat(dirfd, raw.c_str(), 0);  // fails on a folder, which stays
    }
}

}  // namespace

std::expected<void, std::string> install_shell(const fs::path& payload_root, SimulatorId simulator,
                                               const fs::path& package_file, const ShellHooks& hooks) {
    const FolderSet folders = game_folders(payload_root);
    if (auto fresh = fresh_staging(folders.staging); !fresh) return std::unexpected(fresh.error());

    std::error_code ec;
    const std::uint64_t package_size = fs::file_size(package_file, ec);
    platform::UnpackLimits limits;
    limits.max_total_bytes = std::max(kUnpackFloor, ec ? 0 : package_size * kUnpackFactor);
    limits.cancelled = hooks.cancelled;
    std::vector<platform::UnpackedFile> unpacked_files;
    if (hooks.record_files) limits.listing = &unpacked_files;
    if (auto unpacked = platform::unpack_game_package(package_file, folders.staging, limits); !unpacked) {
        platform::remove_quietly(folders.staging);
        const platform::UnpackError& e = unpacked.error();
        switch (e.kind) {
            // The verified package stays for the next attempt.
            case platform::UnpackFailure::cancelled: return std::unexpected(std::string(kInstallCancelled));
            case platform::UnpackFailure::write_failed:
                if (e.os_errno == ENOSPC || e.os_errno == EDQUOT) {
                    if (hooks.no_room)
                        if (auto sentence = hooks.no_room()) return std::unexpected(std::move(*sentence));
                }
                return std::unexpected("extract failed: " + e.message);
            case platform::UnpackFailure::could_not_start: return std::unexpected("extract failed: " + e.message);
            case platform::UnpackFailure::failed:
                // A package that is not a usable archive is of no use for another attempt.
                platform::remove_quietly(package_file);
                return std::unexpected(std::string(kUnpackFailed));
            case platform::UnpackFailure::names_collide:
                // Nor is one that cannot be unpacked without losing one of two files.
                platform::remove_quietly(package_file);
                return std::unexpected(e.message);
        }
        return std::unexpected(std::string(kUnpackFailed));
    }
    if (auto located = locate_executable(folders.staging, simulator); !located) {
        platform::remove_quietly(folders.staging);
        return std::unexpected(located.error());
    }
    platform::clear_quarantine(folders.staging);
    // The record goes into the staging folder, to reach the disk and be swapped in with the
    // files it describes.
    if (hooks.record_files) {
        if (auto recorded = hooks.record_files(folders.staging, unpacked_files); !recorded) {
            platform::remove_quietly(folders.staging);
            return std::unexpected(recorded.error());
        }
        transaction_point("listed");
    }
    // The package has served its purpose. Deleted before the sync, its unwritten pages are
    // dropped instead of being put on disk along with the unpacked tree.
    if (hooks.done_with_package) hooks.done_with_package(package_file);
    else platform::remove_quietly(package_file);
    transaction_point("unpacked");

    if (auto durable = make_durable(folders.staging); !durable) {
        platform::remove_quietly(folders.staging);
        return std::unexpected(durable.error());
    }
    transaction_point("durable");
    // Asked this late so that a repair's check of the kept package, still running beside
    // it, overlaps the sync as well as the unpack.
    if (hooks.begin_swap && !hooks.begin_swap()) {
        platform::remove_quietly(folders.staging);
        return std::unexpected(std::string(kInstallCancelled));
    }

    auto swapped = swap_in(folders, nullptr, hooks.set_aside);
    if (!swapped) {
        switch (swapped.error().step) {
            case SwapError::Step::clear_backup: return std::unexpected(swapped.error().message);
            case SwapError::Step::prepare:
                return std::unexpected("could not prepare the existing game for update: " + swapped.error().message);
            case SwapError::Step::activate:
                return std::unexpected("could not activate the downloaded game: " + swapped.error().message);
        }
    }
    return {};
}

awaitable<std::expected<Json, std::string>> update_download_size(App& app, SimulatorId simulator) {
    auto fetched = co_await get_manifest(app, simulator);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (!*fetched) co_return Json(nullptr);
    const Manifest manifest = std::move(**fetched);
    const std::string target_shell = manifest.shell_version.value_or(manifest.version);
    auto root = payload_root_path(app, simulator);
    if (!root) co_return std::unexpected(root.error());
    const Config config = read_config(app);
    const Installation installation = config.installation(simulator);
    const bool installed = game_installed(app, simulator);
    if (installed && installation.installed_shell_version == target_shell) co_return Json(nullptr);

    Json size = Json::object();
    size["download"] = manifest.size_bytes;
    size["total"] = manifest.size_bytes;
    auto claim = read_package_claim(*root);
    if (!claim || !installed || !manifest.sha256 || !config.keeps_download()) co_return size;
    if (claims_release(*claim, manifest)) {
        size["download"] = 0;  // unpacked from the kept package once it is hashed again
        co_return size;
    }
    if (installation.installed_shell_version != claim->version) co_return size;
    DeltaRequest request;
    request.url = manifest.download_url;
    request.size = manifest.size_bytes;
    request.sha256 = *manifest.sha256;
    request.kept = *root / kKeptPackage;
    request.kept_size = claim->size;
    request.kept_sha256 = claim->sha256;
    request.limits = download_limits();
    request.limits.total_timeout_ms = 30'000;
    auto estimate = co_await blocking([&] { return estimate_delta(request); });
    if (estimate) size["download"] = estimate->download;
    co_return size;
}

void recover_interrupted_installs(App& app) {
    // A move cut short decides which payload root is the simulator's: settled first.
    recover_interrupted_moves(app);
    for (SimulatorId simulator : {SimulatorId::next, SimulatorId::classic}) {
        try {
            auto root = payload_root_path(app, simulator);
            if (!root || !path_is_folder(*root)) continue;
            // Another launcher process installing here finishes its own work.
            auto lock = TransactionLock::try_take(*root);
            if (!lock) continue;
            recover_locked(game_folders(*root));
            finish_interrupted_uninstall(app, *root, simulator);
            sweep_leftovers(*root);
            settle_recorded_versions(app, *root, simulator);
        } catch (...) {
            // Recovery never stands in the way of the start.
        }
    }
}

std::uint64_t room_needed(const Manifest& manifest, const fs::path& payload_root, bool game_current,
                          bool package_kept) {
    // Without a payload root nothing of the installation is on disk yet.
    const bool on_disk = !payload_root.empty();
    std::uint64_t needed = content_to_fetch(manifest, on_disk ? payload_root / "content" : fs::path());
    if (game_current) return needed;
    const std::uint64_t partial =
        package_kept ? manifest.size_bytes
                     : on_disk ? std::min(file_length(payload_root / "download.part"), manifest.size_bytes) : 0;
    return add_capped(needed, add_capped(manifest.size_bytes - partial, manifest.size_bytes));
}

std::uint64_t room_needed(const App& app, const Manifest& manifest, SimulatorId simulator) {
    auto root = payload_root_path(app, simulator);
    if (!root) return room_needed(manifest, fs::path(), false, false);
    const Installation installation = read_config(app).installation(simulator);
    const std::string target_shell = manifest.shell_version.value_or(manifest.version);
    const bool game_current = game_installed(app, simulator) && installation.installed_shell_version &&
                              *installation.installed_shell_version == target_shell;
    // A package of the release's length (of a release that states its digest) counts as
    // kept without being read again, as reading a large package would hold up the release
    // check; install_update reads it, and one that does not match is downloaded again.
    struct stat st {};
    const fs::path package = *root / "download.zip";
    bool package_kept = manifest.sha256 && ::lstat(package.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        (manifest.size_bytes == 0 || static_cast<std::uint64_t>(st.st_size) == manifest.size_bytes);
    // The same for the package kept after the last install, when its claim names this release.
    if (!package_kept) {
        auto claim = read_package_claim(*root);
        package_kept = claim && claims_release(*claim, manifest);
    }
    return room_needed(manifest, *root, game_current, package_kept);
}

awaitable<std::expected<std::string, std::string>> install_update(App& app, SimulatorId simulator, bool repair) {
    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());
    // From here until the new game starts to replace the old one, the pilot may cancel.
    app.install_cancel.open();
    struct CancelWindow {
        InstallCancel& cancel;
        ~CancelWindow() { cancel.end(); }
    } window{app.install_cancel};
    auto cancelled = [&app] { return app.install_cancel.requested(); };

    if (!read_config(app).active_email) co_return std::unexpected(std::string(kSignInFirst));

    auto fetched = co_await get_manifest(app, simulator);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (!*fetched) co_return std::unexpected(std::string(kNotAvailable));
    const Manifest manifest = std::move(**fetched);

    if (simulator == SimulatorId::next) {
        if (auto checked = check_next_release(manifest); !checked) co_return std::unexpected(checked.error());
    }

    http::Client client;  // shared by every download of this run
    const std::string target_shell = manifest.shell_version.value_or(manifest.version);

    auto root = payload_root(app, simulator);
    if (!root) co_return std::unexpected(root.error());
    // One installation per payload root across launcher processes, from before the first
    // byte of the download (the part file included) to the end: a second process touches
    // nothing.
    auto lock = TransactionLock::try_take(*root);
    if (!lock) co_return std::unexpected(std::string(kInstallBusy));
    const fs::path package = *root / "download.zip";
    // The game this installation replaces, set aside by the swap and deleted after the answer.
    fs::path replaced;
    struct RemoveReplaced {
        PendingRemovals& removals;
        fs::path& tree;
        ~RemoveReplaced() { removals.add(std::move(tree)); }
    } remove_replaced{app.removals, replaced};

    // Read under the lock: another process may have installed meanwhile.
    const Installation installation = read_config(app).installation(simulator);
    const bool up_to_date = !repair && game_installed(app, simulator) && installation.installed_shell_version &&
                            *installation.installed_shell_version == target_shell;

    // A verified package of this release left by a cancel, a kill or a failed unpack is
    // unpacked again without a download; anything else by that name is of no use. Either
    // way at most one package's bytes stay on disk beside the kept package.
    const fs::path kept_file = *root / kKeptPackage;
    bool reuse = false;
    // The kept package, hashed again, when it is this release's: unpacked without a download.
    bool from_kept = false;
    // The kept package's claim when it is the installed game's: the base of an update by
    // changed entries (hashed again while that update reads it).
    std::optional<PackageClaim> base;
    if (!up_to_date) {
        reuse = co_await blocking([&] { return kept_package_matches(package, manifest); });
        if (!reuse) platform::remove_quietly(package);
        std::optional<PackageClaim> claim = co_await blocking([&] { return read_package_claim(*root); });
        // Hashed again while it is unpacked; its verdict comes before the swap.
        if (!reuse && claim && claims_release(*claim, manifest)) from_kept = true;
        const bool of_installed = claim && installation.installed_shell_version == claim->version &&
                                  game_installed(app, simulator);
        // A download of this release cut short is taken up where it stopped instead.
        const bool resuming = file_length(*root / "download.part") != 0 && fs::exists(*root / "download.resume");
        if (!from_kept && of_installed && !reuse && !resuming && manifest.sha256 && read_config(app).keeps_download())
            base = claim;
        if (!from_kept && !of_installed) remove_kept_package(*root);
        if (reuse || from_kept) {
            platform::remove_quietly(*root / "download.part");
            platform::remove_quietly(*root / "download.resume");
        }
    }

    // A repair with the record of the installed game and its release's kept package puts
    // back only the damaged game files; the whole tree is unpacked when the package cannot
    // serve.
    bool mended = false;
    std::optional<FileList> mended_record;  // the record the repair went by
    if (repair && from_kept && !reuse) {
        auto mend = co_await repair_in_place(app, simulator, manifest, *root, installation, mended_record);
        if (mend && !*mend) co_return std::unexpected(mend->error());
        mended = mend.has_value();
        // The content pass may be cancelled again.
        if (mended) app.install_cancel.open();
    }

    // Before any byte is downloaded, the room the page names on the install button.
    const std::uint64_t content_needed = content_to_fetch(manifest, *root / "content");
    const std::uint64_t needed = room_needed(manifest, *root, up_to_date || mended, reuse || from_kept);
    if (auto room = check_room(app, *root, needed); !room) co_return std::unexpected(room.error());

    if (!up_to_date && !mended) {
        std::expected<void, std::string> installed;
        for (;;) {
            const fs::path source = from_kept ? kept_file : package;
            bool delta_done = false;
            if (base) {
                auto delta = co_await update_by_changed_entries(app, simulator, manifest, *root, *base, cancelled);
                if (delta) {
                    delta_done = true;
                } else if (!delta.error().fall_back) {
                    co_return std::unexpected(delta.error().message);
                } else {
                    // Once: the full download follows, as if no package had been kept.
                    app.note("update of " + std::string(to_string(simulator)) + " to " + manifest.version +
                             ": taking the full download: " + delta.error().message);
                    if (delta.error().kept_damaged) remove_kept_package(*root);
                }
            }
            if (!reuse && !from_kept && !delta_done) {
                DownloadRequest request{.url = manifest.download_url, .destination = package,
                                        .expected_size = manifest.size_bytes, .expected_digest = manifest.sha256,
                                        .phase = "download", .simulator = simulator, .cancelled = cancelled};
                auto downloaded = co_await download_verified(client, app, request);
                if (!downloaded) co_return std::unexpected(downloaded.error());
            } else if (!delta_done) {
                emit(app, simulator, "download", manifest.size_bytes, manifest.size_bytes);
            }
            // From its verification to its unpacking the package is written by nobody: other
            // launcher processes wait for the lock, and the file itself is made read-only.
            (void)::chmod(source.c_str(), 0444);
            transaction_point("downloaded");
            if (cancelled()) co_return std::unexpected(std::string(kInstallCancelled));

            emit(app, Progress{simulator, "install", 0, 0, std::nullopt, std::nullopt, "unpack"});
            // The room the unpacked game takes, in whole blocks of the volume, with the content
            // files still to come; known once the package is here.
            std::uint64_t unpack_needed = 0;
            ShellHooks hooks;
            hooks.cancelled = cancelled;
            hooks.set_aside = &replaced;
            // The kept package is hashed again beside its unpacking; a package damaged since it
            // was kept is discarded before anything is swapped, and the package downloaded.
            std::optional<std::future<bool>> kept_check;
            std::optional<bool> kept_intact;
            if (from_kept)
                kept_check = std::async(std::launch::async, [&] { return kept_package_matches(kept_file, manifest); });
            auto kept_verdict = [&] {
                if (!kept_intact) kept_intact = kept_check->get();
                return *kept_intact;
            };
            hooks.begin_swap = [&] {
                if (kept_check && !kept_verdict()) return false;
                if (!app.install_cancel.close()) return false;
                emit(app, Progress{simulator, "install", 0, 0, std::nullopt, std::nullopt, "swap"});
                return true;
            };
            hooks.record_files = [&](const fs::path& staging, const std::vector<platform::UnpackedFile>& files)
                -> std::expected<void, std::string> {
                FileList list{target_shell, manifest.version, game_entries(files)};
                std::vector<ListedFile> content = content_entries(manifest);
                list.files.insert(list.files.end(), content.begin(), content.end());
                return write_file_list(staging, list);
            };
            // The verified package becomes the kept one, before the swap: a kill from here on
            // leaves a kept package of the new release, unpacked again without a download.
            hooks.done_with_package = [&](const fs::path& used) {
                if (!read_config(app).keeps_download() || !manifest.sha256) {
                    platform::remove_quietly(used);
                    remove_kept_package(*root);
                    return;
                }
                if (used == kept_file) return;
                const PackageClaim claim{target_shell, manifest.size_bytes, ascii_lower_copy(*manifest.sha256)};
                if (keep_package(*root, used, claim)) transaction_point("kept");
                else platform::remove_quietly(used);
            };
            hooks.no_room = [&]() -> std::optional<std::string> {
                auto space = volume_of(app, *root);
                if (!space || unpack_needed == 0) return std::nullopt;
                return room_sentence(*space, unpack_needed);
            };
            // Unpacking a large package takes a while; keep it off the runtime's threads.
            installed = co_await blocking([&]() -> std::expected<void, std::string> {
                // Now the package's own entries are known: the unpacked game and the content
                // files must fit beside it. A package that cannot be read is judged by
                // install_shell.
                const auto space = volume_of(app, *root);
                if (auto footprint =
                        platform::unpacked_footprint(source, platform::ArchiveFormat::zip, block_size_of(space))) {
                    unpack_needed = add_capped(*footprint, content_needed);
                    // The verified package stays for the next attempt, once there is room.
                    if (auto room = check_room(space, unpack_needed); !room) return std::unexpected(room.error());
                }
                return install_shell(*root, simulator, source, hooks);
            });
            if (kept_check && !co_await blocking([&] { return kept_verdict(); })) {
                remove_kept_package(*root);
                from_kept = false;
                // Once more, with the download the kept package was to spare.
                const std::uint64_t download_needed =
                    add_capped(content_needed, add_capped(manifest.size_bytes, manifest.size_bytes));
                if (auto room = check_room(app, *root, download_needed); !room) co_return std::unexpected(room.error());
                continue;
            }
            break;
        }
        if (!installed) co_return std::unexpected(installed.error());

        std::error_code ignored;
        fs::remove(package, ignored);

        auto recorded = update_config(app, [&](Config& c) {
            Installation i = c.installation(simulator);
            i.installed_shell_version = target_shell;
            c.set_installation(simulator, std::move(i));
        });
        if (!recorded) co_return std::unexpected(recorded.error());
        transaction_point("recorded");
        // The new game is in place and recorded: the content pass may be cancelled again,
        // and the next run takes it up where it stopped.
        app.install_cancel.open();
    } else if (auto list = mended ? std::move(mended_record) : read_file_list(*root);
               list && list->shell_version == target_shell) {
        // Only content changes: the record keeps its game part and takes the release's
        // content files, before the content pass, so that it names the new release until
        // the settings do too.
        FileList next{target_shell, manifest.version, {}};
        for (const ListedFile& f : list->files)
            if (f.path.starts_with("game/")) next.files.push_back(f);
        std::vector<ListedFile> content = content_entries(manifest);
        next.files.insert(next.files.end(), content.begin(), content.end());
        if (next != *list) {
            if (auto written = write_file_list(*root / "game", next); !written) co_return std::unexpected(written.error());
        }
    }

    // Content pass: bring the content folder in line with the release's list, through the
    // folder's own descriptor: nothing is written or deleted through a link.
    auto folder = ContentFolder::open(*root);
    if (!folder) co_return std::unexpected(folder.error());
    transaction_point("content-pass");
    std::set<std::string> kept;
    std::set<std::string> kept_folded;  // two names a folding volume takes for one are one file there
    for (const ContentFile& file : manifest.content) {
        if (!valid_content_name(file.name) || !is_managed_patch_name(file.name))
            co_return std::unexpected("The update server returned an invalid content filename: " + file.name);
        if (!kept.insert(file.name).second || !kept_folded.insert(platform::folded_name(file.name)).second)
            co_return std::unexpected("The update server returned duplicate content: " + file.name);

        struct stat st {};
        if (::fstatat(folder->fd(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == file.size_bytes) {
                auto digest = co_await blocking([&] { return digest_in_place(folder->fd(), file.name, file.size_bytes); });
                if (digest && digest_matches(*digest, file.sha256)) continue;  // already in place
            } else if (!S_ISREG(st.st_mode)) {
                // A link or a folder where the file belongs: the entry itself goes.
                (void)platform::remove_tree_at(folder->fd(), file.name.c_str());
            }
        }

        // Downloaded beside the content folder, then renamed into it: the rename replaces
        // whatever entry holds the name (a link as a link) and follows nothing.
        const std::string incoming = kContentIncomingPrefix + file.name;
        (void)platform::remove_tree_at(folder->root_fd(), incoming.c_str());
        emit(app, simulator, "content", 0, file.size_bytes);
        DownloadRequest request{.url = file.url, .destination = *root / incoming, .expected_size = file.size_bytes,
                                .expected_digest = file.sha256, .phase = "content", .simulator = simulator,
                                .cancelled = cancelled};
        auto downloaded = co_await download_verified(client, app, request);
        if (!downloaded) co_return std::unexpected(downloaded.error());
        if (::renameat(folder->root_fd(), incoming.c_str(), folder->fd(), file.name.c_str()) != 0) {
            const int err = errno;
            (void)platform::remove_tree_at(folder->root_fd(), incoming.c_str());
            co_return std::unexpected(platform::os_error(err));
        }
        (void)platform::sync_whole(folder->fd());
    }
    prune_content(folder->fd(), kept);
    // Part files (and their records' temporary files) of content files this release no
    // longer lists.
    platform::remove_leftovers(*root, kContentIncomingPrefix);
    platform::remove_leftovers(*root, std::string(".") + kContentIncomingPrefix);

    auto recorded = update_config(app, [&](Config& c) {
        Installation i = c.installation(simulator);
        i.installed_version = manifest.version;
        c.set_installation(simulator, std::move(i));
    });
    if (!recorded) co_return std::unexpected(recorded.error());

    emit(app, simulator, "done", 0, 0);
    co_return manifest.version;
}

}  // namespace veltaris
