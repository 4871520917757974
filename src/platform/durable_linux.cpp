// Linux: fdatasync reaches the medium (the kernel flushes the drive's cache with it).
#include "platform/durable.h"

#include <unistd.h>

namespace veltaris::platform {

int sync_data(int fd) { return ::fdatasync(fd); }

int sync_whole(int fd) { return ::fsync(fd); }

}  // namespace veltaris::platform
