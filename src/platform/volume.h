// The volume a folder lives on: where it is mounted and how much room is left on it, for
// the check that an installation fits before its download starts. One file per platform
// (volume_linux.cpp, volume_macos.cpp, chosen in CMake).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace veltaris::platform {

struct VolumeSpace {
    std::filesystem::path mount_point;  // the folder the volume is mounted on, e.g. "/" or "/Volumes/Games"
    std::uint64_t free_bytes = 0;       // what an ordinary (not privileged) writer may still put on it
    std::uint64_t block_size = 0;       // the unit files take room in (0: not known)
};

// The volume that holds `path`, which must exist. Gives the OS description on failure.
std::expected<VolumeSpace, std::string> volume_space(const std::filesystem::path& path);

}  // namespace veltaris::platform
