// The application handle every command receives: identity, build-time endpoints, the
// folders and clock (injectable so tests control them), the event channel to the page,
// and the managed state.
#pragma once

#include "app/runtime.h"
#include "app/state.h"
#include "app/version.h"

#include "platform/json.h"
#include "platform/volume.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace veltaris {

inline constexpr const char* kProductName = "Veltaris Launcher";
inline constexpr const char* kIdentifier = "com.veltaris.launcher";
inline constexpr const char* kPackageName = "veltaris-launcher";
inline constexpr const char* kDescription = "Install, update, and launch the Veltaris Simulator";

// Endpoints and keys, fixed at build time (front ends may override them for tests).
struct Endpoints {
    std::string auth_url;            // no trailing slash
    std::string auth_key;            // publishable API key, sent as "apikey"
    std::string site_url;            // no trailing slash; start of the reset-password page
    std::string update_url;          // no trailing slash
    std::string updater_pubkey;      // base64 text of a minisign public-key file
    std::string download_site_name;  // named when a launcher update cannot be applied

    static Endpoints from_build();
};

// The two shapes of outcome in the core, each with its one failure sentence for the pilot:
// a JSON result (every command's answer, and the account and auth replies it is made of)
// and a path.
using CommandResult = std::expected<Json, std::string>;
using PathResult = std::expected<std::filesystem::path, std::string>;
using EventSink = std::function<void(const std::string& name, const Json& payload)>;

class App {
public:
    App(Endpoints endpoints, Runtime& runtime);

    Endpoints endpoints;
    Runtime& runtime;

    // Per-user settings folder and local data folder (platform defaults unless replaced).
    std::function<PathResult()> config_dir;
    std::function<PathResult()> data_dir;
    // Wall clock, whole seconds since the Unix epoch (0 before the epoch).
    std::function<std::uint64_t()> clock;
    // The volume a folder is on and the room left on it (the platform's unless replaced;
    // tests hand in a small disk).
    std::function<std::expected<platform::VolumeSpace, std::string>(const std::filesystem::path&)> volume_space;
    // Sends an event to every listener of the page; delivery failures are ignored.
    EventSink event_sink;
    // One line for whoever runs the launcher, about what it did instead of what it tried
    // (an update that took the full download, say). Standard error unless replaced; never
    // given a token or a password.
    std::function<void(const std::string& line)> diagnostic;
    void note(const std::string& line) const;

    void emit(const std::string& name, const Json& payload) const;
    // An event sender for work that may outlive this App (a game's end, reported from its
    // reaper thread): once the App is gone it sends nothing.
    EventSink lasting_emitter() const;

    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Managed state.
    Sessions sessions;
    AuthActivity auth_activity;
    InstallActivity install_activity;
    InstallCancel install_cancel;
    RunningInstalls running_installs;
    PendingRemovals removals;

    // Every read-change-write of the settings file runs under this lock (see settings/config.h).
    std::recursive_mutex settings_mutex;

private:
    struct Lifeline {
        std::mutex mutex;
        const App* app = nullptr;
    };
    std::shared_ptr<Lifeline> lifeline_;
};

}  // namespace veltaris
