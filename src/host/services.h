// The page's way in, written once for every front end: its commands (through the
// dispatcher) and the shell operations beside them (folder picker, the launcher's own
// updater, restart, showing the game folder), each answered from a worker so the caller's thread (the window's
// GUI thread) only ever delivers answers. The front end supplies a Host.
#pragma once

#include "bridge/dispatcher.h"
#include "host/host.h"
#include "updater/updater.h"

#include <future>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <string>

namespace veltaris {

// The shell operations the page may call; anything else is refused with
// not_permitted(op) and has no effect.
inline constexpr const char* kPickFolder = "pick-folder";
inline constexpr const char* kUpdaterCheck = "updater/check";
inline constexpr const char* kUpdaterInstall = "updater/install";
inline constexpr const char* kRestart = "restart";
// {"simulator"}: shows the simulator's install location (its payload root) in the file manager.
inline constexpr const char* kOpenGameFolder = "open-game-folder";
// {"title","body"}: a desktop notification (the page sends it when an installation, a repair
// or a move finishes while the window is not in front).
inline constexpr const char* kNotify = "notify";
// {"pause"}: ends the application; with "pause" true the running installation is first
// asked to stop (keeping its bytes) and given a moment to end.
inline constexpr const char* kQuit = "quit";
bool is_permitted(const std::string& op);

// The event that asks the page to put the close question.
inline constexpr const char* kCloseRequested = "close-requested";
// Sent to the page when the settings file records another installation of a simulator
// than before, written by another launcher process on this computer: {"simulator":"next"}.
inline constexpr const char* kInstallationChanged = "installation-changed";

// What a request to close the window comes to.
enum class CloseDecision {
    close,  // nothing to lose: close now
    asked,  // an installation runs: the page puts the question, and answers with kQuit
};
std::string not_permitted(const std::string& op);

// The updater's settings for this build: the update server's feed and the signing key.
updater::Settings updater_settings(const Endpoints& endpoints, std::filesystem::path install_unit);

class Services {
public:
    // Sends the core's events (install progress) to `host` from now on.
    Services(App& app, Dispatcher& dispatcher, Host& host, updater::Settings updater);
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // A page command. Returns at once; `reply` is called exactly once, from a worker
    // thread, also for an unknown name (Dispatcher::not_found_error).
    void invoke(std::string cmd, Json args, ReplyFn reply);

    // A shell operation with its arguments. Returns at once; `reply` is called exactly
    // once: with not_permitted(op) for an operation outside the table, otherwise with the
    // operation's answer ({"version",...} or null from the check, null when an install or
    // restart is done or the game folder was handed to the file manager, the folder or null
    // from the picker). The updater's events reach the
    // host as "updater" {"event":name,"data":{...}}.
    void shell(const std::string& op, const Json& args, ReplyFn reply);

    // Starts a launcher update check now, on its own thread, and returns at once. The front
    // ends call it at process start, so the page's first check (asked for once the page is
    // up) finds the feed request under way, or already answered, instead of starting it then.
    void begin_check();

    // The window is asked to close (its close button, the desktop's quit). With no
    // installation, repair or move running it may close at once; otherwise the page is sent
    // kCloseRequested and the window stays until the page's answer (kQuit) or until the
    // pilot keeps installing.
    CloseDecision request_close();

private:
    CommandResult check_update();
    CommandResult install_update();
    CommandResult restart();
    CommandResult open_game_folder(const Json& args);
    CommandResult notify(const Json& args);
    CommandResult quit(const Json& args);
    // Runs `work` on a thread of its own and replies with its result.
    void on_worker(std::function<CommandResult()> work, ReplyFn reply);

    App& app_;
    Dispatcher& dispatcher_;
    Host& host_;
    // Shared with the thread of begin_check(), which may outlive the services.
    struct UpdaterState {
        explicit UpdaterState(updater::Settings settings) : updater(std::move(settings)) {}
        std::mutex mutex;  // check and install run one at a time
        updater::Updater updater;
        CommandResult check();
    };
    std::shared_ptr<UpdaterState> updater_;
    // The check begun at process start, until the first check takes its result.
    std::mutex early_mutex_;
    std::optional<std::shared_future<CommandResult>> early_;
    // Looks at the recorded installations once a second (kInstallationChanged); declared
    // last, so it stops before anything it uses goes.
    // (A thread of its own with a stop flag: std::jthread is not in the libc++ of macOS 11.)
    struct Watch {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopping = false;
        std::thread thread;
        ~Watch() {
            {
                std::lock_guard lock(mutex);
                stopping = true;
            }
            wake.notify_all();
            if (thread.joinable()) thread.join();
        }
    };
    void watch_installations();
    Watch watch_;
};

}  // namespace veltaris
