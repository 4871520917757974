/*
 * Registers three handlers through the overloads that declare no arguments, so the dispatcher has
 * nothing to check beforehand and each handler's own reads, made before any work, raise the
 * ArgError.
 */
#include "bridge/dispatcher.h"
#include "content/install.h"
#include "content/location.h"
#include "content/manifest.h"

namespace veltaris {

// Content commands: get_manifest, install_update, set_install_location.
void register_content_commands(Dispatcher& d) {
    d.add_async("get_manifest", [](App& app, Args args) -> awaitable<CommandResult> {
        SimulatorId simulator = args.simulator();
        auto result = co_await get_manifest(app, simulator);
        // The outer layer holds a failure, the optional inside may be empty; `**result` is valid
        // only after both checks.
        if (!result) co_return std::unexpected(result.error());
        if (!*result) co_return Json(nullptr);  // no release for this platform
        co_return manifest_json(**result);
    });

    d.add_async("install_update", [](App& app, Args args) -> awaitable<CommandResult> {
        SimulatorId simulator = args.simulator();
        auto version = co_await install_update(app, simulator);
        if (!version) co_return std::unexpected(version.error());
        co_return Json(*version);
    });

    // `parent` is read first, so when both arguments are bad the error names `parent`.
    d.add_sync("set_install_location", [](App& app, const Args& args) -> CommandResult {
        std::string parent = args.text("parent");
        SimulatorId simulator = args.simulator();
        auto root = set_install_location(app, parent, simulator);
        if (!root) return std::unexpected(root.error());
        return Json(*root);
    });
}

}  // namespace veltaris
