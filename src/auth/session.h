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

std::uint64_t now(const App& app);

std::expected<std::string, std::string> session_access_token(const Json& reply);
awaitable<std::expected<std::string, std::string>> apply_session(App& app, const Json& reply, bool remember,
                                                                 std::optional<std::string> fallback_email);
std::expected<void, std::string> upsert_account(App& app, const std::string& email, bool remember,
                                                const std::string& refresh_token);
std::optional<Account> active_account(const Config& config);

// For callers that already hold AuthActivity.
awaitable<std::expected<std::string, std::string>> valid_token_locked(App& app);
// Waits for AuthActivity, runs valid_token_locked, releases the permit.
awaitable<std::expected<std::string, std::string>> valid_token(App& app);

}  // namespace veltaris
