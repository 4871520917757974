// The one extraction policy for everything the launcher unpacks (the game's zip package
// and the launcher's own tar.gz updates), written with libarchive:
// - judged as a whole from the entry headers before anything is written, then again on
//   disk as entries are written;
// - refused: absolute names, "..", hard links, device files, pipes and sockets, symlinks
//   that are absolute or lead outside the staging folder (through chains of links),
//   entries written through a symlink or below a file, two entries whose names a volume
//   that folds letter case and Unicode normalization takes for one, more than
//   `max_entries` entries or more than `max_total_bytes` unpacked bytes;
// - names are read as UTF-8 whatever the process's locale;
// - entries are written through folder descriptors opened without following links, and
//   the process's file-creation mask is never changed;
// - permission bits are kept without set-id and sticky bits, masked by the umask and
//   never group- or other-writable; owners are not restored;
// - a zip's per-entry CRC-32 is not checked: the zip is only ever the game package, which
//   is unpacked after its SHA-256 was verified as a whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris::platform {

enum class ArchiveFormat { zip, tar_gz };

// A regular file as it was unpacked: its path below the staging folder ("/"-separated),
// its length and its SHA-256 (64 lowercase hexadecimal characters).
struct UnpackedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

struct UnpackLimits {
    std::uint64_t max_total_bytes = std::uint64_t{8} << 30;
    std::uint64_t max_entries = 200'000;
    // Asked before every entry and every block written; true stops the unpacking (failure
    // `cancelled`). Empty: never.
    std::function<bool()> cancelled;
    // When set, receives every regular file that ends up in the staging folder, hashed while
    // its bytes are written (a later entry of the same name replaces an earlier one).
    std::vector<UnpackedFile>* listing = nullptr;
    // The zip format only: at most this many threads write the files (0: as many as pay on
    // this machine). Archives whose entries could end differently when written in another
    // order (a symlink or a file that another entry lies below, two entries of one name),
    // and small ones, are always written by one.
    unsigned max_threads = 0;
    // When set, receives how many threads wrote the files.
    unsigned* threads_used = nullptr;
};

enum class UnpackFailure {
    could_not_start,  // a system tool could not be started (macOS); message holds the OS description
    failed,           // the archive could not be unpacked (bad archive, hostile entry, cap)
    cancelled,        // UnpackLimits::cancelled said so
    write_failed,     // the unpacked files could not be written (a full disk, an I/O error):
                      // the archive itself may be fine
    names_collide,    // two entries whose names a folding volume takes for one (names.h);
                      // message is a sentence for the pilot that names both
};
struct UnpackError {
    UnpackFailure kind;
    std::string message;
    int os_errno = 0;  // with write_failed: the error number, when the system gave one
};

// Unpacks `package` into `staging`, which must exist and be empty. On failure the
// staging folder holds whatever was written so far (all of it inside the folder).
std::expected<void, UnpackError> unpack_archive(const std::filesystem::path& package,
                                                const std::filesystem::path& staging, ArchiveFormat format,
                                                const UnpackLimits& limits);

// Reads every entry header of `package` and applies the policy's rules on names, types,
// counts, sizes, links and collisions to the tree they make, without writing anything;
// for unpacking with a system tool. The same judgement opens every unpack_archive.
std::expected<void, UnpackError> check_archive(const std::filesystem::path& package, ArchiveFormat format,
                                               const UnpackLimits& limits);

// The total of the uncompressed sizes that the entry headers of `package` state (entries
// that state none count 0), read without writing anything.
std::expected<std::uint64_t, UnpackError> unpacked_size(const std::filesystem::path& package, ArchiveFormat format);

// The room the unpacked tree takes on a volume of `block_size`-byte blocks, read from the
// entry headers: every file rounded up to whole blocks, plus a block for every folder
// (named or implied by a path) and every symlink. Thousands of small files take far more
// room than their bytes.
std::expected<std::uint64_t, UnpackError> unpacked_footprint(const std::filesystem::path& package,
                                                             ArchiveFormat format, std::uint64_t block_size);

// Where an entry named `name` unpacks to below the staging folder ("/"-separated, "." and
// empty components dropped), or nothing when unpacking refuses the name (empty, absolute,
// or with a ".." component). The one name rule for every reader of archive entries.
std::optional<std::string> archive_entry_path(std::string_view name);

// Every regular file below `root` (symlinks are not followed), read back and hashed, in
// path order; for trees a system tool unpacked. Gives the OS description of a failed read.
std::expected<std::vector<UnpackedFile>, std::string> list_unpacked_files(const std::filesystem::path& root);

// After a system tool unpacked into `staging`: applies the policy's permission rule to
// every entry and refuses symlinks that lead outside the folder.
std::expected<void, UnpackError> settle_unpacked_tree(const std::filesystem::path& staging);

}  // namespace veltaris::platform
