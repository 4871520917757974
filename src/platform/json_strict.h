// JSON reading for bytes the launcher does not control (settings file, replies, the page's
// messages). Every reader here takes exactly one JSON value with white space around it and
// nothing else (a NUL byte included), refuses nesting deeper than kMaxDepth, builds the
// value without recursion, and describes a fault by its place and kind without quoting
// the text it read (a reply may carry a token or a password).
//
// parse_strict keeps the first occurrence of every member and notes each repeated key, so
// a typed reader can refuse a repeated member it knows while still ignoring unknown ones
// however often they occur. parse keeps the last occurrence, as common JSON readers do.
#pragma once

#include "platform/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltaris::json {

using veltaris::Json;

// Deepest nesting of arrays and objects any reader accepts. The launcher's own documents
// need fewer than 8 levels; the bound keeps every later walk over a value (copying it,
// writing it out) shallow.
inline constexpr std::size_t kMaxDepth = 64;

// Parses exactly one JSON value (white space around it allowed). On failure gives a
// description such as "parse error at line 1, column 17: syntax error while parsing value
// - invalid string: missing closing quote" in `error` (when given) and nothing.
std::optional<Json> parse_strict(std::string_view text, std::string* error = nullptr);

// The same rules, for replies and messages that need no repeat bookkeeping: a repeated
// member's last value wins.
std::optional<Json> parse(std::string_view text, std::string* error = nullptr);

// True when `key` occurred more than once in the object `obj` as parsed by parse_strict.
bool repeated(const Json& obj, std::string_view key);

// Removes the bookkeeping of parse_strict from a value (iteratively), e.g. before
// handing it to code that writes it out again.
void strip_marks(Json& value);

// A description of a JSON value's type for mismatch messages: "a string", "null",
// "integer `5`", ... It quotes the text of a string, so it is for values the pilot or
// the page gave; see kind() for outside replies.
std::string describe(const Json& value);

// Like describe(), but never quotes a string's text: for values read from outside
// replies, which may hold secrets.
std::string kind(const Json& value);

}  // namespace veltaris::json
