// Putting a file's data on the storage medium itself, the strongest way the platform offers.
#pragma once

namespace veltaris::platform {

// Syncs the data of the open file `fd` (and what is needed to read it back) to the medium.
// Gives 0, or -1 with errno set, like fsync. On macOS this also empties the drive's own
// write cache, which fsync leaves alone.
int sync_data(int fd);

}  // namespace veltaris::platform
