/*
 * Looks up a request path in the embedded table by exact match and inflates that entry into a new
 * string on each call.
 */
#include "page/page.h"

#include "page/page_data.h"

#include <zlib.h>

namespace veltaris::page {

std::optional<File> find(std::string_view path) {
    // Only the path names a file: a query or fragment changes nothing.
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) path = path.substr(0, cut);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Tested after the trimming, so "/?x=1" also gives the index.
    if (path.empty()) path = "index.html";
    for (std::size_t i = 0; i < detail::kEntryCount; ++i) {
        const detail::Entry& e = detail::kEntries[i];
        if (path != e.path) continue;
        File file{e.mime, std::string(e.original_size, '\0')};
        if (e.original_size == 0) return file;
        // Holds the buffer's capacity going in and the inflated length coming out, which must
        // equal the recorded size.
        uLongf size = e.original_size;
        if (uncompress(reinterpret_cast<Bytef*>(file.body.data()), &size, e.data, e.size) != Z_OK ||
            size != e.original_size)
            return std::nullopt;
        return file;
    }
    return std::nullopt;
}

}  // namespace veltaris::page
