// The volume a folder lives on, read from the real mount table.
#include "platform/volume.h"

#include "support/files.h"

#include <gtest/gtest.h>

namespace veltaris::platform {
namespace {

namespace fs = std::filesystem;

TEST(VolumeSpace, NamesTheMountPointAndTheRoomLeft) {
    auto root = volume_space("/");
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ(root->mount_point, fs::path("/"));

    testing::TempFolder temp;
    // A name the mount table has to escape.
    testing::SmallDisk disk(temp.path() / "Game Disk", 4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    fs::create_directories(disk.path() / "Veltaris Next/game");
    testing::write_text(disk.path() / "Veltaris Next/game/data.bin", std::string(1u << 20, 'x'));

    for (const fs::path& inside : {disk.path(), disk.path() / "Veltaris Next/game", disk.path() / "Veltaris Next/../Veltaris Next"}) {
        SCOPED_TRACE(inside.string());
        auto space = volume_space(inside);
        ASSERT_TRUE(space) << space.error();
        EXPECT_EQ(space->mount_point, disk.path());
        EXPECT_EQ(space->free_bytes, 3u << 20);
    }
    // The folder the disk is mounted in is on another volume.
    auto outside = volume_space(temp.path());
    ASSERT_TRUE(outside);
    EXPECT_NE(outside->mount_point, disk.path());

    auto missing = volume_space(disk.path() / "nothing here");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace veltaris::platform
