/*
 * Checks version parsing and ordering through two tables: pairs with their expected order, and
 * texts that must not parse. The pairs go through order(), which parses both sides and reduces the
 * comparison to -1, 0 or 1.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace veltaris::updater {
namespace {

int order(const char* a, const char* b) {
    auto x = parse_semver(a);
    auto y = parse_semver(b);
    EXPECT_TRUE(x.has_value()) << a;
    EXPECT_TRUE(y.has_value()) << b;
    // 99 matches no expected value in the table, so a version that fails to parse also fails its
    // row instead of passing as equal.
    if (!x || !y) return 99;
    auto c = compare(*x, *y);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, PrecedenceFollowsTheSemanticVersioningRules) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // "beta.2" before "beta.11" shows numeric identifiers compared as numbers, since as text "11"
    // would come first. The last row uses 2^64, which would wrap to 0 in a 64-bit integer and
    // reverse the result.
    const Case cases[] = {
        {"1.2.0", "1.1.0", 1},
        {"1.1.0", "1.1.0", 0},
        {"1.0.9", "1.1.0", -1},
        {"1.10.0", "1.9.0", 1},      // numbers, not text
        {"2.0.0", "1.99.99", 1},
        {"1.1.1", "1.1.0", 1},
        {"v1.2.0", "1.2.0", 0},      // leading v tolerated
        {"V1.2.0", "1.1.0", 1},
        {"1.1.0-rc.1", "1.1.0", -1}, // a pre-release precedes its release
        {"1.1.1-beta", "1.1.0", 1},
        // The chain from the semver.org example, pairwise.
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta", "1.0.0-beta.2", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},
        {"1.0.0-1", "1.0.0-a", -1},  // numeric identifiers before alphanumeric ones
        {"1.0.0+build.1", "1.0.0+build.2", 0},
        {"1.0.0-rc.1+x", "1.0.0-rc.1", 0},
        {"18446744073709551616.0.0", "18446744073709551615.0.0", 1},  // beyond 64 bits
    };
    for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SemVer, MalformedVersionsAreRefused) {
    for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
                             "1.2.3+", "1.2.x", "vv1.2.3", " 1.2.3", "1.2.3-a_b", "-1.2.3"}) {
        auto v = parse_semver(text);
        EXPECT_FALSE(v.has_value()) << '"' << text << '"';
        // The error is read only when parsing failed, and it must say something.
        if (!v) {
            EXPECT_FALSE(v.error().empty());
        }
    }
}

}  // namespace
}  // namespace veltaris::updater
