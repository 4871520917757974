#include "host/services.h"

#include "content/location.h"
#include "settings/config.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace veltaris {

bool is_permitted(const std::string& op) {
    return op == kPickFolder || op == kUpdaterCheck || op == kUpdaterInstall || op == kRestart || op == kOpenGameFolder ||
           op == kNotify || op == kQuit;
}

std::string not_permitted(const std::string& op) { return "shell operation not permitted: " + op; }

updater::Settings updater_settings(const Endpoints& endpoints, std::filesystem::path install_unit) {
    // Plain concatenation, not std::format, so the doubled braces stay in the URL text as written.
    return updater::Settings{
        endpoints.update_url + "/launcher/update/{{target}}/{{arch}}/{{current_version}}",
        endpoints.updater_pubkey,
        kVersion,
        std::move(install_unit),
    };
}

Services::Services(App& app, Dispatcher& dispatcher, Host& host, updater::Settings updater)
    : app_(app), dispatcher_(dispatcher), host_(host), updater_(std::make_shared<UpdaterState>(std::move(updater))) {
    app_.event_sink = [&host](const std::string& name, const Json& payload) { host.deliver_event(name, payload); };
    watch_.thread = std::thread([this] { watch_installations(); });
}

namespace {

// What the page shows of an installation: which version, whether the game is there, where.
// A kept download growing is left out: it is another process's work in progress.
Json recorded_installations(const App& app) {
    Config config = read_config(app);
    Json out = Json::object();
    for (SimulatorId s : {SimulatorId::classic, SimulatorId::next}) {
        InstallationInfo info = installation_info(app, config, s);
        out[std::string(to_string(s))] = Json{{"installed_version", info.installed_version ? Json(*info.installed_version) : Json(nullptr)},
                                      {"game_installed", info.game_installed},
                                      {"install_path", info.install_path}};
    }
    return out;
}

}  // namespace

void Services::watch_installations() {
    bool was_own = false;
    Json seen;
    try {
        seen = recorded_installations(app_);
    } catch (...) {
        seen = Json();
    }
    for (;;) {
        {
            std::unique_lock lock(watch_.mutex);
            if (watch_.wake.wait_for(lock, std::chrono::seconds(1), [this] { return watch_.stopping; })) return;
        }
        Json now;
        try {
            now = recorded_installations(app_);
        } catch (...) {
            continue;  // An unreadable moment: looked at again in a second.
        }
        // This process's own installations, moves and removals are told to the page by the
        // commands that made them; only a change while none of them runs, nor ran at the last
        // look (its last writes land just before it ends), comes from elsewhere.
        const bool own = app_.install_activity.held() || app_.running_installs.any();
        const bool counts = !own && !was_own;
        was_own = own;
        if (counts && !seen.is_null() && now != seen) {
            for (SimulatorId s : {SimulatorId::classic, SimulatorId::next}) {
                const std::string name(to_string(s));
                if (now[name] != seen[name]) host_.deliver_event(kInstallationChanged, Json{{"simulator", name}});
            }
        }
        seen = std::move(now);
    }
}

namespace {

void answer(const ReplyFn& reply, CommandResult result) {
    try {
        reply(std::move(result));
    } catch (...) {
        // The front end could not deliver the answer (the page is gone).
    }
}

constexpr const char* kOpenFolderFailed = "Could not open the game folder: ";

// The prefix goes only on exceptions: one saying "disk full" during a check becomes "update check
// failed: disk full", while an error that `work` returns keeps its own sentence.
CommandResult guarded(const std::function<CommandResult()>& work, const char* prefix) {
    try {
        return work();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(prefix) + e.what());
    } catch (...) {
        return std::unexpected(std::string(prefix) + "unknown error");
    }
}

}  // namespace

void Services::on_worker(std::function<CommandResult()> work, ReplyFn reply) {
    auto job = std::make_shared<std::pair<std::function<CommandResult()>, ReplyFn>>(std::move(work), std::move(reply));
    // The job is a parameter and not a capture because a coroutine's frame keeps its parameters,
    // while this temporary lambda and its captures are gone once spawn returns. The frame also
    // keeps `work` valid across the co_await.
    app_.runtime.spawn([](std::shared_ptr<std::pair<std::function<CommandResult()>, ReplyFn>> job) -> awaitable<void> {
        auto& work = job->first;
        CommandResult result = co_await blocking([&work] { return guarded(work, "internal error: "); });
        answer(job->second, std::move(result));
    }(std::move(job)));
}

