/*
 * Checks the two JSON readers, parse_strict and parse: which value of a repeated key survives,
 * which texts are refused, and what the error text says. The marking tests read with parse_strict
 * and then query the result with repeated(), object by object. The tests on limits and error texts
 * loop over a table of both readers, so one expected message has to hold for the two of them. A
 * refusal shows as an empty result plus a message written through the error pointer.
 */
#include "platform/json_strict.h"

#include <gtest/gtest.h>

namespace veltaris::json {
namespace {

// The reader keeps the first occurrence of a repeated member and marks the key on the
// object it occurred in, at whatever depth, so a typed reader can tell listed repeats
// from unknown ones.
TEST(ParseStrict, KeepsFirstOccurrenceAndMarksRepeatsWhereTheyOccur) {
    // Repeats sit at four places: "a" three times in the root, "x" in "b", "y" in an object inside
    // an array, and "k" in the first element of "list". Later values differ from the first, so
    // keeping the wrong one shows up.
    auto v = parse_strict(R"({
        "a": 1, "b": {"x": [1, {"y": 1, "y": {"z": 2}}], "x": "second"}, "a": {"nested": 1}, "a": [3],
        "list": [{"k": 1, "k": 2}, {"k": 3}]
    })");
    ASSERT_TRUE(v);
    const Json& root = *v;

    EXPECT_TRUE(repeated(root, "a"));
    // "b" contains repeats but occurs once itself, so a mark must not climb to the enclosing
    // object.
    EXPECT_FALSE(repeated(root, "b"));
    EXPECT_EQ(root.at("a"), Json(1));

    const Json& b = root.at("b");
    EXPECT_TRUE(repeated(b, "x"));
    EXPECT_TRUE(b.at("x").is_array());
    const Json& inner = b.at("x").at(1);
    EXPECT_TRUE(repeated(inner, "y"));
    EXPECT_EQ(inner.at("y"), Json(1));

    EXPECT_TRUE(repeated(root.at("list").at(0), "k"));
    EXPECT_EQ(root.at("list").at(0).at("k"), Json(1));
    EXPECT_FALSE(repeated(root.at("list").at(1), "k"));

