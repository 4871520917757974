// macOS: fsync only hands the data to the drive, which may keep it in its cache across a
// power loss; F_FULLFSYNC asks the drive to write that cache out too.
#include "platform/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace veltaris::platform {

int sync_data(int fd) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    // A failed write is reported as such. Any other refusal comes from a volume that cannot
    // flush its drive's cache (network shares, some external drives): fsync is the most it
    // offers.
    if (errno == EIO || errno == ENOSPC || errno == EDQUOT || errno == EBADF) return -1;
    return ::fsync(fd);
}

int sync_whole(int fd) { return sync_data(fd); }

}  // namespace veltaris::platform
