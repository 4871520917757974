// Putting a file's data on the storage medium itself, the strongest way the platform offers.
#pragma once

namespace veltaris::platform {

// Syncs the data of the open file `fd` (and what is needed to read it back) to the medium.
// Gives 0, or -1 with errno set, like fsync. On macOS this also empties the drive's own
// write cache, which fsync leaves alone.
int sync_data(int fd);

// The same for the file's metadata as well (its mode, times and, for a folder, the names in
// it): fsync on Linux, where fdatasync would leave those behind; sync_data on macOS, whose
// full sync covers them.
int sync_whole(int fd);

}  // namespace veltaris::platform
