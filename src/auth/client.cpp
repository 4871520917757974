/*
 * Builds each request to the authentication service, sends it and turns the outcome into a JSON
 * value or one error sentence. The password grant and the sign-up go through post_json and take
 * the wording of a refusal from the reply. The refresh grant sorts its own failures, so that
 * callers can tell a service out of reach from a refusal. The recovery request judges by the
 * status alone.
 */
#include "auth/client.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace veltaris {
namespace {

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence starting at `i`; nothing when it is not one.
std::optional<std::pair<char32_t, std::size_t>> decode_at(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return std::pair{char32_t(c), std::size_t{1}};
    std::size_t len;
    char32_t cp;
    // The lead byte gives the length and the top bits of the code point. For C2 A0, cp starts as 2
    // and the second byte makes it (2 << 6) | 0x20 = 0xA0, the no-break space.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return std::nullopt;
    if (i + len > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Only the shortest encoding counts. C0 A0 would come out as 0x20, but two bytes must give at
    // least 0x80, so it is refused instead of passing for a space.
    bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair{cp, len};
}

// Compact JSON with members in ascending key order (nlohmann::json keeps keys sorted).
std::expected<std::string, std::string> compact_body(const nlohmann::json& body) {
    try {
        return body.dump();
    } catch (const nlohmann::json::exception& e) {
        // Only text that is not UTF-8 gets here; it cannot be sent as JSON.
        return std::unexpected(std::string("error encoding request body: ") + e.what());
    }
}

// A reply that arrived and decoded, whatever its status; the caller decides what counts as
// success.
struct Posted {
    long status;
    Json value;
};

// Steps shared by the grants and the sign-up request: no response gives the client's
// description; a body that is not JSON gives the decoding description, whatever the
// status was.
std::expected<Posted, std::string> post_json(const Endpoints& endpoints, const std::string& target,
                                             const nlohmann::json& body, const http::Limits& limits) {
    auto text = compact_body(body);
    if (!text) return std::unexpected(text.error());
    std::vector<std::string> headers{"apikey: " + endpoints.auth_key, "Content-Type: application/json"};
    http::Client client;
    auto response = client.request("POST", endpoints.auth_url + target, headers, *text, limits);
    if (!response) return std::unexpected(response.error());
    auto value = http::decode_json(response->body);
    if (!value) return std::unexpected(value.error());
    return Posted{response->status, std::move(*value)};
}

std::uint16_t status16(long status) {
    // Pins a value outside 16 bits to the nearest end instead of letting it wrap: 65536 becomes
    // 65535, not 0.
    return status < 0 ? 0 : status > 0xFFFF ? 0xFFFF : static_cast<std::uint16_t>(status);
}

}  // namespace

http::Limits auth_request_limits() {
    http::Limits limits;
    limits.connect_timeout_ms = 10'000;
    limits.low_speed_bytes = 1;
    limits.low_speed_seconds = 30;
    limits.total_timeout_ms = 0;
    limits.max_body_bytes = 1 << 20;
    // Passwords, refresh tokens and the API key never follow a redirect to another host.
    limits.follow_redirects = false;
    return limits;
}

std::string trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        // Bytes that do not decode end the trimming, so malformed text keeps everything from that
        // point on.
        auto d = decode_at(text, begin);
        if (!d || !is_white_space(d->first)) break;
        begin += d->second;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last sequence (at most four bytes).
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // For 61 E3 80 80 ("a" and U+3000), start walks back from 3 to 1, the three bytes decode
        // up to 4, and end becomes 1. The length check matters for 61 20 80: the space decodes as
        // one byte, but a stray byte follows it, so both stay.
        auto d = decode_at(text, start);
        if (!d || start + d->second != end || !is_white_space(d->first)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string auth_error(const Json& reply, std::uint16_t status) {
    if (reply.is_object()) {
        for (const char* key : {"error_description", "msg", "error"}) {
            auto it = reply.find(key);
            if (it == reply.end()) continue;
            if (it->is_string()) return it->get<std::string>();
            // The first key present settles the matter even when its value is not text: {"msg": 5,
            // "error": "x"} gives the general sentence with the status, not "x".
            break;
        }
    }
    return "Authentication failed (" + std::to_string(status) + ").";
}

std::string session_expired(const std::string& email) {
    return "The session for " + email + " expired. Please sign in again.";
}

CommandResult password_grant(const Endpoints& endpoints, const std::string& email, const std::string& password,
                         const http::Limits& limits) {
    // Only the email is trimmed. White space in a password may be part of it, so it is sent
    // exactly as given.
    nlohmann::json body{{"email", trim_white_space(email)}, {"password", password}};
    auto posted = post_json(endpoints, "/auth/v1/token?grant_type=password", body, limits);
    if (!posted) return std::unexpected(posted.error());
    // With the default limits a redirect is not followed, so a 3xx status gets this far and counts
    // as a refusal.
    if (posted->status < 300) return std::move(posted->value);
    return std::unexpected(auth_error(posted->value, status16(posted->status)));
}

std::expected<Json, RefreshFailure> refresh_grant_checked(const Endpoints& endpoints, const std::string& refresh_token,
                                                          const std::string& email, const http::Limits& limits) {
    nlohmann::json body{{"refresh_token", refresh_token}};
    auto text = compact_body(body);
    // Nothing has been sent yet, so this says nothing about whether the service can be reached.
    if (!text) return std::unexpected(RefreshFailure{text.error(), false});
    std::vector<std::string> headers{"apikey: " + endpoints.auth_key, "Content-Type: application/json"};
    http::Client client;
    auto response =
        client.request("POST", endpoints.auth_url + "/auth/v1/token?grant_type=refresh_token", headers, *text, limits);
    if (!response) return std::unexpected(RefreshFailure{response.error(), true});
    auto value = http::decode_json(response->body);
    // The body is decoded before the status is looked at: a 502 with an HTML page already ends
    // here, as out of reach.
    if (!value) return std::unexpected(RefreshFailure{value.error(), true});
    if (response->status < 300) return std::move(*value);
    // The sentence is the same for every status from 300 up and ignores the reply's own text; only
    // the flag differs, false for 400 and true for 503.
    return std::unexpected(RefreshFailure{session_expired(email), response->status >= 500});
}

CommandResult refresh_grant(const Endpoints& endpoints, const std::string& refresh_token, const std::string& email,
                        const http::Limits& limits) {
    auto reply = refresh_grant_checked(endpoints, refresh_token, email, limits);
    // Callers of this variant get the sentence only; whether the service was out of reach is
    // dropped.
    if (!reply) return std::unexpected(std::move(reply.error().sentence));
    return std::move(*reply);
}

CommandResult sign_up_request(const Endpoints& endpoints, const std::string& email, const std::string& password,
                          const http::Limits& limits) {
    nlohmann::json body{{"email", trim_white_space(email)}, {"password", password}};
    auto posted = post_json(endpoints, "/auth/v1/signup", body, limits);
    if (!posted) return std::unexpected(posted.error());
    if (posted->status < 300) return std::move(posted->value);
    return std::unexpected(auth_error(posted->value, status16(posted->status)));
}

std::expected<void, std::string> recovery_request(const Endpoints& endpoints, const std::string& email,
                                                  const http::Limits& limits) {
    auto text = compact_body(nlohmann::json{{"email", trim_white_space(email)}});
    if (!text) return std::unexpected(text.error());
    std::vector<std::string> headers{"apikey: " + endpoints.auth_key, "Content-Type: application/json"};
    // The reset page's address goes into the query as it is; the service expects it so.
    std::string target = endpoints.auth_url + "/auth/v1/recover?redirect_to=" + endpoints.site_url + "/reset-password";
    http::Client client;
    auto response = client.request("POST", target, headers, *text, limits);
    if (!response) return std::unexpected(response.error());
    // The body is not decoded, so an empty or non-JSON reply is still a success when the status is
    // below 300.
    if (response->status < 300) return {};
    return std::unexpected(std::string(kResetRefused));
}

}  // namespace veltaris
