// Unpacking a zip package into a staging folder, and clearing the download quarantine
// mark. macOS uses the system tools "ditto" and "xattr"; elsewhere libarchive with secure
// extraction (no absolute paths, no "..", no writing through links), keeping permission
// bits and symlinks that stay inside the archive.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris::platform {

enum class UnpackFailure {
    could_not_start,  // the tool could not be started (macOS); message holds the OS description
    failed,           // the archive could not be unpacked (bad archive, hostile entry, I/O error)
};
struct UnpackError {
    UnpackFailure kind;
    std::string message;
};

std::expected<void, UnpackError> unpack_zip(const std::filesystem::path& package, const std::filesystem::path& staging);
void clear_quarantine(const std::filesystem::path& folder);

}  // namespace veltaris::platform
