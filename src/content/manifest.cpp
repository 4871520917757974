#include "content/manifest.h"

#include "platform/json_strict.h"

#include <algorithm>
#include <cctype>

namespace veltaris {
namespace {

constexpr const char* kUnreachable = "Could not reach the update server.";
constexpr const char* kNextNotEnabled = "The update server has not enabled Veltaris Next yet. Please try again shortly.";
constexpr const char* kNextNeedsPackage =
    "Veltaris Next requires a complete game package. Update the launcher to continue.";
constexpr const char* kNextIntegrity = "The Next release is missing its download integrity information.";

// Decoding failures read like the HTTP client's own decoding description.
std::string decode_error(const std::string& what) { return "error decoding response body: " + what; }

// Typed member readers over an object from json::parse_strict. Each gives the member's
// value or throws DecodeError with the reason; a listed member that occurred twice is an
// error, whatever its values.
struct DecodeError {
    std::string reason;
};

const Json* listed_member(const Json& obj, const char* key) {
    if (json::repeated(obj, key)) throw DecodeError{std::string("duplicate field `") + key + "`"};
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

[[noreturn]] void invalid_type(const Json& v, const char* expected) {
    throw DecodeError{"invalid type: " + json::kind(v) + ", expected " + expected};
}

[[noreturn]] void missing(const char* key) { throw DecodeError{std::string("missing field `") + key + "`"}; }

std::string required_text(const Json& obj, const char* key) {
    const Json* v = listed_member(obj, key);
    if (!v || v->is_null()) missing(key);
    if (!v->is_string()) invalid_type(*v, "a string");
    return v->get<std::string>();
}

std::optional<std::string> optional_text(const Json& obj, const char* key) {
    const Json* v = listed_member(obj, key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) invalid_type(*v, "a string");
    return v->get<std::string>();
}

std::uint64_t required_size(const Json& obj, const char* key) {
    const Json* v = listed_member(obj, key);
    if (!v || v->is_null()) missing(key);
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    // A parser may hand a non-negative whole number over as signed ("-0").
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    if (v->is_number_integer()) throw DecodeError{"invalid value: " + json::kind(*v) + ", expected u64"};
    invalid_type(*v, "u64");
}

ContentFile read_content_file(const Json& v) {
    if (!v.is_object()) invalid_type(v, "struct ContentFile");
    ContentFile f;
    f.name = required_text(v, "name");
    f.url = required_text(v, "url");
    f.sha256 = required_text(v, "sha256");
    f.size_bytes = required_size(v, "sizeBytes");
    return f;
}

Manifest read_manifest(const Json& obj) {
    if (!obj.is_object()) invalid_type(obj, "struct Manifest");
    Manifest m;
    if (const Json* v = listed_member(obj, "simulator"); v && !v->is_null()) {
        if (!v->is_string()) invalid_type(*v, "a simulator id");
        auto s = parse_simulator(v->get_ref<const std::string&>());
        if (!s) throw DecodeError{"unknown simulator, expected `classic` or `next`"};
        m.simulator = s;
    }
    m.version = required_text(obj, "version");
    m.download_url = required_text(obj, "downloadUrl");
    m.size_bytes = required_size(obj, "sizeBytes");
    m.sha256 = optional_text(obj, "sha256");
    m.shell_version = optional_text(obj, "shellVersion");
    if (const Json* v = listed_member(obj, "content"); v && !v->is_null()) {
        if (!v->is_array()) invalid_type(*v, "a sequence");
        for (const auto& item : *v) m.content.push_back(read_content_file(item));
    }
    m.patch_notes = optional_text(obj, "patchNotes");
    return m;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::expected<Manifest, std::string> parse_manifest(std::string_view body) {
    std::string parse_error;
    auto doc = json::parse_strict(body, &parse_error);
    if (!doc) return std::unexpected(decode_error(parse_error));
    try {
        return read_manifest(*doc);
    } catch (const DecodeError& e) {
        return std::unexpected(decode_error(e.reason));
    } catch (const nlohmann::json::exception&) {
        // Defensive: the readers above check every type first. The library's text may
        // quote the value, so it is not passed on.
        return std::unexpected(decode_error("invalid value"));
    }
}

Json manifest_json(const Manifest& m) {
    Json j = Json::object();
    if (m.simulator) j["simulator"] = std::string(to_string(*m.simulator));
    j["version"] = m.version;
    j["downloadUrl"] = m.download_url;
    j["sizeBytes"] = m.size_bytes;
    j["sha256"] = optional_json(m.sha256);
    j["shellVersion"] = optional_json(m.shell_version);
    Json content = Json::array();
    for (const auto& f : m.content) {
        Json item = Json::object();
        item["name"] = f.name;
        item["url"] = f.url;
        item["sha256"] = f.sha256;
        item["sizeBytes"] = f.size_bytes;
        content.push_back(std::move(item));
    }
    j["content"] = std::move(content);
    j["patchNotes"] = optional_json(m.patch_notes);
    return j;
}

http::Limits manifest_request_limits() {
    http::Limits limits;
    limits.connect_timeout_ms = 30'000;
    // Below one byte a second for a minute: the server has stalled.
    limits.low_speed_bytes = 1;
    limits.low_speed_seconds = 60;
    // A manifest is a few kilobytes; anything near this is not a manifest.
    limits.max_body_bytes = 16u * 1024u * 1024u;
    return limits;
}

awaitable<ManifestResult> get_manifest(App& app, SimulatorId simulator) {
    co_return co_await get_manifest(app, simulator, manifest_request_limits());
}

awaitable<ManifestResult> get_manifest(App& app, SimulatorId simulator, http::Limits limits) {
    std::string url = app.endpoints.update_url + "/launcher/manifest?platform=macos&simulator=" +
                      std::string(to_string(simulator));
    // One client per request; the transfer blocks, so it runs off the runtime's threads.
    // The work is a named object holding references into this frame: a temporary closure
    // with captured strings inside the co_await expression is destroyed twice by g++ 12.
    auto fetch = [&url, &limits]() -> std::expected<http::Response, std::string> {
        http::Client client;
        return client.request("GET", url, {}, {}, limits);
    };
    auto reply = co_await blocking(fetch);
    if (!reply) co_return std::unexpected(reply.error());
    co_return read_manifest_reply(reply->status, reply->body, simulator);
}

ManifestResult read_manifest_reply(long status, std::string_view body, SimulatorId simulator) {
    if (status == 404) {
        auto reply = http::decode_json(body);
        if (!reply) return std::unexpected(reply.error());
        if (reply->is_object()) {
            auto it = reply->find("error");
            if (it != reply->end() && it->is_string() && it->get_ref<const std::string&>() == "release_unavailable")
                return std::optional<Manifest>{};
        }
        return std::unexpected(std::string(kUnreachable));
    }
    if (status < 200 || status > 299) return std::unexpected(std::string(kUnreachable));

    auto manifest = parse_manifest(body);
    if (!manifest) return std::unexpected(manifest.error());
    if (simulator == SimulatorId::next && manifest->simulator != SimulatorId::next)
        return std::unexpected(std::string(kNextNotEnabled));
    return std::optional<Manifest>(std::move(*manifest));
}

std::expected<void, std::string> check_next_release(const Manifest& m) {
    if (!m.content.empty()) return std::unexpected(std::string(kNextNeedsPackage));
    bool digest_ok = m.sha256 && m.sha256->size() == 64 && std::all_of(m.sha256->begin(), m.sha256->end(), is_hex_digit);
    if (m.size_bytes == 0 || !digest_ok) return std::unexpected(std::string(kNextIntegrity));
    return {};
}

bool valid_content_name(std::string_view name) {
    // Exactly one plain path component: no separator anywhere, not "." or "..". A NUL byte
    // would cut the name short at the file system, so it is no file name either.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool is_managed_patch_name(std::string_view name) {
    std::string lower = ascii_lower(name);
    if (lower.find("_p.") == std::string::npos) return false;
    return lower.ends_with(".pak") || lower.ends_with(".ucas") || lower.ends_with(".utoc");
}

bool digest_matches(std::string_view computed, std::string_view expected) {
    return computed.size() == expected.size() && ascii_lower(computed) == ascii_lower(expected);
}

}  // namespace veltaris
