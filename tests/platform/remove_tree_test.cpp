// Deleting and copying whole trees on real folders without ever following a link: links
// planted at any depth, a folder swapped for a link while the deletion runs, read-only
// folders of a pilot who is not root, and a copy read back against what it copied.
#include "platform/copy_tree.h"
#include "platform/files.h"

#include "support/files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace veltaris::platform {
namespace {

namespace fs = std::filesystem;
using veltaris::testing::read_text;
using veltaris::testing::tree_snapshot;
using veltaris::testing::write_text;

class RemoveTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"sentinel.txt", "a/x.bin", "b/x.bin", "deep/er/x.bin"})
            write_text(outside() / name, "the pilot's own");
        before = tree_snapshot(outside());
    }
    fs::path outside() const { return temp.path() / "outside"; }
    fs::path tree() const { return temp.path() / "tree"; }

    veltaris::testing::TempFolder temp;
    std::map<std::string, std::string> before;
};

TEST_F(RemoveTreeTest, LinksAtEveryDepthAreRemovedAsLinks) {
    write_text(tree() / "game/app/file.bin", "game");
    write_text(tree() / "game/top.txt", "game");
    fs::create_directory_symlink(outside(), tree() / "game/link-to-folder");
    fs::create_directory_symlink(outside(), tree() / "game/app/deeper-link");
    fs::create_symlink(outside() / "sentinel.txt", tree() / "game/app/link-to-file");
    fs::create_symlink(temp.path() / "nothing", tree() / "game/dangling");
    fs::create_directory_symlink(outside(), tree() / "as-link");

    ASSERT_TRUE(remove_tree(tree() / "game"));
    ASSERT_TRUE(remove_tree(tree() / "as-link"));
    EXPECT_TRUE(remove_tree(tree() / "never-there"));
    EXPECT_TRUE(fs::is_empty(tree()));
    EXPECT_TRUE(tree_snapshot(outside()) == before);
}

// Every folder still to be deleted is swapped for a link to the pilot's folder right after
// the first entry goes: each is removed as a link.
TEST_F(RemoveTreeTest, FoldersSwappedForLinksWhileItRunsAreRemovedAsLinks) {
    for (const char* name : {"a", "b", "c", "d", "e"}) write_text(tree() / name / "x.bin", name);
    struct Swap {
        fs::path tree, outside, aside;
        bool done = false;
    } swap{tree(), outside(), temp.path() / "aside"};
    fs::create_directories(swap.aside);
    int fd = ::open(tree().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const int err = remove_contents(
        fd,
        [](void* context) {
            auto& s = *static_cast<Swap*>(context);
            if (s.done) return;
            s.done = true;
            for (const auto& e : fs::directory_iterator(s.tree)) {
                fs::rename(e.path(), s.aside / e.path().filename());
                fs::create_directory_symlink(s.outside, e.path());
            }
        },
        &swap);
    ::close(fd);
    EXPECT_EQ(err, 0) << os_error(err);
    EXPECT_TRUE(swap.done);
    EXPECT_TRUE(fs::is_empty(tree()));
    EXPECT_TRUE(tree_snapshot(outside()) == before) << "the folder the links name was changed";
}

// A pilot's own read-only folders (a 0555 folder of a game) are deleted: a process that is
// not root is refused the deletion of entries in them until it makes them writable.
TEST_F(RemoveTreeTest, ReadOnlyFoldersAreDeletedForAPilotWhoIsNotRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const uid_t pilot = 65534;
    fs::create_directories(tree());
    ASSERT_EQ(::chown(temp.path().c_str(), pilot, pilot), 0);
    ASSERT_EQ(::chown(tree().c_str(), pilot, pilot), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(pilot) != 0 || ::setuid(pilot) != 0) ::_exit(2);
        write_text(tree() / "game/Resources/data.bin", "game");
        write_text(tree() / "game/Resources/more/x.bin", "game");
        ::chmod((tree() / "game/Resources/more").c_str(), 0555);
        ::chmod((tree() / "game/Resources").c_str(), 0555);
        ::chmod((tree() / "game").c_str(), 0555);
        auto removed = remove_tree(tree() / "game");
        struct stat st {};
        ::_exit(removed && ::lstat((tree() / "game").c_str(), &st) != 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the read-only tree was not deleted";
}

TEST_F(RemoveTreeTest, ACopyIsReadBackAgainstWhatWasCopied) {
    write_text(tree() / "game/app/file.bin", std::string(3u << 20, 'g'));
    write_text(tree() / "game/top.txt", "top");
    fs::create_directory_symlink(outside(), tree() / "game/link-out");
    auto files = copy_tree(tree() / "game", temp.path() / "copy");
    ASSERT_TRUE(files) << files.error().message;
    EXPECT_EQ(files->size(), 2u);
    EXPECT_TRUE(fs::is_symlink(temp.path() / "copy/link-out")) << "a link was followed";
    EXPECT_EQ(first_difference(temp.path() / "copy", *files), std::nullopt);

    // The same length, one byte changed, in the copy: found.
    std::string bytes = read_text(temp.path() / "copy/app/file.bin");
    bytes[2'000'000] = 'X';
    write_text(temp.path() / "copy/app/file.bin", bytes);
    EXPECT_EQ(first_difference(temp.path() / "copy", *files), "app/file.bin");

    // A link where the tree belongs is no tree to copy.
    auto through = copy_tree(tree() / "game/link-out", temp.path() / "copy2");
    ASSERT_FALSE(through);
    EXPECT_TRUE(through.error().err == ELOOP || through.error().err == ENOTDIR) << through.error().message;
    EXPECT_TRUE(tree_snapshot(outside()) == before);
}

}  // namespace
}  // namespace veltaris::platform
