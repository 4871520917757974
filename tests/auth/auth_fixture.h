// A temporary home wired to a loopback auth server, with the account commands behind a
// real dispatcher.
#pragma once

#include "auth/accounts.h"
#include "auth/client.h"
#include "auth/session.h"
#include "bridge/dispatcher.h"
#include "settings/config.h"
#include "support/auth_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

namespace veltaris {

inline constexpr const char* kTestKey = "sb_publishable_test_key_0123456789abcdefghijkl";
inline constexpr const char* kSiteUrl = "https://veltaris.example";
// A guard against a hung call, not a speed target.
inline constexpr auto kHangGuard = std::chrono::seconds(30);

class AuthFixture : public ::testing::Test {
public:
    // Order matters: the server stops (releasing stalled replies) before the home's
    // runtime waits for its tasks.
    TempHome home;
    AuthServer server{kTestKey};
    Dispatcher dispatcher{home.app()};

    void SetUp() override {
        auto started = server.start();
        ASSERT_TRUE(started) << started.error();
        auto& e = home.app().endpoints;
        e.auth_url = server.url();
        e.auth_key = kTestKey;
        e.site_url = kSiteUrl;
        server.set_clock([this] { return home.now.load(); });
        register_commands(dispatcher);
    }

    App& app() { return home.app(); }

    // Dispatches a command; the future gives its answer.
    std::future<CommandResult> start(const std::string& name, Json args = Json::object()) {
        auto promise = std::make_shared<std::promise<CommandResult>>();
        auto future = promise->get_future();
        bool known = dispatcher.dispatch(name, std::move(args), [promise](CommandResult r) { promise->set_value(std::move(r)); });
        if (!known) promise->set_value(std::unexpected(Dispatcher::not_found_error(name)));
        return future;
    }

    static CommandResult wait(std::future<CommandResult>& f) {
        if (f.wait_for(kHangGuard) != std::future_status::ready) return std::unexpected(std::string("<no answer>"));
        return f.get();
    }

    CommandResult call(const std::string& name, Json args = Json::object()) {
        auto f = start(name, std::move(args));
        return wait(f);
    }

    template <class T>
    T run(awaitable<T> task) {
        return block_on(home.runtime(), std::move(task));
    }

    Config settings() { return read_config(app()); }

    void write_settings(const Config& c) { ASSERT_TRUE(write_config(app(), c)); }

    std::string settings_text() {
        std::ifstream in(home.config_file());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Forgets the live session, as a restart of the launcher would.
    void restart() {
        std::lock_guard lock(app().sessions.mutex);
        app().sessions.slot.reset();
    }

    std::optional<LiveSession> live() { return app().sessions.copy(); }

    CommandResult sign_in(const std::string& email, const std::string& password, bool remember = true) {
        return call("sign_in", Json{{"email", email}, {"password", password}, {"remember", remember}});
    }
};

}  // namespace veltaris
