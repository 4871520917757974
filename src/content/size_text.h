// Byte counts as the home screen writes them ("1.5 GB", "500 MB", "0 MB"), for sentences
// the page shows beside its own size texts. Must give the page's text for every count
// (ui/src/rules.ts, sizeText; both are tested on one table of cases).
#pragma once

#include <cstdint>
#include <string>

namespace veltaris {

// 0 gives "0 MB"; from 1 GiB on, GiB with one decimal (halves up) and "GB"; below it,
// whole MiB (halves up) and "MB". The decimal separator is always a point.
std::string size_text(std::uint64_t bytes);

}  // namespace veltaris
