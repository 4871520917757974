/*
 * Turns one text message from the page into an InvokeMessage, ShellMessage or BadMessage, and
 * builds the script text that carries answers and events back. parse_message checks JSON, object,
 * id, kind and then cmd or op, in that order, so a failure after the id check still carries the
 * id. On the way out, ids, results, event names and payloads all pass through compact before they
 * enter a script.
 */
#include "host/messages.h"

#include "platform/json_strict.h"

#include <charconv>
#include <cstdint>

namespace veltaris {

namespace {

// Finds `"id": <integer>` in text that is not valid JSON, so that the caller still gets
// its answer instead of waiting forever.
std::optional<Json> recover_id(std::string_view text) {
    auto key = text.find("\"id\"");
    if (key == std::string_view::npos) return std::nullopt;
    auto pos = key + 4;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
    std::uint64_t value = 0;
    // For `{"id": 7,` the key is found at 1, the colon at 5, and the digits end at the comma,
    // giving 7. The unsigned target refuses a minus sign, and a number beyond 64 bits gives
    // nullopt.
    auto [end, ec] = std::from_chars(text.data() + pos, text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data() + pos) return std::nullopt;
    return Json(value);
}

bool usable_id(const Json& id) { return id.is_number_integer() || id.is_number_unsigned(); }

}  // namespace

Message parse_message(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return BadMessage{recover_id(text), "malformed message: not JSON"};
    Json message = std::move(*parsed);
    if (!message.is_object()) return BadMessage{std::nullopt, "malformed message: not an object"};
    auto id_it = message.find("id");
    if (id_it == message.end() || !usable_id(*id_it))
        return BadMessage{std::nullopt, "malformed message: no id"};
    Json id = *id_it;
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        auto it = message.find(key);
        if (it == message.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // Missing args become {}, but args that are present pass through whatever their type, so the
    // receiver must check for an object itself.
    Json args = message.contains("args") ? message["args"] : Json::object();
    auto kind = text_member("kind");
    // A missing or non-string kind is nullopt, equals neither name and ends as unknown kind.
    if (kind == "invoke") {
        auto cmd = text_member("cmd");
        if (!cmd) return BadMessage{id, "malformed message: no command name"};
        return InvokeMessage{id, *cmd, std::move(args)};
    }
    if (kind == "shell") {
        auto op = text_member("op");
        if (!op) return BadMessage{id, "malformed message: no shell operation"};
        return ShellMessage{id, *op, std::move(args)};
    }
    return BadMessage{id, "malformed message: unknown kind"};
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json reply_object(const CommandResult& result) {
    Json reply = Json::object();
    if (result) reply["ok"] = *result;
    else reply["error"] = result.error();
    return reply;
}

std::string reply_script(const Json& id, const CommandResult& result) {
    // Id 7 with a null result ends in reply(7,{"ok":null}); the && makes the script do nothing
    // while window.__veltaris is unset.
    return "window.__veltaris&&window.__veltaris.reply(" + compact(id) + "," + compact(reply_object(result)) + ")";
}

std::string event_script(const std::string& name, const Json& payload) {
    return "window.__veltaris&&window.__veltaris.event(" + compact(Json(name)) + "," + compact(payload) + ")";
}

}  // namespace veltaris
