// The one table of the launcher's commands: each name with its arguments in reading
// order, its mode and the operation that serves it. The page mirrors it in
// ui/src/commands.ts; veltaris-bridge --list-commands prints it for the test that keeps
// the two in step.
#include "auth/accounts.h"
#include "auth/session.h"
#include "bridge/dispatcher.h"
#include "content/file_list.h"
#include "content/install.h"
#include "content/lifecycle.h"
#include "content/location.h"
#include "content/manifest.h"
#include "launch/launch.h"
#include "launch/pilot_settings.h"

namespace veltaris {

namespace {

// A failure stays its sentence; a value becomes the page's JSON.
template <class T, class Encode>
CommandResult encoded(const std::expected<T, std::string>& result, Encode encode) {
    if (!result) return std::unexpected(result.error());
    return encode(*result);
}

CommandResult as_json(const std::expected<Json, std::string>& result) {
    return encoded(result, [](const Json& v) { return v; });
}
CommandResult as_text(const std::expected<std::string, std::string>& result) {
    return encoded(result, [](const std::string& v) { return Json(v); });
}
CommandResult as_null(const std::expected<void, std::string>& result) {
    if (!result) return std::unexpected(result.error());
    return Json(nullptr);
}

constexpr auto text = ArgType::text;
constexpr auto flag = ArgType::flag;
constexpr auto optional_text = ArgType::optional_text;
constexpr auto simulator = ArgType::simulator;

}  // namespace

// Inside the coroutines the arguments go through named locals: g++ 12 mishandles
// class-type temporaries in a co_await expression.
void register_commands(Dispatcher& d) {
    d.add_async("sign_in", {{"email", text}, {"password", text}, {"remember", flag}},
                [](App& app, Args a) -> awaitable<CommandResult> {
                    auto email = a.text("email");
                    auto password = a.text("password");
                    co_return as_json(co_await sign_in(app, std::move(email), std::move(password), a.flag("remember")));
                });
    d.add_async("sign_up", {{"email", text}, {"password", text}, {"remember", flag}},
                [](App& app, Args a) -> awaitable<CommandResult> {
                    auto email = a.text("email");
                    auto password = a.text("password");
                    co_return as_json(co_await sign_up(app, std::move(email), std::move(password), a.flag("remember")));
                });
    d.add_async("switch_account", {{"email", text}, {"password", optional_text}},
                [](App& app, Args a) -> awaitable<CommandResult> {
                    auto email = a.text("email");
                    auto password = a.opt_text("password");
                    co_return as_json(co_await switch_account(app, std::move(email), std::move(password)));
                });
    d.add_async("remove_account", {{"email", text}}, [](App& app, Args a) -> awaitable<CommandResult> {
        auto email = a.text("email");
        co_return as_json(co_await remove_account(app, std::move(email)));
    });
    d.add_async("reset_password", {{"email", text}}, [](App& app, Args a) -> awaitable<CommandResult> {
        auto email = a.text("email");
        co_return as_json(co_await reset_password(app, std::move(email)));
    });
    d.add_async("sign_out", {}, [](App& app, Args) -> awaitable<CommandResult> {
        co_return as_json(co_await sign_out(app));
    });
    d.add_sync("auth_state", {}, [](App& app, const Args&) -> CommandResult { return auth_state(app); });
    d.add_async("get_manifest", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        const SimulatorId simulator = a.simulator();
        auto manifest = co_await get_manifest(app, simulator);
        co_return encoded(manifest, [&](const std::optional<Manifest>& m) {
            if (!m) return Json(nullptr);
            Json j = manifest_json(*m);
            // The launcher's own member: the room the free-space check of install_update asks for.
            j["room_needed"] = room_needed(app, *m, simulator);
            return j;
        });
    });
    d.add_async("install_update", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        auto running = app.running_installs.enter();
        co_return as_text(co_await install_update(app, a.simulator()));
    });
    // What installing the offered release would download, for the install button.
    d.add_async("update_size", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        co_return as_json(co_await update_download_size(app, a.simulator()));
    });
    // Checks the installed files against the record written when they were unpacked.
    d.add_async("verify_files", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        co_return as_json(co_await verify_files(app, a.simulator()));
    });
    // Installs the release again, package included, after a check found files damaged or
    // missing (or had no record to check against).
    d.add_async("repair_files", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        auto running = app.running_installs.enter();
        co_return as_text(co_await install_update(app, a.simulator(), /*repair=*/true));
    });
    // Asks the running installation to stop while it downloads or unpacks; with none
    // running (or once its new game is being swapped in) it changes nothing.
    d.add_sync("cancel_install", {}, [](App& app, const Args&) -> CommandResult {
        (void)app.install_cancel.request();
        return Json(nullptr);
    });
    d.add_sync("set_install_location", {{"parent", text}, {"simulator", simulator}},
               [](App& app, const Args& a) -> CommandResult {
                   return as_text(set_install_location(app, a.text("parent"), a.simulator()));
               });
    d.add_async("launch_game", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        // null, or "offline" when the game flies on the saved sign-in with the service out of reach.
        bool offline = false;
        auto launched = co_await launch_game(app, a.simulator(), &offline);
        if (!launched) co_return std::unexpected(launched.error());
        co_return offline ? Json("offline") : Json(nullptr);
    });
    // The session check a launch makes, asked for on its own at start-up so that the home
    // screen can say at once when the pilot would fly offline: "online" or "offline".
    d.add_async("check_session", {}, [](App& app, Args) -> awaitable<CommandResult> {
        auto checked = co_await check_session(app);
        if (!checked) co_return std::unexpected(checked.error());
        co_return Json(*checked == SessionCheck::offline ? "offline" : "online");
    });
    // Deletes the package bytes an interrupted installation kept for the next attempt.
    d.add_async("discard_download", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        co_return as_null(co_await discard_download(app, a.simulator()));
    });
    // Removes the installed game (never the pilot's user data folder).
    d.add_async("uninstall_game", {{"simulator", simulator}}, [](App& app, Args a) -> awaitable<CommandResult> {
        co_return as_null(co_await uninstall_game(app, a.simulator()));
    });
    // Moves the installed game to another folder; cancel_install stops a copy across volumes.
    d.add_async("move_game", {{"parent", text}, {"simulator", simulator}},
                [](App& app, Args a) -> awaitable<CommandResult> {
                    auto running = app.running_installs.enter();
                    auto parent = a.text("parent");
                    co_return as_text(co_await move_game(app, parent, a.simulator()));
                });
    // The Settings panel: the download speed limit and the game's launch options.
    d.add_sync("get_settings", {}, [](App& app, const Args&) -> CommandResult { return pilot_settings_json(app); });
    d.add_sync("set_download_limit", {{"limit", optional_text}}, [](App& app, const Args& a) -> CommandResult {
        return as_null(set_download_limit(app, a.opt_text("limit")));
    });
    d.add_sync("set_launch_options", {{"options", text}, {"simulator", simulator}},
               [](App& app, const Args& a) -> CommandResult {
                   return as_null(set_launch_options(app, a.text("options"), a.simulator()));
               });
    // Keeping the installed release's package for updates by changed entries and repairs
    // without a download; off deletes it at once.
    d.add_async("set_keep_download", {{"keep", flag}}, [](App& app, Args a) -> awaitable<CommandResult> {
        co_return as_null(co_await set_keep_download(app, a.flag("keep")));
    });
    // The running launcher's version, for the account menu's footer.
    d.add_sync("launcher_version", {}, [](App&, const Args&) -> CommandResult { return Json(kVersion); });
}

}  // namespace veltaris
