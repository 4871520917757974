// glibc (2.34 on): one file action closes every descriptor from 3 up in the child.
#include "platform/spawn_files.h"

namespace veltaris::platform {

int keep_only_standard_streams(short&, posix_spawn_file_actions_t& actions) {
    return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace veltaris::platform
