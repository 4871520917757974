// Files inside a folder the launcher manages (a payload root), reached without following
// any symbolic link below it: a link planted where a file or folder belongs is never a
// way out of the folder, for reading, writing or deleting.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltaris::platform {

// Opens `relative` ("/"-separated, no "." or "..") below `root` with `flags`, refusing a
// symlink at every component below `root` (ELOOP or ENOTDIR). `root` itself may be a link.
// Gives the descriptor, or -1 with errno set.
int open_below(const std::filesystem::path& root, std::string_view relative, int flags, unsigned mode = 0);

// The whole file at `relative` below `root`, read through open_below; the OS description
// on failure.
std::expected<std::string, std::string> read_below(const std::filesystem::path& root, std::string_view relative);

// Makes `folder` a real folder: a symlink, file or anything else of that name is removed
// (the entry itself, never what a link points to) and a folder created in its place. An
// existing folder is kept as it is. Gives the OS description on failure.
std::expected<void, std::string> ensure_real_folder(const std::filesystem::path& folder);

// Deletes the files in `folder` whose names start with `prefix` (temporary files a killed
// writer left behind). Links are removed as links; folders are left alone.
void remove_leftovers(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace veltaris::platform
