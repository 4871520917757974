// Game packages (zip) unpacked into a staging folder inside a tree of sentinel files:
// whatever the bytes, nothing outside the staging folder changes, and a package that
// unpacks leaves only links that stay inside and no set-id bits.
#include "archive_harness.h"
#include "platform/archive.h"

#include <memory>

namespace {
std::unique_ptr<veltaris::fuzz::ArchiveHarness> harness;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness = std::make_unique<veltaris::fuzz::ArchiveHarness>("zip");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    harness->run(veltaris::fuzz::text(data, size), [](const auto& archive, const auto& staging) -> std::string {
        auto unpacked = veltaris::platform::unpack_archive(archive, staging, veltaris::platform::ArchiveFormat::zip, {});
        if (unpacked) return {};
        FUZZ_CHECK(!unpacked.error().message.empty(), "a failure without a sentence");
        return unpacked.error().message;
    });
    return 0;
}
