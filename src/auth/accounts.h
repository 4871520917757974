// The account commands the page calls: signing in, up and out, the password-reset
// e-mail, switching between and forgetting remembered accounts, and the state report.
#pragma once

#include "app/app.h"

#include <expected>
#include <optional>
#include <string>

namespace veltaris {

using AccountResult = std::expected<Json, std::string>;

// Every command but reset_password and auth_state holds AuthActivity for its whole run.
awaitable<AccountResult> sign_in(App& app, std::string email, std::string password, bool remember);
awaitable<AccountResult> sign_up(App& app, std::string email, std::string password, bool remember);
awaitable<AccountResult> sign_out(App& app);
awaitable<AccountResult> reset_password(App& app, std::string email);
awaitable<AccountResult> switch_account(App& app, std::string email, std::optional<std::string> password);
awaitable<AccountResult> remove_account(App& app, std::string email);

// The `AuthState` report: accounts with their readiness and both installation rows.
// Takes only the Sessions lock, briefly; never waits for AuthActivity and never fails.
Json auth_state(App& app);

}  // namespace veltaris
