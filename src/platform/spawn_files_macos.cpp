// macOS: POSIX_SPAWN_CLOEXEC_DEFAULT closes in the child every descriptor that no file
// action names, so the standard streams are named to be inherited as they are.
#include "platform/spawn_files.h"

#include <fcntl.h>

#include <initializer_list>
#include <unistd.h>

namespace veltaris::platform {

int keep_only_standard_streams(short& flags, posix_spawn_file_actions_t& actions) {
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // A stream the launcher itself was started without stays closed in the child too
        // (naming a closed descriptor would make the start fail).
        if (::fcntl(fd, F_GETFD) == -1) continue;
        if (int err = posix_spawn_file_actions_addinherit_np(&actions, fd); err != 0) return err;
    }
    return 0;
}

}  // namespace veltaris::platform
