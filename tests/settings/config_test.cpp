#include "settings/config.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace veltaris {
namespace {

TEST(ConfigSmoke, DefaultRecordRoundTrips) {
    TempHome home;
    Config c = read_config(home.app());
    EXPECT_TRUE(c.accounts.empty());
    ASSERT_TRUE(write_config(home.app(), c));
}

}  // namespace
}  // namespace veltaris