void Services::invoke(std::string cmd, Json args, ReplyFn reply) {
    if (!dispatcher_.has(cmd)) {
        // Posted and not called directly, so the reply never runs inside the caller's own invoke.
        asio::post(app_.runtime.executor(), [reply = std::move(reply), cmd = std::move(cmd)] {
            answer(reply, std::unexpected(Dispatcher::not_found_error(cmd)));
        });
        return;
    }
    if (!dispatcher_.is_sync(cmd)) {
        // Only starts the command's task; the answer comes from the runtime.
        dispatcher_.dispatch(cmd, std::move(args), std::move(reply));
        return;
    }
    // A sync command does its file work where it runs: on a worker of its own.
    on_worker(
        [this, cmd = std::move(cmd), args = std::move(args)]() mutable {
            // Stays the result if dispatch returns without calling the reply. The callback writes
            // to this local by reference, so it relies on a sync command answering before dispatch
            // returns.
            CommandResult result = std::unexpected(std::string("internal error: no answer"));
            dispatcher_.dispatch(cmd, std::move(args), [&result](CommandResult r) { result = std::move(r); });
            return result;
        },
        std::move(reply));
}

void Services::shell(const std::string& op, const Json& args, ReplyFn reply) {
    if (!is_permitted(op)) {
        asio::post(app_.runtime.executor(),
                   [reply = std::move(reply), op] { answer(reply, std::unexpected(not_permitted(op))); });
        return;
    }
    if (op == kPickFolder) {
        std::string title;
        if (args.is_object() && args.contains("title") && args["title"].is_string()) title = args["title"].get<std::string>();
        host_.pick_folder(title, [reply = std::move(reply)](std::optional<std::string> folder) {
            answer(reply, folder ? Json(*folder) : Json(nullptr));
        });
        return;
    }
    if (op == kNotify) on_worker([this, args] { return notify(args); }, std::move(reply));
    else if (op == kQuit) on_worker([this, args] { return quit(args); }, std::move(reply));
    else if (op == kOpenGameFolder) on_worker([this, args] { return open_game_folder(args); }, std::move(reply));
    else if (op == kUpdaterCheck) on_worker([this] { return check_update(); }, std::move(reply));
    else if (op == kUpdaterInstall) on_worker([this] { return install_update(); }, std::move(reply));
    else on_worker([this] { return restart(); }, std::move(reply));
}

CommandResult Services::UpdaterState::check() {
    // Held for the whole feed request, so an install or restart asked for meanwhile waits for it
    // to end.
    std::lock_guard lock(mutex);
    return guarded(
        [this]() -> CommandResult {
            auto offer = updater.check();
            if (!offer) return std::unexpected(offer.error());
            // Three outcomes: an error sentence, null when there is no offer, or the offer as
            // JSON.
            if (!*offer) return Json(nullptr);
            return Json(updater::offer_json(**offer));
        },
        "update check failed: ");
}

void Services::begin_check() {
    std::lock_guard lock(early_mutex_);
    // A second call does nothing while the first result is still untaken.
    if (early_) return;
    // Holds its own share of the updater state and not `this`, so the detached thread stays valid
    // after the Services object is destroyed.
    auto task = std::make_shared<std::packaged_task<CommandResult()>>([state = updater_] { return state->check(); });
    early_ = task->get_future().share();
    try {
        std::thread([task] { (*task)(); }).detach();
    } catch (const std::system_error&) {
        early_.reset();  // No thread to spare: the page's own check asks the feed then.
    }
}

// The first check after begin_check() gives that check's result (waiting for it if
// needed); every other check asks the feed anew.
CommandResult Services::check_update() {
    std::optional<std::shared_future<CommandResult>> early;
    {
        std::lock_guard lock(early_mutex_);
        // Emptying the slot under the lock gives the early result to one caller only. The wait in
        // get() comes after the lock is released, so it does not block begin_check. A failed early
        // check is returned as it is, and the next call asks again.
        early.swap(early_);
    }
    if (early) return early->get();
    return updater_->check();
}

