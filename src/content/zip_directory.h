// The central directory of a zip package, read as hostile input, and the plan of an update
// by changed entries: which byte ranges of the new package can be copied from the kept
// package of the installed release and which must be fetched.
//
// The new package's end records and central directory arrive through Range requests: the
// caller fetches the last `kZipTailBytes` bytes (fewer when the file is smaller), finds the
// directory with `locate_central_directory`, fetches it (or slices it out of the tail when
// it lies there) and reads it with `read_central_directory`. A kept package on disk is read
// with `read_zip_directory_fd`.
//
// The plan is only an optimisation: the package's SHA-256 from the manifest is still
// checked over the assembled file, and any refusal here means the full download.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris {

// One entry of the central directory. Its extent is [local_offset, extent_end): the local
// header, the data and any data descriptor, up to the next entry's local header (or the
// central directory for the last one).
struct ZipEntry {
    std::string name;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    // The local header repeats these; an entry whose bytes are the same but whose time
    // changed has another local header.
    std::uint16_t version_needed = 0;
    std::uint16_t mod_time = 0;
    std::uint16_t mod_date = 0;
    std::uint64_t local_offset = 0;
    std::uint64_t extent_end = 0;
    // Who made the entry (the high byte names the system: 3 is Unix, 19 macOS) and its
    // external attributes (for those, the file's mode in the high 16 bits).
    std::uint16_t version_made_by = 0;
    std::uint32_t external_attributes = 0;

    bool operator==(const ZipEntry&) const = default;
};

// Where the central directory lies, as the end records say.
struct ZipDirectoryLocation {
    std::uint64_t cd_offset = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t entry_count = 0;
    // Where the end records start (the zip64 end record when there is one, else the end of
    // central directory record): the central directory ends exactly there.
    std::uint64_t end_records_offset = 0;
    bool zip64 = false;
};

struct ZipDirectory {
    std::uint64_t file_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t cd_size = 0;
    std::vector<ZipEntry> entries;  // sorted by local_offset, extents back to back up to cd_offset
};

// Bounds on what a directory may claim before anything is allocated for it.
inline constexpr std::uint64_t kZipMaxEntries = 1'000'000;
inline constexpr std::uint64_t kZipMaxDirectoryBytes = std::uint64_t{256} << 20;

// How many bytes of the file's end to ask for first: the end of central directory record
// with the longest comment, the zip64 locator and the zip64 end record.
inline constexpr std::uint64_t kZipTailBytes = 22 + 65535 + 20 + 56;

// Where the tail to fetch first starts in a file of `file_size` bytes.
constexpr std::uint64_t zip_tail_offset(std::uint64_t file_size) {
    return file_size > kZipTailBytes ? file_size - kZipTailBytes : 0;
}

// From the last bytes of the file (tail = file[file_size - tail.size(), file_size)): where
// the central directory is. Failures are short sentences for the log.
std::expected<ZipDirectoryLocation, std::string> locate_central_directory(std::string_view tail,
                                                                          std::uint64_t file_size);

// Reads the central directory (exactly `where.cd_size` bytes from `where.cd_offset`).
std::expected<ZipDirectory, std::string> read_central_directory(std::string_view cd, const ZipDirectoryLocation& where,
                                                                std::uint64_t file_size);

// Both steps for a file on disk (the kept package), read through `fd` with pread.
std::expected<ZipDirectory, std::string> read_zip_directory_fd(int fd);

// One run of bytes of the new package, in order: copied from the kept package
// (`source_offset` is where it starts there), fetched from the server, or taken from the
// tail already in hand (bytes from the plan's `tail_offset` on, at the same offsets).
struct PlanStep {
    enum class Source { kept, fetch, tail };
    Source source = Source::fetch;
    std::uint64_t offset = 0;  // in the new package
    std::uint64_t length = 0;
    std::uint64_t source_offset = 0;  // in the kept package, for `kept`

    bool operator==(const PlanStep&) const = default;
};

struct DeltaPlan {
    // Cover [0, next.file_size) exactly, in order, none empty, neighbours of one source joined.
    std::vector<PlanStep> steps;
    std::uint64_t fetch_bytes = 0;
    std::uint64_t copy_bytes = 0;
    std::uint64_t tail_bytes = 0;
};

// Entries of `next` whose name, CRC-32, sizes, method, flags, version needed and time equal
// an entry of `kept`, and whose extents have the same length, are copied; everything else
// before `tail_offset` is fetched; from `tail_offset` on it is the tail.
DeltaPlan plan_delta(const ZipDirectory& kept, const ZipDirectory& next, std::uint64_t tail_offset);

}  // namespace veltaris
