// Unpacking a verified launcher update (a gzip-compressed tar of the install unit's
// content) into an empty staging folder, refusing any entry that would land outside it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris::updater {

// `staging` must exist, be empty and have no symbolic link in its path. Regular files,
// folders, symbolic links and hard links whose targets stay inside the archive are
// allowed; permission bits are kept (without set-id bits), owners are not. The failure is
// "extract failed: " followed by what went wrong.
std::expected<void, std::string> unpack_tar_gz(const std::filesystem::path& archive,
                                               const std::filesystem::path& staging);

}  // namespace veltaris::updater
