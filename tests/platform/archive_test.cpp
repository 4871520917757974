// The one extraction policy, for the game's zip packages and the launcher's tar.gz
// updates alike: what is kept (contents, permission bits within the rules, symlinks inside
// the archive) and what is refused (anything reaching outside, hard links, devices, too
// many entries or bytes). Hostile archives are unpacked next to sentinel files that must
// keep their content and mode.
#include "platform/archive.h"

#include "support/files.h"
#include "support/tar_builder.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using veltaris::testing::read_text;
using platform::ArchiveFormat;
using platform::UnpackLimits;
using testing::TarBuilder;
using testing::ZipBuilder;

// Uses lstat, so a symlink reports its own mode and not its target's. The mask 07777 keeps the
// set-id and sticky bits beside the nine permission bits, so a check against 0755 also fails if
// 04755 came through unchanged. If lstat fails, the zeroed struct yields 0 and the test goes on,
// already marked as failed.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// One entry of an archive, written to zip and tar.gz alike where the format can hold it.
struct Entry {
    // Entries are written as positional lists, so the field order matters and the kind must always
    // be given. For links the mode is ignored by build().
    enum Kind { file, directory, symlink, hardlink, hardlink_with_data, fifo, char_device } kind;
    std::string name;
    std::string data = {};  // contents or link target
    unsigned mode = 0644;
};

// True for an empty list too. Callers ask this before building a zip, because build() turns each
// kind other than file or directory into a symlink there.
bool zip_can_hold(const std::vector<Entry>& entries) {
    for (const auto& e : entries)
        if (e.kind != Entry::file && e.kind != Entry::directory && e.kind != Entry::symlink) return false;
    return true;
}

// Entries go in exactly in the order given. The hostile cases depend on that: a link has to come
// before the file written through it.
std::string build(const std::vector<Entry>& entries, ArchiveFormat format) {
    if (format == ArchiveFormat::zip) {
        ZipBuilder zip;
        for (const auto& e : entries) {
            if (e.kind == Entry::file) zip.file(e.name, e.data, e.mode);
            else if (e.kind == Entry::directory) zip.directory(e.name, e.mode);
            else zip.symlink(e.name, e.data);
        }
        auto bytes = zip.bytes();
        // A builder failure marks the test as failed without stopping it; the empty string
        // returned then stands in for the package.
        EXPECT_TRUE(bytes) << bytes.error();
        return bytes.value_or("");
    }
    TarBuilder tar;
    for (const auto& e : entries) {
        switch (e.kind) {
            case Entry::file: tar.file(e.name, e.data, e.mode); break;
            case Entry::directory: tar.directory(e.name, e.mode); break;
            case Entry::symlink: tar.symlink(e.name, e.data); break;
            case Entry::hardlink: tar.hardlink(e.name, e.data); break;
            // The payload and mode 0777 both differ from those of the sentinel files (0640), so a
            // write that followed the link would show in outside() as changed content, changed
            // mode or both.
            case Entry::hardlink_with_data: tar.hardlink_with_data(e.name, e.data, "payload", 0777); break;
            case Entry::fifo: tar.fifo(e.name); break;
            case Entry::char_device: tar.char_device(e.name); break;
        }
    }
    return tar.bytes();
}

const char* format_name(ArchiveFormat f) { return f == ArchiveFormat::zip ? "zip" : "tar.gz"; }

// home/work/{a, sentinel/secret.txt, staging/}: "a" and the sentinel folder lie outside the
// staging folder, where hostile entries aim.
class ArchiveTest : public ::testing::TestWithParam<ArchiveFormat> {
protected:
    void SetUp() override {
        ::umask(022);
        // Also creates `work`, the parent that the sentinel files need.
        fs::create_directories(staging);
        fs::create_directories(work / "sentinel");
        write(work / "a", "sentinel a", 0640);
        write(work / "sentinel" / "secret.txt", "sentinel secret", 0640);
    }

    // The stream is a temporary, closed at the end of its statement, so the text is on disk before
    // the mode is set. The explicit chmod is needed because the umask cuts the mode of a newly
    // created file but not that of chmod: 06777 arrives whole.
    static void write(const fs::path& p, const std::string& text, unsigned mode) {
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
    }

