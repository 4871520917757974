// The command dispatcher: the one handler of every page command. It looks the name up,
// reads the arguments in table order, runs sync commands in place and async commands as
// tasks on the runtime, and answers every recognised call exactly once.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltaris {

// A command's outcome: its JSON result, or one failure sentence for the pilot.
using CommandResult = std::expected<Json, std::string>;
using ReplyFn = std::function<void(CommandResult)>;

// Thrown by Args when an argument cannot be read; the dispatcher answers with what().
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The arguments of one call. Each reader takes the member with the given key and throws
// ArgError("invalid args `key` for command `cmd`: reason") when it cannot be read.
// Commands read all their arguments, in table order, before doing anything else.
class Args {
public:
    Args(std::string command, Json object) : command_(std::move(command)), object_(std::move(object)) {}

    std::string text(const std::string& key) const;
    bool flag(const std::string& key) const;
    std::optional<std::string> opt_text(const std::string& key) const;
    // Absent or null means `next`.
    SimulatorId simulator(const std::string& key = "simulator") const;

    const std::string& command() const { return command_; }

private:
    const Json* member(const std::string& key) const;
    [[noreturn]] void fail(const std::string& key, const std::string& reason) const;

    std::string command_;
    Json object_;
};

class Dispatcher {
public:
    using SyncCommand = std::function<CommandResult(App&, const Args&)>;
    using AsyncCommand = std::function<awaitable<CommandResult>(App&, Args)>;

    explicit Dispatcher(App& app) : app_(app) {}

    void add_sync(const std::string& name, SyncCommand command);
    void add_async(const std::string& name, AsyncCommand command);
    bool has(const std::string& name) const { return commands_.contains(name); }
    // Every command name, in ascending order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, entry] : commands_) out.push_back(name);
        return out;
    }

    // False when the name is not a command (nothing runs, `reply` is not called; the
    // transport answers with not_found_error). Otherwise `reply` is called exactly once:
    // before dispatch returns for sync commands, later from a runtime thread for async ones.
    // `args` that is not a JSON object (or null, read as an empty object) is answered
    // with an error.
    bool dispatch(const std::string& name, Json args, ReplyFn reply);

    static std::string not_found_error(const std::string& name) { return "command " + name + " not found"; }

    App& app() { return app_; }

private:
    struct Entry {
        SyncCommand sync;
        AsyncCommand async;
    };
    App& app_;
    std::map<std::string, Entry> commands_;
};

// Registers every command of the launcher (each area registers its own).
void register_commands(Dispatcher& d);

// Per-area registration, called by register_commands.
void register_account_commands(Dispatcher& d);
void register_content_commands(Dispatcher& d);
void register_launch_commands(Dispatcher& d);

}  // namespace veltaris
