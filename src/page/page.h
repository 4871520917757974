// The built page, compiled into the executable and stored compressed. Served from memory
// under its paths ("index.html", "assets/...").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltaris::page {

struct File {
    std::string mime;
    std::string body;  // decompressed
};

// `path` with or without a leading "/"; "" and "/" mean "index.html".
std::optional<File> find(std::string_view path);

}  // namespace veltaris::page
