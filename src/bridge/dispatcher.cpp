#include "bridge/dispatcher.h"

#include "platform/json_strict.h"

namespace veltaris {

const Json* Args::member(const std::string& key) const {
    if (!object_.is_object()) return nullptr;
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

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

void Dispatcher::add_sync(const std::string& name, SyncCommand command) {
    commands_[name] = Entry{std::move(command), nullptr};
}

void Dispatcher::add_async(const std::string& name, AsyncCommand command) {
    commands_[name] = Entry{nullptr, std::move(command)};
}

namespace {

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
    auto it = commands_.find(name);
    if (it == commands_.end()) return false;
    if (args.is_null()) args = Json::object();
    if (!args.is_object()) {
        try {
            reply(std::unexpected("invalid args for command `" + name + "`: expected a JSON object"));
        } catch (...) {
        }
        return true;
    }
    Args a(name, std::move(args));
    if (it->second.sync) {
        CommandResult result;
        try {
            result = it->second.sync(app_, a);
        } catch (...) {
            result = std::unexpected(exception_text(std::current_exception()));
        }
        try {
            reply(std::move(result));
        } catch (...) {
            // The transport could not deliver the answer; nothing may escape into the
            // event loop.
        }
        return true;
    }
    auto command = it->second.async;
    auto shared_reply = std::make_shared<ReplyFn>(std::move(reply));
    app_.runtime.spawn([](App& app, AsyncCommand command, Args a,
                          std::shared_ptr<ReplyFn> reply) -> awaitable<void> {
        CommandResult result;
        try {
            result = co_await command(app, std::move(a));
        } catch (...) {
            result = std::unexpected(exception_text(std::current_exception()));
        }
        try {
            (*reply)(std::move(result));
        } catch (...) {
            // The transport could not deliver the answer (for example the window closed).
        }
    }(app_, std::move(command), std::move(a), std::move(shared_reply)));
    return true;
}

}  // namespace veltaris
