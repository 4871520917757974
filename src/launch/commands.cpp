#include "bridge/dispatcher.h"

namespace veltaris {

// Game launch command: launch_game.
void register_launch_commands(Dispatcher&) {}

}  // namespace veltaris
