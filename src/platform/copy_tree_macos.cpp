// macOS: a copy keeps what copyfile keeps of its source beside the data: extended
// attributes (resource forks and Finder information among them), the access control list
// and the file flags, put on the open descriptors.
#include "platform/copy_tree.h"

#include <copyfile.h>
#include <fcntl.h>

#include <cerrno>

namespace veltaris::platform {

int copy_extra_metadata(int in, int out, const struct stat&) {
    // COPYFILE_STAT brings the flags; the mode and the times are set again by the caller.
    if (::fcopyfile(in, out, nullptr, COPYFILE_ACL | COPYFILE_STAT | COPYFILE_XATTR) != 0) {
        int err = errno;
        return (err == ENOTSUP) ? 0 : err;
    }
    return 0;
}

void stat_times(const struct stat& st, struct timespec times[2]) {
    times[0] = st.st_atimespec;
    times[1] = st.st_mtimespec;
}

void read_past_cache(int fd) { (void)::fcntl(fd, F_NOCACHE, 1); }

}  // namespace veltaris::platform
