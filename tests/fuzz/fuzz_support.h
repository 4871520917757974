// Shared pieces of the fuzz targets: stopping with a message when a property breaks,
// scratch folders, and a snapshot of a folder tree to prove that nothing outside an
// unpacking folder changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace veltaris::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Prints the broken property and aborts, so libFuzzer keeps the input as a crash.
[[noreturn]] void fail(std::string_view what, std::string_view detail = {});

// True when `name` is listed in VELTARIS_FUZZ_KNOWN (scripts/fuzz fills it from
// tests/fuzz/known-faults): a known fault whose mend is still to land, whose check is
// skipped so that fuzzing goes on finding new ones.
bool known_fault(std::string_view name);

#define FUZZ_CHECK(cond, detail) \
    do { \
        if (!(cond)) ::veltaris::fuzz::fail("check failed: " #cond, (detail)); \
    } while (0)

// A fresh folder under the temporary folder (canonical path, no symlink in it), removed
// with everything in it when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(std::string_view tag);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Everything lstat and readlink say about each entry below a folder (links are not
// followed), plus a file's bytes, keyed by the path relative to the folder. Entries at or
// below `skip` (relative) are left out.
struct EntryState {
    unsigned mode = 0;  // type and permission bits
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
    std::string content;  // file bytes or link target
    bool operator==(const EntryState&) const = default;
};
using TreeState = std::map<std::string, EntryState>;
TreeState snapshot(const std::filesystem::path& root, const std::filesystem::path& skip = {});
// The first difference between two snapshots, or empty when they are equal.
std::string difference(const TreeState& before, const TreeState& after);

// Writes bytes to a file, replacing it.
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

}  // namespace veltaris::fuzz
