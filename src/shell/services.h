// The shell's side of the page bridge, without a GUI header so the window and
// veltaris-bridge share it: reading the page's messages, writing the scripts that answer
// them, the permission check of shell operations, and the updater service.
#pragma once

#include "app/app.h"
#include "bridge/dispatcher.h"
#include "updater/updater.h"

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace veltaris::shell {

// One message of the page's native transport (ui/src/bridge.ts).
struct InvokeMessage {
    Json id;
    std::string cmd;
    Json args;
};
struct ShellMessage {
    Json id;
    std::string op;
    Json args;
};
// Not a message we can act on; answered when an id could be recovered, ignored otherwise.
struct BadMessage {
    std::optional<Json> id;
    std::string reason;
};
using Message = std::variant<InvokeMessage, ShellMessage, BadMessage>;

Message parse_message(std::string_view text);

// The reply object the page settles a call with: {"ok":value} or {"error":"sentence"}.
Json reply_object(const CommandResult& result);
// "window.__veltaris.reply(<id>,<reply>)" and "window.__veltaris.event(<name>,<payload>)".
std::string reply_script(const Json& id, const CommandResult& result);
std::string event_script(const std::string& name, const Json& payload);
// Compact JSON that never throws (invalid UTF-8 is replaced).
std::string compact(const Json& value);

// The shell operations the page may call; anything else is refused with
// not_permitted(op) and has no effect.
inline constexpr const char* kPickFolder = "pick-folder";
inline constexpr const char* kUpdaterCheck = "updater/check";
inline constexpr const char* kUpdaterInstall = "updater/install";
inline constexpr const char* kRestart = "restart";
bool is_permitted(const std::string& op);
std::string not_permitted(const std::string& op);

// The updater's settings for this build: the update server's feed and the signing key.
updater::Settings updater_settings(const Endpoints& endpoints, std::filesystem::path install_unit);

// One updater for the process; check and install run one at a time (an install uses the
// offer of the last check). Blocking: call from a worker thread, except begin_check().
class UpdaterService {
public:
    explicit UpdaterService(updater::Settings settings);

    // Starts a check now, on its own thread, and returns at once. The front ends call it at
    // process start, so the page's first check (asked for once the page is up) finds the
    // feed request under way, or already answered, instead of starting it then.
    void begin_check();
    // {"version":...} or null. The first call after begin_check() gives that check's
    // result (waiting for it if needed); every other call asks the feed anew.
    CommandResult check();
    // Sends each updater event as {"event":name,"data":{...}} to `on_event`; null when done.
    CommandResult install(const std::function<void(const Json&)>& on_event);
    std::vector<std::string> restart_command();

private:
    // Shared with the thread of begin_check(), which may outlive the service.
    struct Shared {
        explicit Shared(updater::Settings settings) : updater(std::move(settings)) {}
        std::mutex mutex;  // one check or install at a time
        updater::Updater updater;
        CommandResult check();
    };
    std::shared_ptr<Shared> shared_;
    std::mutex early_mutex_;
    std::optional<std::shared_future<CommandResult>> early_;
};

}  // namespace veltaris::shell
