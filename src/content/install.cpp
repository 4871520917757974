#include "content/install.h"

#include "content/download.h"
#include "content/file_list.h"
#include "content/install_engine.h"
#include "content/location.h"
#include "content/manifest.h"
#include "content/size_text.h"
#include "platform/system.h"
#include "platform/files.h"
#include "settings/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <system_error>

namespace veltaris {
namespace fs = std::filesystem;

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
// place at its stated length.
std::uint64_t content_to_fetch(const Manifest& manifest, const fs::path& dir) {
    std::uint64_t total = 0;
    for (const ContentFile& file : manifest.content) {
        bool present = valid_content_name(file.name) && file.size_bytes != 0 &&
                       file_length(dir / file.name) == file.size_bytes;
        if (!present) total = add_capped(total, file.size_bytes);
    }
    return total;
}

// Fails with the pilot's sentence when `needed` bytes do not fit on the volume of the
// payload root. A volume whose room cannot be read does not stop the installation: a full
// disk then shows as the write that fails.
std::expected<void, std::string> check_room(const App& app, const fs::path& root, std::uint64_t needed) {
    if (needed == 0 || !app.volume_space) return {};
    auto space = app.volume_space(root);
    if (!space || space->free_bytes >= needed) return {};
    return std::unexpected("Not enough free space on " + platform::path_text(space->mount_point) +
                           ": the installation needs " + size_text(needed) + ", " + size_text(space->free_bytes) +
                           " is free.");
}

FolderSet game_folders(const fs::path& payload_root) {
    return FolderSet{payload_root / "game", payload_root / "game.next", payload_root / "game.previous"};
}

// Deletes every managed patch file in the content folder that the release does not list.
// Folders and other names are never touched; a folder that cannot be listed is skipped.
void prune_content(const fs::path& dir, const std::set<std::string>& kept) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = platform::lossy_utf8(it->path().filename().string());
        if (!is_managed_patch_name(name) || kept.contains(name)) continue;
        (void)::unlink(it->path().c_str());  // fails on a folder, which stays
    }
}

}  // namespace

std::expected<void, std::string> install_shell(const fs::path& payload_root, SimulatorId simulator,
                                               const fs::path& package_file, const ShellHooks& hooks) {
    const FolderSet folders = game_folders(payload_root);
    // Another launcher process (a second window, veltaris-bridge) on the same payload root.
    auto lock = TransactionLock::try_take(payload_root);
    if (!lock) return std::unexpected(std::string(kInstallBusy));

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
        // The verified package stays for the next attempt.
        if (unpacked.error().kind == platform::UnpackFailure::cancelled)
            return std::unexpected(std::string(kInstallCancelled));
        // A package that cannot be unpacked is of no use for another attempt.
        platform::remove_quietly(package_file);
        if (unpacked.error().kind == platform::UnpackFailure::could_not_start)
            return std::unexpected("extract failed: " + unpacked.error().message);
        return std::unexpected(std::string(kUnpackFailed));
    }
    if (auto located = locate_executable(folders.staging, simulator); !located) {
        platform::remove_quietly(folders.staging);
        return std::unexpected(located.error());
    }
    if (hooks.begin_swap && !hooks.begin_swap()) {
        platform::remove_quietly(folders.staging);
        return std::unexpected(std::string(kInstallCancelled));
    }
    platform::clear_quarantine(folders.staging);
    // The package has served its purpose. Deleted before the sync, its unwritten pages are
    // dropped instead of being put on disk along with the unpacked tree.
    platform::remove_quietly(package_file);
    transaction_point("unpacked");

    if (auto durable = make_durable(folders.staging); !durable) {
        platform::remove_quietly(folders.staging);
        return std::unexpected(durable.error());
    }
    transaction_point("durable");
    // Recorded before the swap: from here on the record may name the new game while the
    // old one is still in place, but never the other way round (file_list.h).
    if (hooks.record_files) {
        hooks.record_files(unpacked_files);
        transaction_point("listed");
    }

    auto swapped = swap_in(folders);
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

