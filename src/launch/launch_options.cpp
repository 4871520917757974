/*
 * A single pass over the bytes builds the words: `quote` selects the rules for the current byte
 * and `word` collects the word in progress. A blank outside quotes ends a word, as does the end of
 * the text. An error discards the words gathered so far, so the caller gets either the full list
 * or a message.
 */
#include "launch/launch_options.h"

#include <optional>

namespace veltaris {

std::expected<std::vector<std::string>, std::string> split_launch_options(std::string_view text) {
    if (text.size() > kMaxLaunchOptions) return std::unexpected(std::string("The launch options are too long."));
    std::vector<std::string> words;
    std::optional<std::string> word;  // set once a word has begun, even an empty one ('')
    enum class Quote { none, single, dbl } quote = Quote::none;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0' || c == '\n' || c == '\r')
            return std::unexpected(std::string("The launch options must be one line of text."));
        switch (quote) {
            case Quote::single:
                // Opening a quote has already set `word`, so it can be dereferenced in both quoted
                // states.
                if (c == '\'') quote = Quote::none;
                else word->push_back(c);
                break;
            case Quote::dbl:
                if (c == '"') {
                    quote = Quote::none;
                } else if (c == '\\' && i + 1 < text.size() &&
                           (text[i + 1] == '"' || text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '`')) {
                    // Steps over the backslash, so "a\"b" gives a"b, while in "a\d" the backslash
                    // stays.
                    word->push_back(text[++i]);
                } else {
                    word->push_back(c);
                }
                break;
            case Quote::none:
                if (c == ' ' || c == '\t') {
                    if (word) words.push_back(std::move(*word));
                    // A moved-from optional still holds a value; without the reset, a second blank
                    // would add another word.
                    word.reset();
                } else if (c == '\'') {
                    // A quote may open inside a word: a'b c'd is the one word ab cd.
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
