// Unpacking zip packages into a staging folder: what is kept (contents, permission bits,
// symlinks inside the archive) and what is refused (anything reaching outside).
#include "platform/archive.h"

#include "support/temp_home.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using platform::unpack_zip;
using testing::ZipBuilder;

// Each test describes an archive with ZipBuilder, the fixture writes it to one package path under
// a temporary home, and unpack_zip extracts it into `staging`. The tests then read the disk
// itself, so a result that claims success or failure is checked against what was really written.
// Staging and `outside` are siblings within the same home, which lets the refusal cases aim at a
// known folder and then look for stray files there.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// lstat reads the entry itself and not a link's target. The mask keeps the set-id and sticky bits:
// with 0777 a file left as 04755 would read as 0755 and the setuid check below could not fail.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class ArchiveTest : public ::testing::Test {
protected:
    // Both folders must exist beforehand: listing() throws on a missing directory, and the symlink
    // cases need a real target that a wrong unpack could write into.
    void SetUp() override {
        fs::create_directories(staging);
        fs::create_directories(outside);
    }

    std::expected<void, platform::UnpackError> unpack(const ZipBuilder& zip) {
        auto written = zip.write(package);
        EXPECT_TRUE(written) << written.error();
        return unpack_zip(package, staging);
    }

    // Every path below `dir`, for checking that nothing appeared there.
    static std::vector<std::string> listing(const fs::path& dir) {
        // The iterator lists a symlink to a folder but does not descend into it. Directory order
        // is unspecified, hence the sort.
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Must stay the first member, because the path initialisers below call home.root() and members
    // are initialised in declaration order.
    TempHome home;
    fs::path package = home.root() / "download.zip";
    // Two levels deep, so that climbing is visible: from here "../escape.txt" lands in root/ and
    // "../../outside" names the sibling folder.
    fs::path staging = home.root() / "root" / "game.next";
    fs::path outside = home.root() / "outside";
};

// Under umask 022 a file merely created with 0664 ends up as 0644, so the group.txt check passes
// only if the mode is set apart from creation.
TEST_F(ArchiveTest, KeepsContentsPermissionBitsAndInnerSymlinks) {
    ::umask(022);
    ZipBuilder zip = testing::game_package();
    zip.file("VeltarisNext.app/Contents/Resources/secret.cfg", "owner only", 0600)
        .file("VeltarisNext.app/Contents/Resources/group.txt", "group writable", 0664)
        .file("VeltarisNext.app/Contents/Frameworks/Engine.framework/Versions/A/Engine", "engine", 0755)
        .symlink("VeltarisNext.app/Contents/Frameworks/Engine.framework/Versions/Current", "A")
        .symlink("VeltarisNext.app/Contents/Frameworks/Engine.framework/Engine", "Versions/Current/Engine")
        .file("VeltarisNext.app/Contents/MacOS/setuid-helper", "x", 04755)
        .file("empty.txt", "", 0644);
    auto r = unpack(zip);
    ASSERT_TRUE(r) << r.error().message;

    fs::path app = staging / "VeltarisNext.app/Contents";
    EXPECT_EQ(slurp(app / "MacOS/VeltarisNext"), "#!/bin/sh\necho build-1\n");
    EXPECT_EQ(mode_of(app / "MacOS/VeltarisNext"), 0755u);
    EXPECT_EQ(mode_of(app / "Resources/secret.cfg"), 0600u);
    EXPECT_EQ(mode_of(app / "Resources/group.txt"), 0664u);  // not cut by the umask
    EXPECT_EQ(mode_of(app / "MacOS/setuid-helper"), 0755u);  // no set-id bits from a download
    // read_symlink returns the stored text, so a target rewritten to a resolved or absolute path
    // would fail here.
    EXPECT_EQ(fs::read_symlink(app / "Frameworks/Engine.framework/Versions/Current"), "A");
    EXPECT_EQ(fs::read_symlink(app / "Frameworks/Engine.framework/Engine"), "Versions/Current/Engine");
    // Reads through both links: Engine to Versions/Current/Engine, then Current to A.
    EXPECT_EQ(slurp(app / "Frameworks/Engine.framework/Engine"), "engine");
    EXPECT_EQ(fs::file_size(staging / "empty.txt"), 0u);
}

// The ban on writing through symlinks covers entries inside the archive, not the path that leads
// to staging. The result is looked up under `real` to show where the files landed.
TEST_F(ArchiveTest, StagingBelowASymlinkedFolderWorks) {
    fs::create_directories(home.root() / "real");
    fs::create_directory_symlink(home.root() / "real", home.root() / "linked");
    staging = home.root() / "linked" / "game.next";
    fs::create_directories(staging);
    auto r = unpack(testing::game_package());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(fs::exists(home.root() / "real/game.next/VeltarisNext.app/Contents/MacOS/VeltarisNext"));
}

// Each archive tries to put something outside the staging folder; the whole unpack fails
// and nothing appears outside it.
TEST_F(ArchiveTest, HostileEntriesFailTheUnpackAndWriteNothingOutside) {
    struct Case {
        const char* what;
        std::function<ZipBuilder()> zip;
    };
    const std::string out = outside.string();
    // Staying inside is not enough to be accepted: "in/evil.txt" would only reach real/evil.txt
    // within staging, yet writing through a link is refused as well.
    const Case cases[] = {
        {"absolute path", [&] { return testing::game_package().file(out + "/abs.txt", "x"); }},
        {"parent folder", [&] { return testing::game_package().file("../escape.txt", "x"); }},
        {"parent folder in the middle", [&] { return testing::game_package().file("a/../../escape.txt", "x"); }},
        {"symlink to an absolute folder, then a file through it",
         [&] { return ZipBuilder().symlink("out", out).file("out/evil.txt", "x"); }},
        {"symlink climbing out", [&] { return ZipBuilder().symlink("up", "../../outside"); }},
        {"symlink to the parent of the root", [&] { return ZipBuilder().directory("d/").symlink("d/up", "../.."); }},
        {"symlink that climbs out through another symlink",
         [&] {
             // Read as text, "d/root/.." is just "d" and looks harmless. On disk d/root leads to
             // staging itself, so the following ".." is staging's parent. A check that only
             // normalises the path would miss it.
             return ZipBuilder().directory("d/").symlink("d/root", "..").symlink("esc", "d/root/..").file(
                 "README", "x");
         }},
        {"file written through an inner symlink",
         [&] { return ZipBuilder().directory("real/").symlink("in", "real").file("in/evil.txt", "x"); }},
        {"empty symlink target", [&] { return ZipBuilder().symlink("nothing", ""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = unpack(c.zip());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, platform::UnpackFailure::failed);
        EXPECT_TRUE(listing(outside).empty());
        // Catches a single step up, such as root/escape.txt; the next check catches two steps.
        for (const auto& p : listing(home.root() / "root")) EXPECT_TRUE(p.starts_with("game.next")) << p;
        EXPECT_FALSE(fs::exists(home.root() / "escape.txt"));
        // A failed unpack may leave earlier entries behind, so each case starts again from an
        // empty staging folder.
        fs::remove_all(staging);
        fs::create_directories(staging);
    }
}

TEST_F(ArchiveTest, DamagedOrMissingPackageFails) {
    {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before unpack_zip opens it.
        std::ofstream(package, std::ios::binary) << "PK\x03\x04 but nothing more";
    }
    auto damaged = unpack_zip(package, staging);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, platform::UnpackFailure::failed);

    auto missing = unpack_zip(home.root() / "missing.zip", staging);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::UnpackFailure::failed);
}

}  // namespace
}  // namespace veltaris
