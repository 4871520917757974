/*
 * Turns a reply of the service into the live session and the matching settings entry, and later
 * supplies an access token for the active account. token_locked hands out the live token while it
 * is fresh enough; otherwise it uses a refresh token and passes the reply through apply_session,
 * so the next call finds the new session. Functions ending in _locked expect the caller to hold
 * the AuthActivity permit. valid_token and check_session acquire it themselves, so a caller that
 * already holds it must not await them.
 */
#include "auth/session.h"

#include "auth/client.h"

#include <algorithm>
#include <limits>

namespace veltaris {
namespace {

// A JSON integer that is zero or more.
std::optional<std::uint64_t> non_negative_integer(const Json& reply, const char* key) {
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find(key);
    if (it == reply.end()) return std::nullopt;
    // Tested first because is_number_integer is true for unsigned values as well, and one above
    // the int64 maximum would not survive the signed read below. A quoted number or a fraction
    // gives nothing.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    // Compares with max - b, which cannot overflow. Plain addition would wrap, max + 60 giving 59,
    // and a far-off time would look long past.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::string> reply_email(const Json& reply) {
    if (!reply.is_object()) return std::nullopt;
    auto user = reply.find("user");
    if (user == reply.end() || !user->is_object()) return std::nullopt;
    auto email = user->find("email");
    if (email == user->end() || !email->is_string()) return std::nullopt;
    return email->get<std::string>();
}

}  // namespace

std::uint64_t now(const App& app) { return app.clock(); }

std::expected<std::string, std::string> session_access_token(const Json& reply) {
    if (reply.is_object()) {
        auto it = reply.find("access_token");
        // An empty token counts as no session, so callers can rely on a non-empty string.
        if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::unexpected(std::string("no session returned"));
}

std::optional<Account> active_account(const Config& config) {
    if (!config.active_email) return std::nullopt;
    for (const auto& a : config.accounts)
        if (a.email == *config.active_email) return a;
    // Also reached when active_email names an account that is not in the list.
    return std::nullopt;
}

std::expected<void, std::string> upsert_account(App& app, const std::string& email, bool remember,
                                                const std::string& refresh_token) {
    std::optional<std::string> stored;
    // An account that is not remembered gets no token in the settings. As this value also replaces
    // the one in an existing entry, turning remembering off erases a token stored earlier.
    if (remember && !refresh_token.empty()) stored = refresh_token;
    return update_config(app, [&](Config& c) {
        auto it = std::find_if(c.accounts.begin(), c.accounts.end(), [&](const Account& a) { return a.email == email; });
        if (it != c.accounts.end()) {
            it->remember = remember;
            it->refresh_token = stored;
        } else {
            c.accounts.push_back(Account{email, remember, stored});
        }
        // Recording an account also makes it the active one; switch_account relies on this.
        c.active_email = email;
    });
}

awaitable<std::expected<std::string, std::string>> apply_session(App& app, const Json& reply, bool remember,
                                                                 std::optional<std::string> fallback_email) {
    auto access = session_access_token(reply);
    if (!access) co_return std::unexpected(access.error());

    std::string refresh;
    if (auto it = reply.find("refresh_token"); it != reply.end() && it->is_string()) refresh = it->get<std::string>();

    std::uint64_t expiry;
    // An absolute time wins. Otherwise the lifetime counts from now and defaults to an hour: at
    // 1,000, an expires_in of 600 gives 1,600, and none gives 4,600.
    if (auto at = non_negative_integer(reply, "expires_at")) {
        expiry = *at;
    } else {
        expiry = saturating_add(now(app), non_negative_integer(reply, "expires_in").value_or(3600));
    }

    std::string email;
    // Nothing has been stored so far, so a reply without a usable token or email leaves the
    // previous session and the settings as they were.
    if (auto e = reply_email(reply)) email = std::move(*e);
    else if (fallback_email) email = std::move(*fallback_email);
    else co_return std::unexpected(std::string("no account email returned"));

    {
        // The scope ends before the co_await below: the coroutine may resume on another thread,
        // and a std::mutex must be unlocked by the thread that locked it.
        std::lock_guard lock(app.sessions.mutex);
        app.sessions.slot = LiveSession{email, *access, refresh, expiry};
    }

    // The settings write is file work: keep it off the runtime's threads.
    auto written = co_await blocking([&app, &email, remember, &refresh] {
        return upsert_account(app, email, remember, refresh);
    });
    if (!written) co_return std::unexpected(written.error());
    co_return email;
}

namespace {

// A failed token request, and whether it failed only because the service was out of reach
// while the active account is remembered with a stored session.
struct TokenFailure {
    std::string sentence;
    bool may_fly_offline = false;
};

awaitable<std::expected<std::string, TokenFailure>> token_locked(App& app) {
    // Leaves may_fly_offline false, so only the failed refresh further down can set it.
    auto fail = [](std::string sentence) { return std::unexpected(TokenFailure{std::move(sentence)}); };
    Config config = read_config(app);
    if (!config.active_email) co_return fail("Not signed in.");
    const std::string active = *config.active_email;

    std::optional<std::string> token;
    std::optional<std::string> candidate;
    {
        std::lock_guard lock(app.sessions.mutex);
        const auto& slot = app.sessions.slot;
        // The slot may still hold another account's session, since switch_account changes the
        // active account before it asks for a token. Such a session is passed over.
        if (slot && slot->email == active) {
            // Handed out only while it stays valid for more than a minute.
            if (slot->expiry > saturating_add(now(app), 60)) token = slot->access_token;
            else candidate = slot->refresh_token;
        }
    }
    if (token) co_return *token;

    auto account = active_account(config);
    // The stored token is the second choice, used for instance after a restart, when the in-memory
    // slot is empty.
    if (!candidate && account && account->refresh_token) candidate = account->refresh_token;
    // Handed on to apply_session, so that a refresh keeps the account's setting instead of
    // changing it.
    bool remember = account ? account->remember : false;
    if (!candidate) co_return fail("Enter the password for " + active + " to sign in.");

    Endpoints endpoints = app.endpoints;
    // Captures by reference only (see the account commands): the frame outlives the call.
    auto reply = co_await blocking([&] { return refresh_grant_checked(endpoints, *candidate, active); });
    if (!reply) {
        // Both conditions must hold for offline use: a refusal such as status 400 rules it out
        // even with a stored token, and so does a missing stored token when the service is out of
        // reach.
        const bool stored = account && account->remember && account->refresh_token;
        co_return std::unexpected(TokenFailure{std::move(reply.error().sentence), reply.error().unreachable && stored});
    }

    auto applied = co_await apply_session(app, *reply, remember, active);
    if (!applied) co_return fail(applied.error());
    // apply_session gives back the email, not the token, so the token is read from the reply once
    // more.
    auto access = session_access_token(*reply);
    if (!access) co_return fail(access.error());
    co_return *access;
}

}  // namespace

awaitable<std::expected<std::string, std::string>> valid_token_locked(App& app) {
    auto token = co_await token_locked(app);
    if (!token) co_return std::unexpected(std::move(token.error().sentence));
    co_return *token;
}

awaitable<std::expected<std::string, std::string>> valid_token(App& app) {
    // Stays in this frame until the inner coroutine has finished, so the whole refresh runs under
    // the permit.
    auto permit = co_await app.auth_activity.acquire();
    co_return co_await valid_token_locked(app);
}

awaitable<std::expected<SessionCheck, std::string>> check_session(App& app) {
    auto permit = co_await app.auth_activity.acquire();
    auto token = co_await token_locked(app);
    if (token) co_return SessionCheck::online;
    // Any other failure, a refused refresh included, goes back as its sentence.
    if (token.error().may_fly_offline) co_return SessionCheck::offline;
    co_return std::unexpected(std::move(token.error().sentence));
}

}  // namespace veltaris
