#include "content/size_text.h"

#include <cmath>

namespace veltaris {

std::string size_text(std::uint64_t bytes) {
    if (bytes == 0) return "0 MB";
    // The same double arithmetic as the page, so that the two round alike at every edge.
    // The rounded value is written from whole numbers (tenths of a GB, whole MB): exact,
    // never the locale's separator, and within what every C++ library offers.
    const double n = static_cast<double>(bytes);
    const double g = n / 1073741824.0;
    if (g >= 1) {
        const auto tenths = static_cast<std::uint64_t>(std::floor(g * 10 + 0.5));
        return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " GB";
    }
    return std::to_string(static_cast<std::uint64_t>(std::floor(n / 1048576.0 + 0.5))) + " MB";
}

}  // namespace veltaris
