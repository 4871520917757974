#include "content/install.h"

#include "content/download.h"
#include "content/install_engine.h"
#include "content/location.h"
#include "content/manifest.h"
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
                                               const fs::path& package_file) {
    const FolderSet folders = game_folders(payload_root);
    // Another launcher process (a second window, veltaris-bridge) on the same payload root.
    auto lock = TransactionLock::try_take(payload_root);
    if (!lock) return std::unexpected(std::string(kInstallBusy));

    if (auto fresh = fresh_staging(folders.staging); !fresh) return std::unexpected(fresh.error());

    std::error_code ec;
    const std::uint64_t package_size = fs::file_size(package_file, ec);
    platform::UnpackLimits limits;
    limits.max_total_bytes = std::max(kUnpackFloor, ec ? 0 : package_size * kUnpackFactor);
    if (auto unpacked = platform::unpack_game_package(package_file, folders.staging, limits); !unpacked) {
        platform::remove_quietly(folders.staging);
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

awaitable<std::expected<std::string, std::string>> install_update(App& app, SimulatorId simulator) {
    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());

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

    const bool up_to_date = game_installed(app, simulator) && installation.installed_shell_version &&
                            *installation.installed_shell_version == target_shell;
    if (!up_to_date) {
        auto root = payload_root(app, simulator);
        if (!root) co_return std::unexpected(root.error());
        const fs::path package = *root / "download.zip";

        const DownloadRequest request{manifest.download_url, package, manifest.size_bytes, manifest.sha256,
                                      "download", simulator};
        auto downloaded = co_await download_verified(client, app, request);
        if (!downloaded) co_return std::unexpected(downloaded.error());
        transaction_point("downloaded");

        emit(app, simulator, "install", 0, 0);
        // Unpacking a large package takes a while; keep it off the runtime's threads.
        auto installed = co_await blocking([&] { return install_shell(*root, simulator, package); });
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
        const DownloadRequest request{file.url, path, file.size_bytes, file.sha256, "content", simulator};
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
