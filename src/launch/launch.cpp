// The launch command: checks that the pilot may play, finds the installed game, writes the
// handoff file and starts the game without waiting for it.
#include "launch/launch.h"

#include "auth/session.h"
#include "content/location.h"
#include "launch/launch_options.h"
#include "platform/files.h"
#include "platform/system.h"

#include <memory>
#include <mutex>
#include "settings/config.h"

namespace veltaris {

namespace fs = std::filesystem;

namespace {

constexpr const char* kClassicRetired = "Classic has retired. Update and launch Veltaris.";
constexpr const char* kSignInFirst = "Sign in first.";
constexpr const char* kAccountChanged = "Your active account changed. Press Play again.";
constexpr const char* kNoBundle = "Game application bundle not found.";
constexpr const char* kLaunchFailed = "could not launch the game: ";

// Everything after the session check; runs while the installation-activity flag is held.
std::expected<void, std::string> start_installed_game(const App& app) {
    auto game = game_path(app, SimulatorId::next);
    if (!game) return std::unexpected(game.error());
    auto executable = locate_executable(*game, SimulatorId::next);
    if (!executable) return std::unexpected(executable.error());
    auto user_data = next_user_data(app);
    if (!user_data) return std::unexpected(user_data.error());
    auto handoff = write_pilot_handoff(*user_data);
    if (!handoff) return std::unexpected(handoff.error());

    // The paths' own bytes: a folder name that is not UTF-8 must reach the game unchanged,
    // or it looks for its data and the handoff file somewhere else.
    std::vector<std::string> game_args = launch_arguments(*user_data);
    game_args.push_back("-VeltarisLaunchFile=" + handoff->native());
    // The pilot's own arguments come after the launcher's two, word for word.
    if (auto extra = pilot_arguments(app, SimulatorId::next); !extra) {
        std::error_code ec;
        fs::remove(*handoff, ec);
        return std::unexpected(extra.error());
    } else {
        game_args.insert(game_args.end(), extra->begin(), extra->end());
    }

    auto bundle = enclosing_bundle(*executable);
    if (!bundle) return std::unexpected(std::string(kNoBundle));

    // The page shows "Playing…" from the game's start to its end. The end is reported from
    // the reaper's thread, possibly before this thread has reported the start: `order`
    // keeps the two events in that order.
    auto send = app.lasting_emitter();
    auto order = std::make_shared<std::mutex>();
    std::unique_lock starting(*order);
    auto on_exit = [send, order] {
        std::lock_guard after_start(*order);
        send(kGameStateEvent, game_state_payload(SimulatorId::next, false));
    };

    // macOS: "open -n" starts a new instance of the bundle, whose end is watched by its
    // executable; elsewhere the executable itself, whose end is the game's.
    auto started = platform::start_game(*bundle, *executable, game_args, on_exit);
    if (started) send(kGameStateEvent, game_state_payload(SimulatorId::next, true));
    starting.unlock();
    if (!started) {
        std::error_code ec;
        fs::remove(*handoff, ec);  // the game never saw it
        return std::unexpected(kLaunchFailed + started.error());
    }
    return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> pilot_arguments(const App& app, SimulatorId simulator) {
    const Config config = read_config(app);
    auto it = config.launch_options.find(simulator);
    if (it == config.launch_options.end()) return std::vector<std::string>{};
    return split_launch_options(it->second);
}

Json game_state_payload(SimulatorId simulator, bool running) {
    return Json{{"simulator", std::string(to_string(simulator))}, {"running", running}};
}

std::vector<std::string> launch_arguments(const fs::path& user_data) {
    return {"-UserDir=" + user_data.native()};
}

std::optional<fs::path> enclosing_bundle(const fs::path& executable) {
    for (fs::path p = executable; !p.empty(); p = p.parent_path()) {
        if (p.filename().extension() == ".app") return p;
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

awaitable<std::expected<void, std::string>> launch_game(App& app, SimulatorId simulator, bool* flew_offline) {
    if (simulator == SimulatorId::classic) co_return std::unexpected(std::string(kClassicRetired));

    std::optional<std::string> email = read_config(app).active_email;
    if (!email) co_return std::unexpected(std::string(kSignInFirst));

    // Only the check matters; the token itself is not kept. A pilot whose remembered session
    // cannot be confirmed because the sign-in service is out of reach flies on it offline;
    // a refusal by the service keeps the game shut.
    auto session = co_await check_session(app);
    if (!session) co_return std::unexpected(session.error());
    const bool offline = *session == SessionCheck::offline;

    // The pilot may have switched accounts while the check waited for its turn.
    if (read_config(app).active_email != email) co_return std::unexpected(std::string(kAccountChanged));

    auto hold = app.install_activity.begin();
    if (!hold) co_return std::unexpected(hold.error());
    // File and process work off the runtime's threads; the flag stays held until it ends.
    auto started = co_await blocking([&app] { return start_installed_game(app); });
    if (started && flew_offline) *flew_offline = offline;
    co_return started;
}

}  // namespace veltaris