    // Replaces the package on each call but leaves the staging folder as it is; a test that needs
    // an empty one clears it between calls.
    std::expected<void, platform::UnpackError> unpack(const std::vector<Entry>& entries, UnpackLimits limits = {}) {
        std::ofstream(package, std::ios::binary) << build(entries, GetParam());
        return platform::unpack_archive(package, staging, GetParam(), limits);
    }

    // Everything below `work` except the staging folder: type, mode and content.
    std::map<std::string, std::string> outside() const {
        // Keyed by relative path, so comparing two of these maps reveals an added or removed entry
        // as well as a changed one.
        std::map<std::string, std::string> out;
        for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path() == staging) {
                // Only skips the descent for this one step: the iterator's next increment turns
                // recursion on again for the folders that follow.
                it.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            ::lstat(it->path().c_str(), &st);
            // The full st_mode holds the file type as well as the permissions, so a file replaced
            // by a link or folder differs even when its permission bits match.
            std::string desc = std::to_string(st.st_mode);
            if (S_ISLNK(st.st_mode)) desc += " -> " + fs::read_symlink(it->path()).string();
            else if (S_ISREG(st.st_mode)) desc += " " + read_text(it->path());
            out[it->path().lexically_relative(work).string()] = desc;
        }
        return out;
    }

    TempHome home;
    // `staging` is built from `work`, and both `work` and `package` from `home`, so this
    // declaration order has to stay.
    fs::path work = home.root() / "work";
    // Lies beside `work`, not in it; otherwise rewriting the package for each case would change
    // what outside() returns.
    fs::path package = home.root() / "package";
    fs::path staging = work / "staging";
};

TEST_P(ArchiveTest, KeepsContentsAndInnerSymlinksWithSafeModes) {
    const std::vector<Entry> entries = {
        {Entry::directory, "App/", {}, 0755},
        {Entry::file, "App/run", "#!/bin/sh\n", 0755},
        {Entry::file, "App/secret.cfg", "owner only", 0600},
        {Entry::file, "App/group.txt", "group writable", 0664},
        {Entry::file, "App/world.txt", "world writable", 0777},
        {Entry::file, "App/setuid", "x", 04755},
        {Entry::file, "App/sticky", "x", 01644},
        {Entry::directory, "App/Versions/A/", {}, 0777},
        {Entry::file, "App/Versions/A/Engine", "engine", 0755},
        {Entry::symlink, "App/Versions/Current", "A"},
        {Entry::symlink, "App/Engine", "Versions/Current/Engine"},
        {Entry::file, "empty.txt", "", 0644},
    };
    auto r = unpack(entries);
    ASSERT_TRUE(r) << r.error().message;
    const fs::path app = staging / "App";
    EXPECT_EQ(read_text(app / "run"), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(app / "run"), 0755u);
    // Bits are only taken away, never added: 0600 has nothing to lose and stays 0600, while 0664
    // loses the group's write bit and becomes 0644.
    EXPECT_EQ(mode_of(app / "secret.cfg"), 0600u);
    EXPECT_EQ(mode_of(app / "group.txt"), 0644u);   // never group- or other-writable
    EXPECT_EQ(mode_of(app / "world.txt"), 0755u);
    EXPECT_EQ(mode_of(app / "setuid"), 0755u);      // no set-id bits from a download
    EXPECT_EQ(mode_of(app / "sticky"), 0644u);
    EXPECT_EQ(mode_of(app / "Versions/A"), 0755u);
    EXPECT_EQ(fs::read_symlink(app / "Versions/Current"), "A");
    // Reads through two links in a row: App/Engine leads to Versions/Current/Engine, and Current
    // leads to A, so both must have been kept with working relative targets.
    EXPECT_EQ(read_text(app / "Engine"), "engine");
    EXPECT_EQ(fs::file_size(staging / "empty.txt"), 0u);

    // The umask cuts further.
    fs::remove_all(staging);
    fs::create_directories(staging);
    ::umask(077);
    // The umask belongs to the whole process, so it is put back right after this call and before
    // the assertion, which could leave the test early.
    r = unpack(entries);
    ::umask(022);
    ASSERT_TRUE(r) << r.error().message;
    // Both cuts add up: 0755 less 077 gives 0700, and 0664 becomes first 0644 and then 0600.
    EXPECT_EQ(mode_of(app / "run"), 0700u);
    EXPECT_EQ(mode_of(app / "group.txt"), 0600u);
    EXPECT_EQ(mode_of(app / "Versions/A"), 0700u);
}

