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

// How an argument is read (see Args): the types of the command table.
enum class ArgType { text, flag, optional_text, simulator };
struct ArgSpec {
    std::string key;
    ArgType type;
};
const char* arg_type_name(ArgType type);  // "text", "flag", "optional text", "simulator"

class Dispatcher {
public:
    using SyncCommand = std::function<CommandResult(App&, const Args&)>;
    using AsyncCommand = std::function<awaitable<CommandResult>(App&, Args)>;

    explicit Dispatcher(App& app) : app_(app) {}

    // A command with its arguments in reading order. The dispatcher reads them all before
    // the command runs, so a call with a missing or mistyped argument is answered with its
    // error and the command never starts; the command then reads them again through Args.
    void add_sync(const std::string& name, std::vector<ArgSpec> args, SyncCommand command);
    void add_async(const std::string& name, std::vector<ArgSpec> args, AsyncCommand command);
    // Commands that read their arguments themselves (tests).
    void add_sync(const std::string& name, SyncCommand command) { add_sync(name, {}, std::move(command)); }
    void add_async(const std::string& name, AsyncCommand command) { add_async(name, {}, std::move(command)); }

    bool has(const std::string& name) const { return index_.contains(name); }
    // Runs to completion inside dispatch (false for async commands and unknown names).
    bool is_sync(const std::string& name) const;
    // Every command name, in ascending order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& [name, index] : index_) out.push_back(name);
        return out;
    }

    // False when the name is not a command (nothing runs, `reply` is not called; the
    // transport answers with not_found_error). Otherwise `reply` is called exactly once:
    // before dispatch returns for sync commands, later from a runtime thread for async ones.
    // `args` that is not a JSON object (or null, read as an empty object) is answered
    // with an error.
    bool dispatch(const std::string& name, Json args, ReplyFn reply);

    static std::string not_found_error(const std::string& name) { return "command " + name + " not found"; }

    // The commands in the order they were added:
    // [{"name":..., "mode":"sync"|"async", "args":[{"key":..., "type":...}, ...]}, ...].
    Json list() const;

    App& app() { return app_; }

private:
    struct Entry {
        std::string name;
        std::vector<ArgSpec> args;
        SyncCommand sync;
        AsyncCommand async;
    };
    void add(Entry entry);

    App& app_;
    std::vector<Entry> commands_;
    std::map<std::string, std::size_t> index_;
};

// Adds every command of the launcher: the one table of commands (bridge/commands.cpp).
void register_commands(Dispatcher& d);

}  // namespace veltaris
