/*
 * Splits version text into digit strings and identifier lists, and orders two such results.
 * parse_semver cuts from the tail inward: build metadata, then pre-release, then the three core
 * numbers. compare never converts digits to integers and relies on parsing having refused leading
 * zeros.
 */
#include "updater/semver.h"

#include <algorithm>

namespace veltaris::updater {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// Empty pieces are kept: "1..2" gives "1", "" and "2", and empty text gives one empty piece. The
// callers' character checks then refuse them.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// Without leading zeros the longer number is the larger, so "10" beats "9" on length; equal
// lengths compare correctly as text. Nothing can overflow.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);

    SemVer v;
    // The plus is handled before the dash because build metadata may itself contain dashes:
    // "1.0.0+a-b" has no pre-release.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        auto build = s.substr(plus + 1);
        for (auto id : split_dots(build))
            if (!identifier_chars(id)) return std::unexpected("\"" + std::string(text) + "\" has malformed build metadata");
        v.build = std::string(build);
        s = s.substr(0, plus);
    }
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        for (auto id : split_dots(s.substr(dash + 1))) {
            // "0" and "0a" pass, "01" does not: a leading zero is refused only in purely numeric
            // identifiers.
            if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id.front() == '0'))
                return std::unexpected("\"" + std::string(text) + "\" has a malformed pre-release part");
            v.pre_release.emplace_back(id);
        }
        s = s.substr(0, dash);
    }
    auto core = split_dots(s);
    if (core.size() != 3) return std::unexpected("\"" + std::string(text) + "\" is not a version of the form 1.2.3");
    for (auto part : core)
        if (!all_digits(part) || (part.size() > 1 && part.front() == '0'))
            return std::unexpected("\"" + std::string(text) + "\" is not a version of the form 1.2.3");
    v.major = std::string(core[0]);
    v.minor = std::string(core[1]);
    v.patch = std::string(core[2]);
    return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{&a.major, &b.major}, {&a.minor, &b.minor}, {&a.patch, &b.patch}})
        if (auto c = compare_numbers(*x, *y); c != 0) return c;

    // A release outranks any of its pre-releases.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() <=> b.pre_release.empty();

    auto n = std::min(a.pre_release.size(), b.pre_release.size());
    // The first difference decides. For "rc.2" against "rc.10", "rc" ties, then 2 sorts below 10
    // by length, where plain text order would put "10" first.
    for (std::size_t i = 0; i < n; ++i) {
        const auto& x = a.pre_release[i];
        const auto& y = b.pre_release[i];
        bool xn = all_digits(x), yn = all_digits(y);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xn && yn) c = compare_numbers(x, y);
        else if (xn != yn) c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        else c = x.compare(y) <=> 0;
        if (c != 0) return c;
    }
    // All shared identifiers were equal, so "rc" sorts before "rc.1".
    return a.pre_release.size() <=> b.pre_release.size();
}

}  // namespace veltaris::updater