// Each archive tries to reach outside the staging folder; the whole unpack fails, and
// nothing outside it appears or changes (content or mode).
TEST_P(ArchiveTest, HostileEntriesFailAndLeaveEverythingOutsideAsItWas) {
    const std::string sentinel = (work / "sentinel").string();
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    // Several cases look harmless when the path is read as text. With a/l -> .., the target a/l/..
    // reads as "a", but a/l is the staging folder itself, so following it ends in `work`. In the
    // later-entry case x -> y/.. stays inside while y is a folder; once y becomes a link to q/..,
    // which is the staging folder, x leads to its parent. The inner symlink and inner hard link
    // cases never leave the folder, yet they must be refused as well.
    const Case cases[] = {
        {"absolute path", {{Entry::file, sentinel + "/abs.txt", "x"}}},
        {"parent folder", {{Entry::file, "../escape.txt", "x"}}},
        {"parent folder in the middle", {{Entry::file, "d/../../escape.txt", "x"}}},
        {"symlink to an absolute folder, then a file through it",
         {{Entry::symlink, "out", sentinel}, {Entry::file, "out/evil.txt", "x"}}},
        {"symlink to an absolute file", {{Entry::symlink, "etc", "/etc/hostname"}}},
        {"symlink climbing out", {{Entry::symlink, "up", "../sentinel"}}},
        {"symlink to the parent of the root", {{Entry::directory, "d/"}, {Entry::symlink, "d/up", "../.."}}},
        {"chained symlinks a/l -> .., m -> a/l/..",
         {{Entry::directory, "a/"}, {Entry::symlink, "a/l", ".."}, {Entry::symlink, "m", "a/l/.."}}},
        {"chained symlinks, then a file through the chain",
         {{Entry::directory, "a/"}, {Entry::symlink, "a/l", ".."}, {Entry::symlink, "m", "a/l/.."},
          {Entry::file, "m/sentinel/secret.txt", "overwritten"}}},
        {"a link made to lead outside by a later entry",
         {{Entry::directory, "y/"}, {Entry::symlink, "x", "y/.."}, {Entry::directory, "q/"},
          {Entry::symlink, "y", "q/.."}}},
        {"file written through an inner symlink",
         {{Entry::directory, "real/"}, {Entry::symlink, "in", "real"}, {Entry::file, "in/evil.txt", "x"}}},
        {"empty symlink target", {{Entry::symlink, "nothing", ""}}},
        {"hard link whose target is a symlink leading out",
         {{Entry::directory, "d/"}, {Entry::symlink, "d/l", "../a"}, {Entry::hardlink, "c", "d/l"}}},
        {"the same hard link carrying data (pax)",
         {{Entry::directory, "d/"}, {Entry::symlink, "d/l", "../a"}, {Entry::hardlink_with_data, "c", "d/l"}}},
        {"hard link out of the folder", {{Entry::hardlink, "h", "../a"}}},
        {"hard link to an absolute path", {{Entry::hardlink, "h", sentinel + "/secret.txt"}}},
        {"hard link inside the folder", {{Entry::file, "f", "x"}, {Entry::hardlink, "h", "f"}}},
        {"named pipe", {{Entry::fifo, "pipe"}}},
        {"device file", {{Entry::char_device, "null"}}},
    };
    // Taken once and compared after every case, so damage done by any of them shows.
    const auto before = outside();
    int ran = 0;
    for (const auto& c : cases) {
        if (GetParam() == ArchiveFormat::zip && !zip_can_hold(c.entries)) continue;  // hard links, devices: tar only
        SCOPED_TRACE(std::string(format_name(GetParam())) + ": " + c.what);
        ++ran;
        auto r = unpack(c.entries);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, platform::UnpackFailure::failed);
        EXPECT_EQ(outside(), before);
        // A failed unpack may have written earlier entries, and a link left over could change the
        // outcome of the next case. remove_all deletes links without following them, so the
        // sentinels are not touched.
        fs::remove_all(staging);
        fs::create_directories(staging);
    }
    // Guards against the filter silently skipping cases: exactly twelve use only files, folders
    // and symlinks and so run for zip, while tar.gz runs them all.
    EXPECT_GE(ran, 12);
}

