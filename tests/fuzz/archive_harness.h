// The frame both archive targets unpack into: the staging folder sits in a folder tree
// of sentinel files, folders and links (one and two levels up, with the names hostile
// links tend to use), and after every unpack the tree outside the staging folder must be
// exactly as it was. A successful unpack must also leave only links that resolve inside
// the staging folder and no set-id bits.
#pragma once

#include "fuzz_support.h"

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

namespace veltaris::fuzz {

class ArchiveHarness {
public:
    explicit ArchiveHarness(std::string_view tag);

    // Writes the archive next to (not inside) the sentinel tree, runs `unpack(archive,
    // staging)` and checks the properties; `unpack` gives an empty string on success or
    // the failure sentence.
    void run(std::string_view bytes,
             const std::function<std::string(const std::filesystem::path&, const std::filesystem::path&)>& unpack);

private:
    void check_staging_after_success();
    void empty_staging();

    ScratchDir scratch_;
    std::filesystem::path archive_;
    std::filesystem::path root_;
    std::filesystem::path staging_;
    TreeState baseline_;
};

}  // namespace veltaris::fuzz
