// Builds real zip archives (with libarchive) for tests and benchmarks: files with
// contents and permission bits, folders, symlinks, and hostile entries (absolute paths,
// "..", entries that write through a symlink) written exactly as given.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace veltaris::testing {

class ZipBuilder {
public:
    // Entry names are stored exactly as given, hostile ones included.
    ZipBuilder& file(std::string name, std::string contents, unsigned mode = 0644);
    // A file of `size` pseudo-random bytes derived from `seed`, generated while writing.
    ZipBuilder& generated_file(std::string name, std::uint64_t size, std::uint64_t seed, unsigned mode = 0644);
    ZipBuilder& directory(std::string name, unsigned mode = 0755);
    ZipBuilder& symlink(std::string name, std::string target);
    // Store entries without compression (default: deflate).
    ZipBuilder& store(bool on = true);
    // Deflate level 1 (fastest) to 9 (smallest); 0 keeps the library's default.
    ZipBuilder& level(int level);

    std::expected<void, std::string> write(const std::filesystem::path& out) const;
    std::expected<std::string, std::string> bytes() const;

    // The entries as recorded, in order.
    enum class Kind { file, generated, directory, symlink };
    struct Entry {
        Kind kind;
        std::string name;
        std::string data;  // contents, or the symlink target
        std::uint64_t size = 0;
        std::uint64_t seed = 0;
        unsigned mode = 0;
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    bool store_ = false;
    int level_ = 0;
};

// A package as the update server ships it: "VeltarisNext.app/Contents/MacOS/<executable>"
// (mode 0755) plus a resource file.
ZipBuilder game_package(const std::string& executable = "VeltarisNext", const std::string& marker = "build-1");

// A zip written field by field, for layouts libarchive does not write: zip64 records on a
// small file, bytes before the first entry, a comment, and a known place for every record
// so that a test can damage one field of a sound package. Entries are stored (method 0)
// unless `method` says otherwise; `data` is written as the entry's compressed bytes.
struct RawZipEntry {
    std::string name;
    std::string data;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t mod_time = 0x6000;
    std::uint16_t mod_date = 0x5821;
    std::uint32_t crc32 = 0;  // 0: the CRC-32 of `data`
};
struct RawZipOptions {
    bool zip64 = false;   // zip64 extra fields on every entry, the zip64 end record and its locator
    std::string prefix;   // bytes before the first entry
    std::string comment;  // the archive comment
};
struct RawZip {
    std::string bytes;
    std::vector<std::uint64_t> local_offsets;    // of each entry's local header, in order
    std::vector<std::uint64_t> central_offsets;  // of each entry's central directory record
    std::uint64_t cd_offset = 0, cd_size = 0;
    std::uint64_t zip64_end_offset = 0, locator_offset = 0;  // with zip64
    std::uint64_t end_offset = 0;                            // of the end of central directory record
};
RawZip raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options = {});

// Overwrites a little-endian field of `bytes` at `offset` (`width` 2, 4 or 8 bytes).
void put_le(std::string& bytes, std::uint64_t offset, std::uint64_t value, int width);

// The same pseudo-random bytes generated_file writes.
std::string generated_bytes(std::uint64_t size, std::uint64_t seed);

}  // namespace veltaris::testing
