/*
 * Turns a command name and a JSON object into one handler call and one reply. Registration fills a
 * vector of entries and a name-to-position map; dispatch looks up the entry, reads its declared
 * arguments as a check, then runs the handler in place or inside a spawned coroutine. The argument
 * readers report bad input by throwing ArgError, which dispatch turns into the reply's error text
 * along with whatever else a handler throws.
 */
#include "bridge/dispatcher.h"

#include "platform/json_strict.h"

namespace veltaris {

// Gives null for an absent key. The pointer refers into `object_`, so it is good only as long as
// this Args is.
const Json* Args::member(const std::string& key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

// Does not return, which is why the readers can use the member pointer right after their checks
// without an else branch.
void Args::fail(const std::string& key, const std::string& reason) const {
    throw ArgError("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
}

std::string Args::text(const std::string& key) const {
    const Json* v = member(key);
    if (!v) fail(key, "command " + command_ + " missing required key " + key);
    if (!v->is_string()) fail(key, "invalid type: " + json::describe(*v) + ", expected a string");
    return v->get<std::string>();
}

bool Args::flag(const std::string& key) const {
    const Json* v = member(key);
    if (!v) fail(key, "command " + command_ + " missing required key " + key);
    if (!v->is_boolean()) fail(key, "invalid type: " + json::describe(*v) + ", expected a boolean");
    return v->get<bool>();
}

std::optional<std::string> Args::opt_text(const std::string& key) const {
    const Json* v = member(key);
    // Null counts as absent, but an empty string is still a value and is returned as one.
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) fail(key, "invalid type: " + json::describe(*v) + ", expected a string");
    return v->get<std::string>();
}

SimulatorId Args::simulator(const std::string& key) const {
    const Json* v = member(key);
    if (!v || v->is_null()) return SimulatorId::next;
    if (!v->is_string()) fail(key, "invalid type: " + json::describe(*v) + ", expected a simulator id");
    auto s = parse_simulator(v->get_ref<const std::string&>());
    if (!s) fail(key, "unknown variant `" + v->get<std::string>() + "`, expected `classic` or `next`");
    return *s;
}

const char* arg_type_name(ArgType type) {
    switch (type) {
        case ArgType::text: return "text";
        case ArgType::flag: return "flag";
        case ArgType::optional_text: return "optional text";
        case ArgType::simulator: return "simulator";
    }
    return "?";
}

void Dispatcher::add(Entry entry) {
    // Adding a name again overwrites its entry in place: it keeps its position in list() and the
    // other positions in `index_` stay right.
    if (auto it = index_.find(entry.name); it != index_.end()) {
        commands_[it->second] = std::move(entry);
        return;
    }
    // The size is taken before the push, so it is the position the new entry is about to get.
    index_[entry.name] = commands_.size();
    commands_.push_back(std::move(entry));
}

void Dispatcher::add_sync(const std::string& name, std::vector<ArgSpec> args, SyncCommand command) {
    // Which of the two functions is set is the entry's only record of its mode; is_sync, list and
    // dispatch test `sync` for it.
    add(Entry{name, std::move(args), std::move(command), nullptr});
}

void Dispatcher::add_async(const std::string& name, std::vector<ArgSpec> args, AsyncCommand command) {
    add(Entry{name, std::move(args), nullptr, std::move(command)});
}

bool Dispatcher::is_sync(const std::string& name) const {
    auto it = index_.find(name);
    return it != index_.end() && commands_[it->second].sync;
}

Json Dispatcher::list() const {
    Json list = Json::array();
    for (const auto& c : commands_) {
        Json args = Json::array();
        for (const auto& a : c.args) args.push_back(Json{{"key", a.key}, {"type", arg_type_name(a.type)}});
        list.push_back(Json{{"name", c.name}, {"mode", c.sync ? "sync" : "async"}, {"args", std::move(args)}});
    }
    return list;
}

namespace {

// Reads each declared argument once, in table order; throws the first one's ArgError.
void read_declared(const Args& args, const std::vector<ArgSpec>& declared) {
    // The values are thrown away; only a reader's exception matters here. For sign_in with both
    // `email` and `password` missing, the error names `email`, the first declared.
    for (const auto& arg : declared) {
        switch (arg.type) {
            case ArgType::text: (void)args.text(arg.key); break;
            case ArgType::flag: (void)args.flag(arg.key); break;
            case ArgType::optional_text: (void)args.opt_text(arg.key); break;
            case ArgType::simulator: (void)args.simulator(arg.key); break;
        }
    }
}

// ArgError has to be caught before std::exception, its base, or its message would gain the
// "internal error: " prefix.
std::string exception_text(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const ArgError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("internal error: ") + e.what();
    } catch (...) {
        return "internal error";
    }
}

}  // namespace

bool Dispatcher::dispatch(const std::string& name, Json args, ReplyFn reply) {
    auto found = index_.find(name);
    if (found == index_.end()) return false;
    const Entry& entry = commands_[found->second];
    // With null read as an empty object, a command without arguments runs, while a required
    // argument is still reported as missing.
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) {
        try {
            reply(std::unexpected("invalid args for command `" + name + "`: expected a JSON object"));
        } catch (...) {
        }
        return true;
    }
    Args a(name, std::move(args));
    if (entry.sync) {
        CommandResult result;
        try {
            read_declared(a, entry.args);
            result = entry.sync(app_, a);
        } catch (...) {
            result = std::unexpected(exception_text(std::current_exception()));
        }
        // Kept apart from the handler's try block, so that an exception from `reply` cannot lead
        // to a second reply.
        try {
            reply(std::move(result));
        } catch (...) {
            // The transport could not deliver the answer; nothing may escape into the
            // event loop.
        }
        return true;
    }
    // Copied because the task may outlive this call, and a later add could move or overwrite the
    // entry that `entry` refers to.
    auto command = entry.async;
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    // The lambda captures nothing: parameters are kept in the coroutine's frame, while captures
    // would die with the temporary lambda. `app` is passed by reference and must outlive the task.
    app_.runtime.spawn([](App& app, AsyncCommand command, std::vector<ArgSpec> declared, Args a,
                          std::shared_ptr<ReplyFn> reply) -> awaitable<void> {
        CommandResult result;
        try {
            read_declared(a, declared);
            result = co_await command(app, std::move(a));
        } catch (...) {
            result = std::unexpected(exception_text(std::current_exception()));
        }
        try {
            (*reply)(std::move(result));
        } catch (...) {
            // The transport could not deliver the answer (for example the window closed).
        }
    }(app_, std::move(command), entry.args, std::move(a), std::move(shared_reply)));
    return true;
}

}  // namespace veltaris
