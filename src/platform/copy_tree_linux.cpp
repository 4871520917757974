// Linux: a copy keeps its source's extended attributes, read and written on the open
// descriptors (never through a path, so never through a link).
#include "platform/copy_tree.h"

#include <fcntl.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace veltaris::platform {

namespace {

// Attributes the target volume cannot hold, or that only the system may set (a security
// label the copy gets from its new place anyway), are no reason to refuse the copy.
bool ignorable(int err, std::string_view name) {
    if (err == ENOTSUP || err == EOPNOTSUPP) return true;
    return (err == EPERM || err == EACCES) && !name.starts_with("user.");
}

}  // namespace

int copy_extra_metadata(int in, int out, const struct stat&) {
    std::string names;
    for (;;) {
        ssize_t n = ::flistxattr(in, nullptr, 0);
        if (n < 0) return (errno == ENOTSUP || errno == EOPNOTSUPP) ? 0 : errno;
        if (n == 0) return 0;
        names.resize(static_cast<std::size_t>(n));
        n = ::flistxattr(in, names.data(), names.size());
        if (n < 0 && errno == ERANGE) continue;  // grew meanwhile
        if (n < 0) return errno;
        names.resize(static_cast<std::size_t>(n));
        break;
    }
    std::string value;
    for (std::size_t at = 0; at < names.size();) {
        const char* name = names.c_str() + at;
        at += std::strlen(name) + 1;
        ssize_t n;
        for (;;) {
            n = ::fgetxattr(in, name, nullptr, 0);
            if (n < 0) break;
            value.resize(static_cast<std::size_t>(n));
            n = ::fgetxattr(in, name, value.data(), value.size());
            if (n < 0 && errno == ERANGE) continue;
            break;
        }
        if (n < 0) {
            if (errno == ENODATA || ignorable(errno, name)) continue;  // removed meanwhile, or not ours to read
            return errno;
        }
        if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0) != 0 && !ignorable(errno, name))
            return errno;
    }
    return 0;
}

void stat_times(const struct stat& st, struct timespec times[2]) {
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
}

void read_past_cache(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); }

}  // namespace veltaris::platform
