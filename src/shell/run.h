// Assembly of the windowed launcher: the application context built on its own thread,
// then the wx event loop with the one window "main" until it closes.
#pragma once

namespace veltaris::shell {

// Never returns: the process ends with status 0 when the window closes, 101 when
// start-up fails, or is replaced by a restart after a launcher update.
[[noreturn]] void run(int argc, char** argv);

}  // namespace veltaris::shell
