// Strict JSON reading for records that must reject repeated members: the parser keeps
// the first occurrence of every member and notes each repeated key, so a typed reader can
// refuse a repeated member it knows while still ignoring unknown ones however often they
// occur.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace veltaris::json {

using Json = nlohmann::ordered_json;

// Parses exactly one JSON value (white space around it allowed). On failure gives the
// parser's description in `error` (when given) and nothing.
std::optional<Json> parse_strict(std::string_view text, std::string* error = nullptr);

// True when `key` occurred more than once in the object `obj` as parsed by parse_strict.
bool repeated(const Json& obj, std::string_view key);

// Removes the bookkeeping of parse_strict from a value (recursively), e.g. before
// handing it to code that writes it out again.
void strip_marks(Json& value);

// A description of a JSON value's type for mismatch messages: "a string", "null",
// "integer `5`", ...
std::string describe(const Json& value);

}  // namespace veltaris::json
