/*
 * Carries out the page's account commands on two stores: the accounts in the settings and the one
 * live session in memory. Signing in, signing up with an immediate session and switching with a
 * password ask the service first, then hand its reply to apply_session, which updates both stores.
 * Signing out and removing an account send no request; they edit the settings and drop the
 * matching live session. Commands that change accounts take the permit before they read anything,
 * so two of them cannot interleave even while a request is running. auth_state reads both stores
 * and builds the report.
 */
#include "auth/accounts.h"
#include "auth/client.h"
#include "auth/session.h"
#include "content/location.h"
#include "settings/config.h"

#include <algorithm>

namespace veltaris {
namespace {

// Clears the live session when it belongs to `email`.
void forget_live_session(App& app, const std::string& email) {
    // std::mutex is not recursive, so a caller must not already hold the sessions lock.
    std::lock_guard lock(app.sessions.mutex);
    if (app.sessions.slot && app.sessions.slot->email == email) app.sessions.slot.reset();
}

std::optional<std::string> live_session_email(App& app) {
    std::lock_guard lock(app.sessions.mutex);
    if (!app.sessions.slot) return std::nullopt;
    // Returned as a copy made under the lock; a reference into the slot could dangle once the
    // session is replaced.
    return app.sessions.slot->email;
}

// A command with nothing to report succeeds with JSON null.
CommandResult done(const std::expected<void, std::string>& written) {
    if (!written) return std::unexpected(written.error());
    return Json(nullptr);
}

}  // namespace

// The closures handed to `blocking` capture by reference only: the awaiting frame keeps
// what they refer to alive, and g++ 12 mishandles coroutine parameters whose closure has
// members with destructors (the copy is destroyed twice).

awaitable<CommandResult> sign_in(App& app, std::string email, std::string password, bool remember) {
    // Lives in the coroutine frame, so the early returns below release it too.
    auto permit = co_await app.auth_activity.acquire();
    Endpoints endpoints = app.endpoints;
    auto reply = co_await blocking([&] { return password_grant(endpoints, email, password); });
    if (!reply) co_return std::unexpected(reply.error());
    // The email in the reply takes precedence. The typed one, trimmed just as it was for the
    // request, serves only when the reply names none, and the page gets back whichever was
    // recorded.
    auto recorded = co_await apply_session(app, *reply, remember, trim_white_space(email));
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return Json(*recorded);
}

awaitable<CommandResult> sign_up(App& app, std::string email, std::string password, bool remember) {
    auto permit = co_await app.auth_activity.acquire();
    Endpoints endpoints = app.endpoints;
    auto reply = co_await blocking([&] { return sign_up_request(endpoints, email, password); });
    if (!reply) co_return std::unexpected(reply.error());
    // No session at all: the service wants the address confirmed before a sign-in.
    if (!reply->is_object() || !reply->contains("access_token")) co_return Json("confirm");
    // An access_token that is present but empty or not a string passes the test above and fails
    // here with "no session returned".
    auto recorded = co_await apply_session(app, *reply, remember, trim_white_space(email));
    if (!recorded) co_return std::unexpected(recorded.error());
    co_return Json("signed_in");
}

awaitable<CommandResult> sign_out(App& app) {
    auto permit = co_await app.auth_activity.acquire();
    auto written = update_config(app, [&](Config& c) {
        if (!c.active_email) return;
        const std::string& active = *c.active_email;
        auto it = std::find_if(c.accounts.begin(), c.accounts.end(), [&](const Account& a) { return a.email == active; });
        // Only the stored token goes. The account stays listed and active, and auth_state then
        // reports it as not ready.
        if (it != c.accounts.end()) it->refresh_token.reset();
        // `active` refers to the string inside c, so c.active_email must not be changed before
        // this call.
        forget_live_session(app, active);
    });
    co_return done(written);
}

awaitable<CommandResult> reset_password(App& app, std::string email) {
    Endpoints endpoints = app.endpoints;
    // Touches neither the accounts nor the live session, so it need not queue behind a running
    // sign-in.
    auto sent = co_await blocking([&] { return recovery_request(endpoints, email); });
    co_return done(sent);
}

awaitable<CommandResult> switch_account(App& app, std::string email, std::optional<std::string> password) {
    auto permit = co_await app.auth_activity.acquire();
    Config config = read_config(app);
    auto it = std::find_if(config.accounts.begin(), config.accounts.end(),
                           [&](const Account& a) { return a.email == email; });
    if (it == config.accounts.end()) co_return std::unexpected(std::string("That account is not on this device."));
    const Account account = *it;

    // Its session is live already: only the active account changes.
    if (live_session_email(app) == email) {
        // upsert_account overwrites the entry's setting and token, so the account's own values are
        // passed back in; anything else would be lost by merely switching.
        auto written = upsert_account(app, email, account.remember, account.refresh_token.value_or(""));
        if (!written) co_return std::unexpected(written.error());
        co_return Json(email);
    }

    if (password) {
        Endpoints endpoints = app.endpoints;
        auto reply = co_await blocking([&] { return password_grant(endpoints, email, *password); });
        if (!reply) co_return std::unexpected(reply.error());
        // Switching offers no choice about remembering, so the account keeps the setting it had.
        auto recorded = co_await apply_session(app, *reply, account.remember, trim_white_space(email));
        if (!recorded) co_return std::unexpected(recorded.error());
        co_return Json(*recorded);
    }

    if (!account.remember || !account.refresh_token) co_return std::unexpected(std::string("password_required"));

    // Must come before the token request, which works on whichever account the settings name as
    // active.
    auto written = upsert_account(app, email, true, *account.refresh_token);
    if (!written) co_return std::unexpected(written.error());
    // The permit is already held here. valid_token would queue for it again and wait forever,
    // since this coroutine could not go on to release it.
    auto token = co_await valid_token_locked(app);
    if (!token) co_return std::unexpected(token.error());
    co_return Json(email);
}

awaitable<CommandResult> remove_account(App& app, std::string email) {
    auto permit = co_await app.auth_activity.acquire();
    auto written = update_config(app, [&](Config& c) {
        std::erase_if(c.accounts, [&](const Account& a) { return a.email == email; });
        // Runs after the erase, so front() is an account that remains. With a, b and c listed and
        // a active, removing a makes b active, while removing b leaves a active.
        if (c.active_email == email) {
            if (c.accounts.empty()) c.active_email.reset();
            else c.active_email = c.accounts.front().email;
        }
        forget_live_session(app, email);
    });
    co_return done(written);
}

Json auth_state(App& app) {
    Config config = read_config(app);
    auto live = live_session_email(app);

    Json accounts = Json::array();
    Json email = nullptr;
    for (const auto& a : config.accounts) {
        bool active = config.active_email == a.email;
        // Ready means there is something to get a token with: a stored refresh token or the live
        // session. With no live session the comparison is simply false.
        bool ready = a.refresh_token.has_value() || live == a.email;
        // Stays null while the active account is not ready, as after a sign-out, although its row
        // still says active.
        if (active && ready && email.is_null()) email = a.email;
        Json row = Json::object();
        row["email"] = a.email;
        row["remember"] = a.remember;
        row["active"] = active;
        row["ready"] = ready;
        accounts.push_back(std::move(row));
    }

    Json classic = installation_info_json(installation_info(app, config, SimulatorId::classic));
    Json next = installation_info_json(installation_info(app, config, SimulatorId::next));

    Json state = Json::object();
    state["email"] = std::move(email);
    state["accounts"] = std::move(accounts);
    // The top-level fields repeat the classic row and have to be read before that row is moved
    // into `installations` below.
    state["installed_version"] = classic["installed_version"];
    state["game_installed"] = classic["game_installed"];
    state["install_path"] = classic["install_path"];
    Json installations = Json::object();
    installations["classic"] = std::move(classic);
    installations["next"] = std::move(next);
    state["installations"] = std::move(installations);
    // Settings the launcher may not use (they belong to another user): the sentence every
    // sign-in would fail with, for the page to show before the pilot tries.
    if (auto problem = settings_problem(app)) state["settings_error"] = *problem;
    return state;
}

}  // namespace veltaris
