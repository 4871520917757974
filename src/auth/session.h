// The session keeper: the one live session in memory, access tokens for the active
// account (refreshed when within 60 seconds of expiry), and recording new sessions in the
// remembered accounts.
#pragma once

#include "app/app.h"
#include "settings/config.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace veltaris {

// The application's clock: whole seconds since the Unix epoch.
std::uint64_t now(const App& app);

// The reply's "access_token" when it is a non-empty string, else "no session returned".
std::expected<std::string, std::string> session_access_token(const Json& reply);
// Makes the reply the live session and records its account as active in the settings
// (with its refresh token when `remember`). Gives the account's e-mail: the reply's user
// e-mail, else `fallback_email`.
awaitable<std::expected<std::string, std::string>> apply_session(App& app, const Json& reply, bool remember,
                                                                 std::optional<std::string> fallback_email);
// Adds or updates the account and makes it active. An empty token, or remember false,
// leaves the account without a stored token.
std::expected<void, std::string> upsert_account(App& app, const std::string& email, bool remember,
                                                const std::string& refresh_token);
// The first account whose e-mail equals `active_email`.
std::optional<Account> active_account(const Config& config);

// For callers that already hold AuthActivity.
awaitable<std::expected<std::string, std::string>> valid_token_locked(App& app);
// Waits for AuthActivity, runs valid_token_locked, releases the permit.
awaitable<std::expected<std::string, std::string>> valid_token(App& app);

// How a session check let the pilot through.
enum class SessionCheck {
    online,   // the session is live (from memory or refreshed now)
    offline,  // the service is out of reach; the stored session of a remembered account stands in
};
// The check before a launch: valid_token, except that when the refresh fails only because
// the service cannot be reached (no response, a 5xx, a reply that is not JSON) and the
// active account is remembered with a stored refresh token, it gives `offline` instead of
// the failure. A refusal by the service, or an account that is not remembered, still
// fails with the session keeper's sentence. Waits for AuthActivity like valid_token.
awaitable<std::expected<SessionCheck, std::string>> check_session(App& app);

}  // namespace veltaris
