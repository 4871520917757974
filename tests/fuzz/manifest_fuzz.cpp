// The release manifest and its content list: decoding never crashes and fails with a
// sentence; a decoded manifest goes to the page as JSON, and the name rules that guard
// the install folder hold for every content name it lists. The same bytes as the body of
// the server's 404 mean "no release" exactly when they are a JSON object whose "error" is
// "release_unavailable", and as a 200 body the manifest the decoder reads.
#include "content/manifest.h"
#include "fuzz_support.h"
#include "platform/http.h"

namespace {

// What a content file may be called: one plain component of a path.
bool plain_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

void check_replies(std::string_view body) {
    using namespace veltaris;
    const std::string unreachable = "Could not reach the update server.";
    auto decoded = http::decode_json(body);
    auto parsed = parse_manifest(body);
    for (SimulatorId simulator : {SimulatorId::next, SimulatorId::classic}) {
        auto missing = read_manifest_reply(404, body, simulator);
        if (!decoded) {
            FUZZ_CHECK(!missing && missing.error() == decoded.error(), "a 404 body that is no JSON");
        } else {
            auto it = decoded->is_object() ? decoded->find("error") : decoded->end();
            const bool unavailable = decoded->is_object() && it != decoded->end() && it->is_string() &&
                                     it->get_ref<const std::string&>() == "release_unavailable";
            if (unavailable) FUZZ_CHECK(missing && !*missing, "a 404 saying release_unavailable is not \"no release\"");
            else FUZZ_CHECK(!missing && missing.error() == unreachable, "a 404 of other content");
        }
        auto failed = read_manifest_reply(503, body, simulator);
        FUZZ_CHECK(!failed && failed.error() == unreachable, "a 503 is not the unreachable sentence");

        auto found = read_manifest_reply(200, body, simulator);
        if (!parsed) {
            FUZZ_CHECK(!found && found.error() == parsed.error(), "a 200 body that does not decode");
        } else if (simulator == SimulatorId::next && parsed->simulator != SimulatorId::next) {
            FUZZ_CHECK(!found && found.error().starts_with("The update server has not enabled Veltaris Next yet."),
                       "a manifest of another simulator was taken for next");
        } else {
            FUZZ_CHECK(found && *found && **found == *parsed, "a 200 manifest is not the decoded one");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltaris;
    auto input = fuzz::text(data, size);
    check_replies(input);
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
