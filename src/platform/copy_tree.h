// Copying a whole folder tree to another volume as it is: folders, regular files and
// symbolic links (as links), each with its permission bits, times and extended attributes,
// every file hashed while it is copied so that the copy can be read back and compared with
// what was copied. Nothing is followed through a link, in the source or in the copy. The
// metadata step is one file per platform (copy_tree_linux.cpp, copy_tree_macos.cpp).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltaris::platform {

// One regular file of a copied tree: its "/"-separated path below the tree, its length and
// the SHA-256 of the bytes that were read from the source.
struct CopiedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

struct TreeCopyHooks {
    std::function<void(std::uint64_t)> copied;  // bytes just written
    std::function<bool()> cancelled;            // asked between blocks
    std::function<void()> after_first_file;     // once, after the first file is complete
};

struct TreeCopyError {
    bool cancelled = false;
    int err = 0;          // the errno of the failed step (0 when cancelled)
    std::string message;  // the OS description
};

// Copies the folder `from` to `to`, which must not exist yet (its parent must). The last
// component of `from` must be a real folder, not a link. Sockets, pipes and devices are left
// out. Folders get their modes and times once their entries are in place, so a read-only
// folder is copied whole and stays read-only.
std::expected<std::vector<CopiedFile>, TreeCopyError> copy_tree(const std::filesystem::path& from,
                                                                const std::filesystem::path& to,
                                                                const TreeCopyHooks& hooks = {});

// Copies the one regular file `from` (not a link) to `to`, which must not exist yet, as
// copy_tree copies each file; the CopiedFile's path is `to`'s name.
std::expected<CopiedFile, TreeCopyError> copy_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                                   const TreeCopyHooks& hooks = {});

// Reads every file of `files` back below `to` (never through a link) and compares its length
// and SHA-256 with what was copied. Gives the path of the first file that differs or cannot
// be read, or nothing when all match.
std::optional<std::string> first_difference(const std::filesystem::path& to, const std::vector<CopiedFile>& files);

// What the tree at `root` takes: the bytes of its regular files, and the room they and every
// other entry take on a volume with blocks of `block` bytes. Links are not followed; a
// missing or linked `root` takes nothing.
struct TreeUsage {
    std::uint64_t bytes = 0;
    std::uint64_t footprint = 0;
};
TreeUsage tree_usage(const std::filesystem::path& root, std::uint64_t block);

// The platform's part: puts the extended attributes (and what else of the source's
// metadata the platform keeps beside the data) of the open `in` on the open `out`; `st` is
// `in`'s status. Modes and times are set by the caller afterwards. 0 or an errno.
int copy_extra_metadata(int in, int out, const struct stat& st);
// The access and modification times of `st`, in the order futimens takes them.
void stat_times(const struct stat& st, struct timespec times[2]);
// Asks that what is read from the open file `fd` from now on comes from the volume, not
// from what the system still holds in memory of it (where the platform can ask that).
void read_past_cache(int fd);

}  // namespace veltaris::platform
