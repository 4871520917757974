// The pilot's own arguments for the game ("launch options"), typed as one line and split
// into words the way a POSIX shell splits them: blanks separate words, single quotes keep
// everything up to the next single quote, double quotes keep everything but let a
// backslash escape ", \, $ and `, and a backslash outside quotes keeps the next character.
// Nothing is expanded and no shell ever runs: the words go to the game as they are.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris {

inline constexpr const char* kUnclosedQuote = "The launch options have an unclosed quote.";
inline constexpr const char* kNotOneLine = "The launch options must be one line of text.";
inline constexpr std::size_t kMaxLaunchOptions = 4096;

// The words of `text`, or a sentence when a quote is left open, the text ends in a lone
// backslash, holds a NUL or a line break anywhere (quoted, unquoted or after a backslash),
// or is longer than kMaxLaunchOptions bytes.
std::expected<std::vector<std::string>, std::string> split_launch_options(std::string_view text);

}  // namespace veltaris
