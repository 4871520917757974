// The strict JSON reader under arbitrary bytes: it never crashes, accepts only what a
// full JSON parser accepts over every byte of the input (one value, white space around
// it), and what it builds writes out as JSON that reads back the same.
#include "fuzz_support.h"
#include "platform/json_strict.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace veltaris;
    auto input = fuzz::text(data, size);
    std::string error;
    auto value = json::parse_strict(input, &error);
    if (!value) {
        FUZZ_CHECK(!error.empty(), "a refusal without a description");
        return 0;
    }
    // Every byte counts: JSON text holds no raw NUL byte (the library's own lexer takes one
    // for the end of the input, so it cannot judge this part).
    if (!fuzz::known_fault("json-nul"))
        FUZZ_CHECK(input.find('\0') == std::string_view::npos, "accepted text with a NUL byte");
    FUZZ_CHECK(nlohmann::json::accept(input.begin(), input.end()), "accepted text that is not one JSON value");

    (void)json::describe(*value);
    if (value->is_object()) {
        for (const auto& [key, member] : value->items()) {
            (void)json::repeated(*value, key);
            (void)json::describe(member);
        }
    }
    json::Json plain = *value;
    json::strip_marks(plain);
    std::string once = plain.dump();
    auto again = json::parse_strict(once, &error);
    FUZZ_CHECK(again.has_value(), "its own output does not read back: " + error);
    json::strip_marks(*again);
    FUZZ_CHECK(again->dump() == once, "output changed on a second round: " + once);
    return 0;
}
