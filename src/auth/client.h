// The launcher's whole conversation with the authentication service: the password grant,
// the refresh grant, the sign-up request and the recovery request, and the rule that turns
// a refusal into the one sentence the pilot sees. Keeps no state; every call blocks until
// its request has ended, so async callers run it through `blocking`.
#pragma once

#include "app/app.h"
#include "platform/http.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veltaris {

// Limits of every request to the service: a dead or trickling server ends as a request
// without a response instead of hanging, and an oversized body is refused before it
// fills memory.
http::Limits auth_request_limits();

// Removes characters with the Unicode White_Space property from both ends of UTF-8 text.
// Anything else (letter case included) is left as it is.
std::string trim_white_space(std::string_view text);

// The sentence for a refusal: the first present of "error_description", "msg", "error"
// when it is a string, otherwise "Authentication failed (<status>)."
std::string auth_error(const Json& reply, std::uint16_t status);

// "The session for <email> expired. Please sign in again."
std::string session_expired(const std::string& email);

inline constexpr const char* kResetRefused = "Could not send the reset email. Check the address.";

// Each request uses a fresh HTTP client. `limits` is replaceable for tests of slow servers.
CommandResult password_grant(const Endpoints& endpoints, const std::string& email, const std::string& password,
                         const http::Limits& limits = auth_request_limits());
// `email` names the account in the failure sentence only.
CommandResult refresh_grant(const Endpoints& endpoints, const std::string& refresh_token, const std::string& email,
                        const http::Limits& limits = auth_request_limits());

// A failed refresh grant: its sentence, and whether the service itself was out of reach.
// Out of reach: no response, a reply that is not JSON (an error page, a proxy's or captive
// portal's answer), or a status of 500 or more. A reply of the service below 500 is a
// refusal (an expired, revoked or reused token, a banned account).
struct RefreshFailure {
    std::string sentence;
    bool unreachable = false;
};
std::expected<Json, RefreshFailure> refresh_grant_checked(const Endpoints& endpoints, const std::string& refresh_token,
                                                          const std::string& email,
                                                          const http::Limits& limits = auth_request_limits());
CommandResult sign_up_request(const Endpoints& endpoints, const std::string& email, const std::string& password,
                          const http::Limits& limits = auth_request_limits());
std::expected<void, std::string> recovery_request(const Endpoints& endpoints, const std::string& email,
                                                  const http::Limits& limits = auth_request_limits());

}  // namespace veltaris
