// A real folding volume on Linux: the test file system veltaris-folding-fs (case- and
// normalization-insensitive, case-preserving, as APFS's default volumes) mounted with FUSE
// on `at`/volume over the folder `at`/backing, unmounted when the object goes. Where FUSE
// cannot be mounted, mounted() is false and why_not() says why, for the test to skip.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace veltaris::testing {

class FoldingVolume {
public:
    explicit FoldingVolume(const std::filesystem::path& at);
    ~FoldingVolume();
    FoldingVolume(const FoldingVolume&) = delete;
    FoldingVolume& operator=(const FoldingVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    // The mounted volume, and the plain folder that holds its files.
    const std::filesystem::path& path() const { return volume_; }
    const std::filesystem::path& backing() const { return backing_; }

private:
    std::filesystem::path volume_, backing_;
    pid_t pid_ = -1;
    bool mounted_ = false;
    std::string why_not_;
};

}  // namespace veltaris::testing