void recover_interrupted_installs(const App& app) {
    for (SimulatorId simulator : {SimulatorId::next, SimulatorId::classic}) {
        try {
            auto root = payload_root_path(app, simulator);
            if (root) recover(game_folders(*root));
        } catch (...) {
            // Recovery never stands in the way of the start.
        }
    }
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

    Config config = read_config(app);
    if (!config.active_email) co_return std::unexpected(std::string(kSignInFirst));

    auto fetched = co_await get_manifest(app, simulator);
    if (!fetched) co_return std::unexpected(fetched.error());
    if (!*fetched) co_return std::unexpected(std::string(kNotAvailable));
    const Manifest manifest = std::move(**fetched);

    if (simulator == SimulatorId::next) {
        if (auto checked = check_next_release(manifest); !checked) co_return std::unexpected(checked.error());
    }

    const Installation installation = config.installation(simulator);
    http::Client client;  // shared by every download of this run
    const std::string target_shell = manifest.shell_version.value_or(manifest.version);

    const bool up_to_date = !repair && game_installed(app, simulator) && installation.installed_shell_version &&
                            *installation.installed_shell_version == target_shell;
    auto root = payload_root(app, simulator);
    if (!root) co_return std::unexpected(root.error());
    const fs::path package = *root / "download.zip";

    // Before any byte is downloaded: the package, the game it unpacks to (as large as the
    // package, until its own total is known) and the content files must fit. Bytes already
    // in the part file of an earlier attempt are on the disk already.
    const std::uint64_t content_needed = content_to_fetch(manifest, *root / "content");
    std::uint64_t needed = content_needed;
    if (!up_to_date) {
        const std::uint64_t partial = std::min(file_length(*root / "download.part"), manifest.size_bytes);
        needed = add_capped(needed, add_capped(manifest.size_bytes - partial, manifest.size_bytes));
    }
    if (auto room = check_room(app, *root, needed); !room) co_return std::unexpected(room.error());

    if (!up_to_date) {
        DownloadRequest request{manifest.download_url, package, manifest.size_bytes, manifest.sha256,
                                "download", simulator};
        request.cancelled = cancelled;
        auto downloaded = co_await download_verified(client, app, request);
        if (!downloaded) co_return std::unexpected(downloaded.error());
        transaction_point("downloaded");
        if (cancelled()) co_return std::unexpected(std::string(kInstallCancelled));

        emit(app, Progress{simulator, "install", 0, 0, std::nullopt, std::nullopt, "unpack"});
        ShellHooks hooks;
        hooks.cancelled = cancelled;
        hooks.begin_swap = [&] {
            if (!app.install_cancel.close()) return false;
            emit(app, Progress{simulator, "install", 0, 0, std::nullopt, std::nullopt, "swap"});
            return true;
        };
        hooks.record_files = [&](const std::vector<platform::UnpackedFile>& files) {
            FileList list{target_shell, manifest.version, game_entries(files)};
            std::vector<ListedFile> content = content_entries(manifest);
            list.files.insert(list.files.end(), content.begin(), content.end());
            // Without a record the game still installs; "Verify files" then offers Repair.
            if (!write_file_list(*root, list)) platform::remove_quietly(*root / kFileListName);
        };
        // Unpacking a large package takes a while; keep it off the runtime's threads.
        auto installed = co_await blocking([&]() -> std::expected<void, std::string> {
            // Now the package's own total is known: the unpacked game and the content files
            // must fit beside it. A package that cannot be read is judged by install_shell.
            if (auto total = platform::unpacked_size(package, platform::ArchiveFormat::zip)) {
                if (auto room = check_room(app, *root, add_capped(*total, content_needed)); !room) {
                    // Nothing takes up a downloaded package again, and it holds the room needed.
                    platform::remove_quietly(package);
                    return std::unexpected(room.error());
                }
            }
            return install_shell(*root, simulator, package, hooks);
        });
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
    } else if (auto list = read_file_list(*root); list && list->shell_version == target_shell) {
        // Only content changes: the record keeps its game part and takes the release's
        // content files, before the content pass, so that it names the new release until
        // the settings do too.
        FileList next{target_shell, manifest.version, {}};
        for (const ListedFile& f : list->files)
            if (f.path.starts_with("game/")) next.files.push_back(f);
        std::vector<ListedFile> content = content_entries(manifest);
        next.files.insert(next.files.end(), content.begin(), content.end());
        if (next != *list && !write_file_list(*root, next)) platform::remove_quietly(*root / kFileListName);
    }

    // Content pass: bring the content folder in line with the release's list.
    auto dir = content_dir(app, simulator);
    if (!dir) co_return std::unexpected(dir.error());
    std::set<std::string> kept;
    for (const ContentFile& file : manifest.content) {
        if (!valid_content_name(file.name) || !is_managed_patch_name(file.name))
            co_return std::unexpected("The update server returned an invalid content filename: " + file.name);
        if (!kept.insert(file.name).second)
            co_return std::unexpected("The update server returned duplicate content: " + file.name);

        const fs::path path = *dir / file.name;
        std::error_code ec;
        auto length = fs::file_size(path, ec);
        if (!ec && length == file.size_bytes) {
            auto digest = co_await blocking([&] { return hash_file(path); });
            if (digest && digest_matches(*digest, file.sha256)) continue;  // already in place
        }

        emit(app, simulator, "content", 0, file.size_bytes);
        DownloadRequest request{file.url, path, file.size_bytes, file.sha256, "content", simulator};
        request.cancelled = cancelled;
        auto downloaded = co_await download_verified(client, app, request);
        if (!downloaded) co_return std::unexpected(downloaded.error());
    }
    prune_content(*dir, kept);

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
