#include "launch/launch_options.h"

#include <optional>

namespace veltaris {

namespace {

// A NUL, or a character that ends a line anywhere it stands: LF, CR, vertical tab, form feed,
// and in UTF-8 NEL (U+0085) and the line and paragraph separators (U+2028, U+2029).
bool breaks_the_line(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\0' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return true;
        if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return true;
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            return true;
    }
    return false;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> split_launch_options(std::string_view text) {
    if (text.size() > kMaxLaunchOptions) return std::unexpected(std::string("The launch options are too long."));
    // Looked for in the whole text before any splitting, so that no quote or backslash can
    // carry one into a word.
    if (breaks_the_line(text)) return std::unexpected(std::string(kNotOneLine));
    std::vector<std::string> words;
    std::optional<std::string> word;  // set once a word has begun, even an empty one ('')
    enum class Quote { none, single, dbl } quote = Quote::none;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (quote) {
            case Quote::single:
                if (c == '\'') quote = Quote::none;
                else word->push_back(c);
                break;
            case Quote::dbl:
                if (c == '"') {
                    quote = Quote::none;
                } else if (c == '\\' && i + 1 < text.size() &&
                           (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`')) {
                    word->push_back(text[++i]);
                } else {
                    word->push_back(c);
                }
                break;
            case Quote::none:
                if (c == ' ' || c == '\t') {
                    if (word) words.push_back(std::move(*word));
                    word.reset();
                } else if (c == '\'') {
                    if (!word) word.emplace();
                    quote = Quote::single;
                } else if (c == '"') {
                    if (!word) word.emplace();
                    quote = Quote::dbl;
                } else if (c == '\\') {
                    if (i + 1 >= text.size()) return std::unexpected(std::string(kUnclosedQuote));
                    if (!word) word.emplace();
                    word->push_back(text[++i]);
                } else {
                    if (!word) word.emplace();
                    word->push_back(c);
                }
                break;
        }
    }
    if (quote != Quote::none) return std::unexpected(std::string(kUnclosedQuote));
    if (word) words.push_back(std::move(*word));
    return words;
}

}  // namespace veltaris
