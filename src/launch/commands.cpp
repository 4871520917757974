/*
 * Registers launch_game as an async command that passes the chosen simulator on and answers null
 * once the game has started, or the error sentence.
 */
#include "bridge/dispatcher.h"
#include "launch/launch.h"

namespace veltaris {

// Game launch command: launch_game.
void register_launch_commands(Dispatcher& d) {
    d.add_async("launch_game", [](App& app, Args args) -> awaitable<CommandResult> {
        SimulatorId simulator = args.simulator();
        auto launched = co_await launch_game(app, simulator);
        if (!launched) co_return std::unexpected(launched.error());
        co_return Json(nullptr);
    });
}

}  // namespace veltaris
