// How a child started by platform/process.cpp gets only the standard streams of the
// launcher's open files: one file per platform (spawn_files_linux.cpp, spawn_files_macos.cpp).
#pragma once

#include <spawn.h>

namespace veltaris::platform {

// Adds to `flags` and `actions` what leaves the child descriptors 0, 1 and 2 and nothing
// else. Gives 0 or an error number.
int keep_only_standard_streams(short& flags, posix_spawn_file_actions_t& actions);

}  // namespace veltaris::platform
