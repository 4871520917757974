// How calls reach the core and how answers leave it, shared by every front end: reading
// the page's messages (ui/src/bridge.ts), the reply object, and the scripts the window
// runs in the page to settle a call or deliver an event.
#pragma once

#include "bridge/dispatcher.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace veltaris {

// One message of the page's native transport.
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

}  // namespace veltaris
