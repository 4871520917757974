// Launcher versions from the update feed: parsing never crashes, and precedence is a
// total order (reflexive, antisymmetric, transitive over three versions read from one
// input split at line breaks).
#include "fuzz_support.h"
#include "updater/semver.h"

#include <compare>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltaris::updater;
    auto input = veltaris::fuzz::text(data, size);
    std::vector<SemVer> versions;
    std::size_t start = 0;
    for (int i = 0; i < 3 && start <= input.size(); ++i) {
        auto end = input.find('\n', start);
        auto part = input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto parsed = parse_semver(part);
        if (parsed) {
            FUZZ_CHECK(!parsed->major.empty() && !parsed->minor.empty() && !parsed->patch.empty(), std::string(part));
            // Written out in the usual form, it reads back as the same version.
            std::string shown = parsed->major + "." + parsed->minor + "." + parsed->patch;
            for (std::size_t k = 0; k < parsed->pre_release.size(); ++k) shown += (k ? "." : "-") + parsed->pre_release[k];
            if (!parsed->build.empty()) shown += "+" + parsed->build;
            auto again = parse_semver(shown);
            FUZZ_CHECK(again && compare(*again, *parsed) == 0 && again->build == parsed->build, shown);
            versions.push_back(*parsed);
        } else {
            FUZZ_CHECK(!parsed.error().empty(), std::string(part));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    for (const auto& a : versions) {
        FUZZ_CHECK(compare(a, a) == std::strong_ordering::equal, "a version is not equal to itself");
        for (const auto& b : versions) {
            auto ab = compare(a, b);
            auto ba = compare(b, a);
            FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "precedence is not antisymmetric");
            for (const auto& c : versions)
                if (ab <= 0 && compare(b, c) <= 0) FUZZ_CHECK(compare(a, c) <= 0, "precedence is not transitive");
        }
    }
    return 0;
}
