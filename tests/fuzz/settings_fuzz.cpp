// The settings file reader: any text either reads as a record or as nothing (never a
// crash), and a record read, written and read again is the same record without the
// older launchers' single-account members, which are never written.
#include "fuzz_support.h"
#include "settings/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltaris;
    auto config = parse_config(fuzz::text(data, size));
    if (!config) return 0;
    std::string written = serialize_config(*config);
    auto again = parse_config(written);
    FUZZ_CHECK(again.has_value(), "the written record does not read back:\n" + written);
    Config expected = *config;
    expected.legacy_email.reset();
    expected.legacy_refresh_token.reset();
    expected.legacy_access_token.reset();
    expected.legacy_expires_at.reset();
    FUZZ_CHECK(*again == expected, "the record changed on the way through the file:\n" + written);
    FUZZ_CHECK(serialize_config(*again) == written, "a second write differs:\n" + written);
    return 0;
}
