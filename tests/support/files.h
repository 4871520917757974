// Small file helpers for tests: a temporary folder, whole files in and out, and
// permission bits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace veltaris::testing {

// A fresh folder under the system's temporary folder (its canonical path, so it compares
// equal to what the code under test resolves), removed with everything in it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A small real disk: a tmpfs of `bytes` mounted on `at` (created first), unmounted when the
// object goes. Mounting needs privileges; where the test may not mount, mounted() is false
// and the test skips. Linux only.
class SmallDisk {
public:
    SmallDisk(const std::filesystem::path& at, std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return at_; }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
};

// Every regular file and symlink below `folder` (relative name) with its bytes or its
// target, for comparing a tree before and after.
std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder);

// The file's bytes ("" when it cannot be read).
std::string read_text(const std::filesystem::path& p);
// Writes `text` as the whole file (its folders created first), then sets `mode`.
void write_text(const std::filesystem::path& p, std::string_view text, unsigned mode = 0644);
// The permission bits (07777) of `p` itself, not of a link's target; 0 when it is missing.
unsigned mode_of(const std::filesystem::path& p);

}  // namespace veltaris::testing
