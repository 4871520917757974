#include "content/install.h"

#include "content/download.h"
#include "content/location.h"
#include "content/manifest.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "settings/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSignInFirst = "Sign in first.";
constexpr const char* kNotAvailable = "This simulator is not available for this platform yet.";
constexpr const char* kUnpackFailed = "Could not unpack the download.";

// Whether the path's metadata can be read, following symbolic links.
bool path_exists(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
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
    const fs::path staging = payload_root / "game.next";
    const fs::path backup = payload_root / "game.previous";
    const fs::path game = payload_root / "game";
    std::error_code ec;

    if (path_exists(staging)) {
        fs::remove_all(staging, ec);
        if (ec) return std::unexpected(platform::os_error(ec));
    }
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(platform::os_error(ec));

    if (auto unpacked = platform::unpack_zip(package_file, staging); !unpacked) {
        remove_quietly(staging);
        if (unpacked.error().kind == platform::UnpackFailure::could_not_start)
            return std::unexpected("extract failed: " + unpacked.error().message);
        return std::unexpected(std::string(kUnpackFailed));
    }
    if (auto located = locate_executable(staging, simulator); !located) {
        remove_quietly(staging);
        return std::unexpected(located.error());
    }
    platform::clear_quarantine(staging);

    if (path_exists(backup)) {
        fs::remove_all(backup, ec);
        if (ec) return std::unexpected(platform::os_error(ec));
    }
    const bool had_game = path_exists(game);
    if (had_game) {
        fs::rename(game, backup, ec);
        if (ec) return std::unexpected("could not prepare the existing game for update: " + platform::os_error(ec));
    }
    fs::rename(staging, game, ec);
    if (ec) {
        if (had_game) {
            std::error_code ignored;
            fs::rename(backup, game, ignored);
        }
        return std::unexpected("could not activate the downloaded game: " + platform::os_error(ec));
    }
    if (had_game) remove_quietly(backup);
    return {};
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

        auto downloaded = co_await download_verified(client, app, manifest.download_url, package, manifest.size_bytes,
                                                     manifest.sha256, "download", simulator);
        if (!downloaded) co_return std::unexpected(downloaded.error());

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
        auto downloaded = co_await download_verified(client, app, file.url, path, file.size_bytes, file.sha256,
                                                     "content", simulator);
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