CommandResult Services::install_update() {
    // Events go to the host with this mutex held, so deliver_event must not wait for another
    // update check or install.
    std::lock_guard lock(updater_->mutex);
    return guarded(
        [this]() -> CommandResult {
            auto done = updater_->updater.download_and_install([this](const std::string& event, const Json& data) {
                Json payload = Json::object();
                payload["event"] = event;
                payload["data"] = data.is_null() ? Json::object() : data;
                host_.deliver_event("updater", payload);
            });
            if (!done) return std::unexpected(done.error());
            return Json(nullptr);
        },
        "update failed: ");
}

// Replaces this process with a new start of the (updated) launcher.
CommandResult Services::restart() {
    std::vector<std::string> command;
    {
        // Waits for a running install to finish, then lets go before the host replaces the
        // process.
        std::lock_guard lock(updater_->mutex);
        command = updater_->updater.restart_command();
    }
    if (command.empty()) return std::unexpected(std::string("could not restart the launcher: no launcher to start"));
    auto restarted = host_.restart(command);
    if (!restarted) return std::unexpected("could not restart the launcher: " + restarted.error());
    return Json(nullptr);
}

// The page names only the simulator; the folder is the one the launcher itself resolves,
// so no path from the page ever reaches the file manager.
CommandResult Services::open_game_folder(const Json& args) {
    SimulatorId simulator = SimulatorId::next;
    try {
        // Arguments that are not an object are read as {}. Only ArgError is handled here; other
        // exceptions reach on_worker and get its "internal error: " prefix.
        simulator = Args(kOpenGameFolder, args.is_object() ? args : Json::object()).simulator();
    } catch (const ArgError& e) {
        return std::unexpected(std::string(e.what()));
    }
    auto root = payload_root_path(app_, simulator);
    if (!root) return std::unexpected(kOpenFolderFailed + root.error());
    std::error_code ec;
    // With the error_code overload a failed lookup counts as false and does not throw, so it gives
    // the same sentence as a missing folder.
    if (!std::filesystem::is_directory(*root, ec))
        return std::unexpected(kOpenFolderFailed + std::string("the folder does not exist: ") + root->string());
    auto opened = host_.open_path(*root);
    if (!opened) return std::unexpected(kOpenFolderFailed + opened.error());
    return Json(nullptr);
}

CloseDecision Services::request_close() {
    if (!app_.running_installs.any()) return CloseDecision::close;
    host_.deliver_event(kCloseRequested, Json::object());
    return CloseDecision::asked;
}

namespace {

// A text member of a shell operation's arguments, cut to `limit` bytes (never inside a
// UTF-8 sequence); "" when absent or not text.
std::string text_arg(const Json& args, const char* name, std::size_t limit) {
    if (!args.is_object() || !args.contains(name) || !args[name].is_string()) return {};
    std::string text = args[name].get<std::string>();
    if (text.size() <= limit) return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut);
}

}  // namespace

CommandResult Services::notify(const Json& args) {
    std::string body = text_arg(args, "body", 300);
    if (body.empty()) return std::unexpected(std::string("notify: a body is needed"));
    std::string title = text_arg(args, "title", 100);
    host_.notify(title.empty() ? std::string(kProductName) : title, body);
    return Json(nullptr);
}

// How long "Pause and quit" waits for the installation to stop. It stops within a moment
// while it downloads or unpacks; past its point of no return (the new game being swapped
// in) it finishes first, which is quick. Past this wait the launcher quits anyway: the
// kept bytes and the swap are both safe against an abrupt end.
constexpr auto kPauseWait = std::chrono::seconds(20);

CommandResult Services::quit(const Json& args) {
    bool pause = args.is_object() && args.contains("pause") && args["pause"].is_boolean() && args["pause"].get<bool>();
    if (pause) {
        (void)app_.install_cancel.request();
        auto deadline = std::chrono::steady_clock::now() + kPauseWait;
        while (app_.running_installs.any() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    host_.quit();
    return Json(nullptr);
}

}  // namespace veltaris