TEST_P(ArchiveTest, TooManyEntriesOrBytesAreRefused) {
    std::vector<Entry> five;
    // Five files of 400 bytes make 2000 bytes, the figure that both byte limits below are set
    // around.
    for (int i = 0; i < 5; ++i) five.push_back({Entry::file, "f" + std::to_string(i), std::string(400, 'x')});
    {
        SCOPED_TRACE("entries");
        // The limits are bytes first, then entries. One mebibyte is far above 2000 bytes, so only
        // the entry count can refuse here.
        auto r = unpack(five, UnpackLimits{1 << 20, 4});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "the archive has more than 4 entries");
        // The limit is inclusive: five entries pass a limit of 5. The staging folder is not
        // cleared first, so a refused attempt must leave nothing that hinders the next one.
        ASSERT_TRUE(unpack(five, UnpackLimits{1 << 20, 5}));
    }
    fs::remove_all(staging);
    fs::create_directories(staging);
    {
        SCOPED_TRACE("bytes");
        // One byte short of the 2000 needed, with the entry limit of 100 well out of the way;
        // exactly 2000 passes below.
        auto r = unpack(five, UnpackLimits{1999, 100});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "the archive unpacks to more than 1999 bytes");
        fs::remove_all(staging);
        fs::create_directories(staging);
        ASSERT_TRUE(unpack(five, UnpackLimits{2000, 100}));
    }
}

// The headers' sizes are only a first check: a zip that understates them is stopped by the
// bytes it actually unpacks.
TEST(ArchiveCapTest, UnderstatedSizesStillCountAgainstTheCap) {
    TempHome home;
    const fs::path staging = home.root() / "staging";
    fs::create_directories(staging);
    auto bytes = ZipBuilder().file("big.bin", std::string(5000, 'x')).bytes();
    ASSERT_TRUE(bytes) << bytes.error();
    // Every stated size of 5000 (little-endian) becomes 10.
    const std::string real("\x88\x13\x00\x00", 4), claimed("\x0a\x00\x00\x00", 4);
    int patched = 0;
    // Both strings are four bytes long, so the offsets stored in the zip stay valid after the
    // replacement. Their length is given explicitly because they contain zero bytes, at which a
    // plain literal would end.
    for (auto at = bytes->find(real); at != std::string::npos; at = bytes->find(real, at + 4), ++patched)
        bytes->replace(at, 4, claimed);
    // A zip states an entry's size in its local header and again in the central directory; fewer
    // than two hits would leave one of them telling the truth.
    ASSERT_GE(patched, 2);
    const fs::path package = home.root() / "understated.zip";
    std::ofstream(package, std::ios::binary) << *bytes;
    // The claimed 10 bytes pass a check of the headers against 1999, so only counting the real
    // 5000 while unpacking can stop this.
    auto r = platform::unpack_archive(package, staging, ArchiveFormat::zip, UnpackLimits{1999, 100});
    ASSERT_FALSE(r);
    // Refused by the cap, or (when the reader warns with the same block) as data that does
    // not match its stated size; either way before more than the cap is on disk.
    EXPECT_EQ(r.error().kind, platform::UnpackFailure::failed);
    EXPECT_TRUE(r.error().message == "the archive unpacks to more than 1999 bytes" ||
                r.error().message.starts_with("big.bin: ZIP uncompressed data is wrong size"))
        << r.error().message;
    // A failed unpack may leave a partial file, so the check is on how much was written and not on
    // the folder being empty.
    std::uint64_t on_disk = 0;
    for (const auto& e : fs::recursive_directory_iterator(staging))
        if (e.is_regular_file()) on_disk += e.file_size();
    EXPECT_LE(on_disk, 1999u);
}

