// The compressed page files as the embedding tool writes them (generated source).
#pragma once

#include <cstddef>

namespace veltaris::page::detail {

struct Entry {
    const char* path;             // without a leading "/", e.g. "assets/index-abc.js"
    const char* mime;
    const unsigned char* data;    // zlib stream
    std::size_t size;
    std::size_t original_size;
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace veltaris::page::detail
