// The launcher's size text against the page's: one table of cases, read by both suites
// (ui/src/testing/size-text-cases.json).
#include "content/size_text.h"

#include "platform/json.h"
#include "support/files.h"

#include <gtest/gtest.h>

namespace veltaris {
namespace {

TEST(SizeText, WritesEverySizeAsTheHomeScreenDoes) {
    const std::string table = testing::read_text(VELTARIS_SOURCE_DIR "/ui/src/testing/size-text-cases.json");
    auto cases = Json::parse(table, nullptr, false);
    ASSERT_TRUE(cases.is_array() && cases.size() > 10) << "table missing or damaged";
    for (const auto& c : cases) {
        const auto bytes = c[0].get<std::uint64_t>();
        EXPECT_EQ(size_text(bytes), c[1].get<std::string>()) << bytes << " bytes";
    }
}

}  // namespace
}  // namespace veltaris
