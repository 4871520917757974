// Semantic versions (semver.org 2.0) as the launcher update feed names them, and their
// precedence: the updater only takes an offer that is newer than the running launcher.
#pragma once

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris::updater {

struct SemVer {
    // Numeric parts are kept as digit strings without leading zeros, so any length compares.
    std::string major, minor, patch;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
    std::string build;                     // after "+"; never affects precedence
};

// Parses "1.2.3", "1.2.3-rc.1+build.5"; a leading "v" or "V" is tolerated. The failure is a
// short description of what is wrong with the text.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence order: build metadata is ignored, a pre-release sorts before its release,
// numeric identifiers compare as numbers and before alphanumeric ones, and a longer list of
// identifiers wins when all earlier ones are equal.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace veltaris::updater