// The pilot's cancel is heard between blocks: a large entry stops part-way, and the
// entries after it are never written.
TEST(ArchiveCancelTest, StopsBetweenBlocksAndTellsWhy) {
    TempHome home;
    const fs::path staging = home.root() / "staging";
    fs::create_directories(staging);
    const fs::path package = home.root() / "game.zip";
    ASSERT_TRUE(ZipBuilder()
                    .store()
                    .generated_file("first.bin", 8u << 20, 1)
                    .generated_file("second.bin", 1000, 2)
                    .write(package));
    int asked = 0;
    UnpackLimits limits;
    // Says no three times and yes from the fourth call on. The archive has just two entries, so
    // asking once per entry would never reach the yes; the question has to come repeatedly within
    // the first file.
    limits.cancelled = [&] { return ++asked > 3; };
    auto r = platform::unpack_archive(package, staging, ArchiveFormat::zip, limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, platform::UnpackFailure::cancelled);
    EXPECT_NE(read_text(staging / "first.bin"), testing::generated_bytes(8u << 20, 1));  // cut part-way
    EXPECT_FALSE(fs::exists(staging / "second.bin"));

    // The sizes the headers state, without writing anything.
    auto total = platform::unpacked_size(package, ArchiveFormat::zip);
    ASSERT_TRUE(total) << total.error().message;
    // 8388608 + 1000 = 8389608 bytes, the sum over both entries.
    EXPECT_EQ(*total, (8u << 20) + 1000);
}

TEST_P(ArchiveTest, StagingBelowASymlinkedFolderWorks) {
    fs::create_directories(home.root() / "real");
    fs::create_directory_symlink(home.root() / "real", home.root() / "linked");
    // unpack() reads this member, so the reassignment redirects it. The link now sits above the
    // staging folder, where the rules against writing through links must not apply.
    staging = home.root() / "linked" / "staging";
    fs::create_directories(staging);
    auto r = unpack({{Entry::file, "App/run", "x", 0755}});
    ASSERT_TRUE(r) << r.error().message;
    // Read by the real path, to show that the file landed in the folder behind the link.
    EXPECT_EQ(read_text(home.root() / "real/staging/App/run"), "x");
}

TEST_P(ArchiveTest, DamagedOrMissingPackageFails) {
    // Each text opens with its format's own signature, so the failure has to come from the data
    // that breaks off after it and not merely from an unknown file type.
    std::ofstream(package, std::ios::binary) << (GetParam() == ArchiveFormat::zip ? "PK\x03\x04 but nothing more"
                                                                                  : "\x1f\x8b but nothing more");
    auto damaged = platform::unpack_archive(package, staging, GetParam(), {});
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, platform::UnpackFailure::failed);

    auto missing = platform::unpack_archive(home.root() / "missing", staging, GetParam(), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::UnpackFailure::failed);
}

// The checks a system tool's unpack gets (macOS "ditto"): the entry list before, the tree after.
TEST_P(ArchiveTest, CheckAndSettleApplyTheSamePolicy) {
    // Writes the package directly instead of calling unpack(), since check_archive must judge the
    // entry list without extracting anything.
    std::ofstream(package, std::ios::binary) << build({{Entry::file, "../escape.txt", "x"}}, GetParam());
    EXPECT_FALSE(platform::check_archive(package, GetParam(), {}));
    std::ofstream(package, std::ios::binary) << build({{Entry::file, "ok.txt", "x"}}, GetParam());
    EXPECT_TRUE(platform::check_archive(package, GetParam(), {}));
    EXPECT_FALSE(fs::exists(staging / "ok.txt"));  // nothing written

    // Modes that an outside tool might leave behind. Settling corrects them in place: 06777 loses
    // the set-id bits and the write bits of group and others, which gives 0755.
    write(staging / "run", "x", 06777);
    fs::create_directories(staging / "d");
    ::chmod((staging / "d").c_str(), 0777);
    ASSERT_TRUE(platform::settle_unpacked_tree(staging));
    EXPECT_EQ(mode_of(staging / "run"), 0755u);
    EXPECT_EQ(mode_of(staging / "d"), 0755u);
    // A link's target counts from the folder holding the link: from staging/d, two steps up is
    // `work`, so this one reaches the sentinel folder. Unlike a loose mode, it is not repaired but
    // makes the call fail.
    fs::create_symlink("../../sentinel", staging / "d" / "out");
    EXPECT_FALSE(platform::settle_unpacked_tree(staging));
}

// Runs each TEST_P once per format. The lambda supplies the test name's suffix, where GoogleTest
// accepts only letters, digits and underscores; format_name() would give "tar.gz" with a dot.
INSTANTIATE_TEST_SUITE_P(BothFormats, ArchiveTest, ::testing::Values(ArchiveFormat::zip, ArchiveFormat::tar_gz),
                         [](const auto& info) { return std::string(info.param == ArchiveFormat::zip ? "zip" : "tar_gz"); });

}  // namespace
}  // namespace veltaris
