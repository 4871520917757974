#include "content/size_text.h"

#include <charconv>
#include <cmath>

namespace veltaris {

namespace {

// Fixed notation with `digits` decimals; never the locale's separator.
std::string fixed(double value, int digits) {
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, digits);
    return ec == std::errc() ? std::string(text, end) : std::string("0");
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    if (bytes == 0) return "0 MB";
    // The same double arithmetic as the page, so that the two round alike at every edge.
    const double n = static_cast<double>(bytes);
    const double g = n / 1073741824.0;
    if (g >= 1) return fixed(std::floor(g * 10 + 0.5) / 10, 1) + " GB";
    return fixed(std::floor(n / 1048576.0 + 0.5), 0) + " MB";
}

}  // namespace veltaris
