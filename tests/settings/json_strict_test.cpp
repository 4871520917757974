#include "platform/json_strict.h"

#include <gtest/gtest.h>

namespace veltaris::json {
namespace {

// The reader keeps the first occurrence of a repeated member and marks the key on the
// object it occurred in, at whatever depth, so a typed reader can tell listed repeats
// from unknown ones.
TEST(ParseStrict, KeepsFirstOccurrenceAndMarksRepeatsWhereTheyOccur) {
    auto v = parse_strict(R"({
        "a": 1, "b": {"x": [1, {"y": 1, "y": {"z": 2}}], "x": "second"}, "a": {"nested": 1}, "a": [3],
        "list": [{"k": 1, "k": 2}, {"k": 3}]
    })");
    ASSERT_TRUE(v);
    const Json& root = *v;

    EXPECT_TRUE(repeated(root, "a"));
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
    strip_marks(clean);
    EXPECT_EQ(clean.dump(), R"({"a":1,"b":{"x":[1,{"y":1}]},"list":[{"k":1},{"k":3}]})");
}

TEST(ParseStrict, DocumentsCannotForgeOrBreakTheMarks) {
    // A member named like an internal marker is an ordinary unknown member.
    auto v = parse_strict(R"({"\u0000repeated": "email", "a": 1, "a": 2, "\u0000repeated": 5})");
    ASSERT_TRUE(v);
    EXPECT_TRUE(repeated(*v, "a"));
    EXPECT_FALSE(repeated(*v, "email"));

    auto forged = parse_strict(R"({"\u0000repeated": ["email"], "email": "a"})");
    ASSERT_TRUE(forged);
    EXPECT_FALSE(repeated(*forged, "email"));

    // The marker's own name is not valid UTF-8, so no document can hold it.
    EXPECT_FALSE(parse_strict("{\"\xFFrepeated\": [\"email\"], \"email\": \"a\"}"));
}

struct BadText {
    const char* name;
    std::string text;
};

class ParseStrictRejects : public ::testing::TestWithParam<BadText> {};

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
                                           BadText{"unclosed_deep", std::string(100000, '[')}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParseStrict, DeepNestingDoesNotExhaustTheStack) {
    const std::size_t depth = 200000;
    auto v = parse_strict(std::string(depth, '[') + std::string(depth, ']'));
    ASSERT_TRUE(v);
    strip_marks(*v);
    EXPECT_TRUE(v->is_array());
}

}  // namespace
}  // namespace veltaris::json
