// The account commands the page calls: signing in, up and out, the password-reset
// e-mail, switching between and forgetting remembered accounts, and the state report.
#pragma once

#include "app/app.h"

#include <expected>
#include <optional>
#include <string>

namespace veltaris {

// Every command but reset_password and auth_state holds AuthActivity for its whole run.
awaitable<CommandResult> sign_in(App& app, std::string email, std::string password, bool remember);
awaitable<CommandResult> sign_up(App& app, std::string email, std::string password, bool remember);
awaitable<CommandResult> sign_out(App& app);
awaitable<CommandResult> reset_password(App& app, std::string email);
awaitable<CommandResult> switch_account(App& app, std::string email, std::optional<std::string> password);
awaitable<CommandResult> remove_account(App& app, std::string email);

// The `AuthState` report: accounts with their readiness and both installation rows, and
// "settings_error" (only when there is one) with the sentence every settings write fails
// with. Takes only the Sessions lock, briefly; never waits for AuthActivity and never fails.
Json auth_state(App& app);

}  // namespace veltaris