    // Keys are kept in document order, the discarded repeats leave nothing behind.
    Json clean = root;
    // strip_marks changes its argument and root is a const reference into v, hence the copy. The
    // marks are part of the value and have to go before its dump is compared.
    strip_marks(clean);
    EXPECT_EQ(clean.dump(), R"({"a":1,"b":{"x":[1,{"y":1}]},"list":[{"k":1},{"k":3}]})");
}

TEST(ParseStrict, DocumentsCannotForgeOrBreakTheMarks) {
    // A member named like an internal marker is an ordinary unknown member.
    auto v = parse_strict(R"({"\u0000repeated": "email", "a": 1, "a": 2, "\u0000repeated": 5})");
    ASSERT_TRUE(v);
    EXPECT_TRUE(repeated(*v, "a"));
    EXPECT_FALSE(repeated(*v, "email"));

    // The same name, now with a list of keys as its value. "email" occurs once here, so it must
    // not count as repeated whatever this member says.
    auto forged = parse_strict(R"({"\u0000repeated": ["email"], "email": "a"})");
    ASSERT_TRUE(forged);
    EXPECT_FALSE(repeated(*forged, "email"));

    // The marker's own name is not valid UTF-8, so no document can hold it.
    EXPECT_FALSE(parse_strict("{\"\xFFrepeated\": [\"email\"], \"email\": \"a\"}"));
}

// The text is a std::string, not a C string, so that a case can hold a NUL byte; such a case
// passes its length explicitly.
struct BadText {
    const char* name;
    std::string text;
};

class ParseStrictRejects : public ::testing::TestWithParam<BadText> {};

// The exact wording is left to the JsonReaders tests; here a refusal only has to come with some
// message.
TEST_P(ParseStrictRejects, WithTheParsersDescription) {
    std::string error;
    EXPECT_FALSE(parse_strict(GetParam().text, &error));
    EXPECT_FALSE(error.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseStrictRejects,
                         ::testing::Values(BadText{"empty", ""}, BadText{"only_space", "  \n"},
                                           BadText{"trailing_value", "{} {}"}, BadText{"trailing_comma", "[1,]"},
                                           BadText{"byte_order_mark", "\xEF\xBB\xBF{}"},
                                           BadText{"invalid_utf8", "\"\xE2\x82\""},
                                           BadText{"comment", "{} // note"},
                                           BadText{"unclosed_deep", std::string(100000, '[')},
                                           BadText{"nul_then_garbage", std::string("{}\0x", 4)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both readers: what they take, and how they describe what they refuse.
using Reader = std::optional<Json> (*)(std::string_view, std::string*);
// Calls through these pointers must pass both arguments, because a function pointer carries no
// default for the error parameter.
const std::pair<const char*, Reader> kReaders[] = {{"parse_strict", &parse_strict}, {"parse", &parse}};

// Gives depth openers followed by as many closers: nested(3) is "[[[]]]", so the opener of level n
// stands at column n.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonReaders, NestingIsBoundedAtSixtyFourLevels) {
    std::string objects;
    // Each round opens one object as the value of the one before; the 64 closing braces then make
    // the deepest text still accepted.
    for (int i = 0; i < 64; ++i) objects += "{\"a\":";
    objects += "1" + std::string(64, '}');
    for (auto [name, read] : kReaders) {
        SCOPED_TRACE(name);
        std::string error;
        EXPECT_TRUE(read(nested(64), &error)) << error;
        EXPECT_TRUE(read(objects, &error)) << error;

        // The message points at the opener that crosses the limit, the 65th character, so the
        // deeper texts below must give the same column.
        EXPECT_FALSE(read(nested(65), &error));
        EXPECT_EQ(error, "parse error at line 1, column 65: the value is nested deeper than 64 levels");
        // Far deeper than any stack: refused at the same place, whether closed or not, and
        // with objects and arrays mixed after a line break.
        EXPECT_FALSE(read(nested(100000), &error));
        EXPECT_EQ(error, "parse error at line 1, column 65: the value is nested deeper than 64 levels");
        EXPECT_FALSE(read(std::string(100000, '['), &error));
        EXPECT_EQ(error, "parse error at line 1, column 65: the value is nested deeper than 64 levels");
        std::string mixed = "{\"k\": \"[[[{\",\n\"v\":";
        for (int i = 0; i < 100000; ++i) mixed += (i % 2) ? "{\"x\":" : "[";
        EXPECT_FALSE(read(mixed, &error));
        EXPECT_EQ(error, "parse error at line 2, column 192: the value is nested deeper than 64 levels");
    }
}

TEST(JsonReaders, OneValueAndWhiteSpaceOnlyNulIncluded) {
    using namespace std::string_literals;
    for (auto [name, read] : kReaders) {
        SCOPED_TRACE(name);
        std::string error;
        // The s suffix keeps the bytes after the NUL in the string. The object takes 15
        // characters, so the NUL is reported at column 16 instead of ending the text quietly.
        EXPECT_FALSE(read("{\"accounts\":[]}\0{\"garbage\""s, &error));
        EXPECT_EQ(error, "parse error at line 1, column 16: syntax error while parsing value - unexpected NUL byte; "
                         "expected end of input");
        EXPECT_FALSE(read("{}\n\0"s, &error));
        EXPECT_EQ(error, "parse error at line 2, column 1: syntax error while parsing value - unexpected NUL byte; "
                         "expected end of input");
        EXPECT_FALSE(read("\0{}"s, &error));
        EXPECT_FALSE(read("[1,\0 2]"s, &error));
        EXPECT_FALSE(read("\"a\0b\""s, &error));
        // An escaped NUL is ordinary text.
        auto v = read(R"(["a\u0000b"])", &error);
        ASSERT_TRUE(v) << error;
        EXPECT_EQ(v->at(0).get<std::string>(), "a\0b"s);
    }
}

// A fault is described by its place and kind, never by the text read: a reply cut inside a
// token, or holding a raw line break, must not hand the token on.
TEST(JsonReaders, FaultDescriptionsNeverQuoteTheText) {
    const std::string secret = "RT-SECRET-abc";
    struct Case {
        std::string text;
        std::string error;
    };
    // The column depends on the fault. An unclosed string is reported one past the end (37
    // characters before the token, 13 in it, so 51), an invalid literal at its first character
    // (7), an unexpected string at its closing quote (24), and an overflowing number at its last
    // digit (8).
    const Case cases[] = {
        {R"({"access_token":"a","refresh_token":")" + secret,
         "parse error at line 1, column 51: syntax error while parsing value - invalid string: missing closing quote"},
        {"{\"access_token\":\"" + secret + "\n\"}",
         "parse error at line 1, column 31: syntax error while parsing value - invalid string: control character "
         "U+000A (LF) must be escaped to \\u000A or \\n"},
        {"{\"t\":\"" + secret + "\xFF\"}", "parse error at line 1, column 20: syntax error while parsing value - "
                                           "invalid string: ill-formed UTF-8 byte"},
        {"{\"t\":\"" + secret + "\\q\"}", "parse error at line 1, column 21: syntax error while parsing value - "
                                          "invalid string: forbidden character after backslash"},
        {"{\"t\": " + secret + "}", "parse error at line 1, column 7: syntax error while parsing value - invalid literal"},
        {"{\"t\":\"x\" \"" + secret + "\"}",
         "parse error at line 1, column 24: syntax error while parsing object - unexpected string literal; expected '}'"},
        {"[1e99999]", "parse error at line 1, column 8: number overflow"},
        {"{\"" + secret + "\":1} x", "parse error at line 1, column 21: syntax error while parsing value - invalid literal; "
         "expected end of input"},
    };
    for (auto [name, read] : kReaders) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + ": " + c.text);
            std::string error;
            EXPECT_FALSE(read(c.text, &error));
            EXPECT_EQ(error, c.error);
            EXPECT_EQ(error.find("SECRET"), std::string::npos);
        }
    }
}

TEST(JsonReaders, PlainReadingKeepsTheLastOfARepeatedMember) {
    // The last value replaces the earlier one whole: nothing of {"x": [1]} is merged into the
    // final "b".
    auto v = parse(R"({"a": 1, "b": {"x": [1]}, "a": {"deep": [2]}, "b": 3})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"a":{"deep":[2]},"b":3})");
}

TEST(JsonReaders, WideDocumentsKeepEveryMemberInOrder) {
    std::string text = "{";
    // Each member is 61 levels deep counting the outer object, within the limit of 64. The text
    // has 300000 opening brackets in all, so a reader that counted brackets without going back
    // down at each closer would refuse it.
    for (int i = 0; i < 5000; ++i) text += (i ? "," : "") + ("\"k" + std::to_string(i) + "\":" + nested(60));
    text += "}";
    auto v = parse_strict(text);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), 5000u);
    EXPECT_EQ(v->begin().key(), "k0");
    EXPECT_EQ((--v->end()).key(), "k4999");
}

}  // namespace
}  // namespace veltaris::json
