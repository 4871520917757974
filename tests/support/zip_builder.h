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

// The same pseudo-random bytes generated_file writes.
std::string generated_bytes(std::uint64_t size, std::uint64_t seed);

}  // namespace veltaris::testing
