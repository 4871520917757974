// macOS: statfs names the mount point of the volume a path is on.
#include "platform/volume.h"

#include "platform/files.h"

#include <sys/mount.h>
#include <sys/param.h>

#include <cerrno>

namespace veltaris::platform {

std::expected<VolumeSpace, std::string> volume_space(const std::filesystem::path& path) {
    struct statfs st {};
    if (::statfs(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
    return VolumeSpace{std::filesystem::path(st.f_mntonname),
                       static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_bsize),
                       static_cast<std::uint64_t>(st.f_bsize)};
}

}  // namespace veltaris::platform
