// Linux: statvfs gives the room left; the mount point is the deepest entry of the
// process's mount table that holds the path, checked against the path's device (a path
// that the table does not explain falls back to walking up while the device stays the same).
#include "platform/volume.h"

#include "platform/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

namespace veltaris::platform {
namespace fs = std::filesystem;

namespace {

// Mount table fields escape space, tab, newline and backslash as three octal digits.
std::string unescape_mount_field(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // the trailing empty component of "/x/"
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

std::optional<dev_t> device_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

std::optional<fs::path> from_mount_table(const fs::path& canonical, dev_t device) {
    std::ifstream table("/proc/self/mountinfo");
    if (!table) return std::nullopt;
    std::optional<fs::path> best;
    std::string line;
    while (std::getline(table, line)) {
        // id parent major:minor root mount-point ...
        std::istringstream fields(line);
        std::string id, parent, numbers, root, mount;
        if (!(fields >> id >> parent >> numbers >> root >> mount)) continue;
        fs::path point(unescape_mount_field(mount));
        if (!lies_within(canonical, point)) continue;
        if (best && std::distance(point.begin(), point.end()) < std::distance(best->begin(), best->end())) continue;
        best = point;  // later entries of the same depth are mounted over earlier ones
    }
    if (best && device_of(*best) == device) return best;
    return std::nullopt;
}

fs::path walk_up(const fs::path& canonical, dev_t device) {
    fs::path at = canonical;
    while (at.has_relative_path()) {
        fs::path parent = at.parent_path();
        if (device_of(parent) != device) break;
        at = parent;
    }
    return at;
}

}  // namespace

std::expected<VolumeSpace, std::string> volume_space(const fs::path& path) {
    struct statvfs vs {};
    if (::statvfs(path.c_str(), &vs) != 0) return std::unexpected(os_error(errno));
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(os_error(ec));
    auto device = device_of(canonical);
    if (!device) return std::unexpected(os_error(errno));
    auto listed = from_mount_table(canonical, *device);
    fs::path mount = listed ? *listed : walk_up(canonical, *device);
    return VolumeSpace{mount, static_cast<std::uint64_t>(vs.f_bavail) * static_cast<std::uint64_t>(vs.f_frsize),
                       static_cast<std::uint64_t>(vs.f_frsize)};
}

}  // namespace veltaris::platform
