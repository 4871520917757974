// The release manifest and its content list: decoding never crashes and fails with a
// sentence; a decoded manifest goes to the page as JSON, and the name rules that guard
// the install folder hold for every content name it lists.
#include "content/manifest.h"
#include "fuzz_support.h"

namespace {

// What a content file may be called: one plain component of a path.
bool plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltaris;
    auto input = fuzz::text(data, size);
    // The bytes also stand for a single content name, as the name rules see them.
    FUZZ_CHECK(valid_content_name(input) == plain_component(input), std::string(input));
    if (is_managed_patch_name(input)) FUZZ_CHECK(input.size() >= 6, std::string(input));

    auto manifest = parse_manifest(input);
    if (!manifest) {
        FUZZ_CHECK(!manifest.error().empty(), "a refusal without a sentence");
        return 0;
    }
    Json page = manifest_json(*manifest);
    (void)page.dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)check_next_release(*manifest);
    for (const auto& file : manifest->content) {
        (void)is_managed_patch_name(file.name);
        (void)digest_matches(file.sha256, file.sha256);
        FUZZ_CHECK(!valid_content_name(file.name) || plain_component(file.name), file.name);
    }
    return 0;
}
