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

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <set>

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
        {Entry::file, "App/write-only", "x", 0244},
        {Entry::file, "App/no-bits", "x", 0},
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
    EXPECT_EQ(mode_of(app / "secret.cfg"), 0600u);
    EXPECT_EQ(mode_of(app / "group.txt"), 0644u);   // never group- or other-writable
    EXPECT_EQ(mode_of(app / "world.txt"), 0755u);
    EXPECT_EQ(mode_of(app / "setuid"), 0755u);      // no set-id bits from a download
    EXPECT_EQ(mode_of(app / "sticky"), 0644u);
    EXPECT_EQ(mode_of(app / "write-only"), 0644u);  // always readable by its owner
    EXPECT_EQ(mode_of(app / "no-bits"), 0400u);
    EXPECT_EQ(mode_of(app / "Versions/A"), 0755u);
    EXPECT_EQ(fs::read_symlink(app / "Versions/Current"), "A");
    EXPECT_EQ(read_text(app / "Engine"), "engine");
    EXPECT_EQ(fs::file_size(staging / "empty.txt"), 0u);

    // The umask cuts further.
    fs::remove_all(staging);
    fs::create_directories(staging);
    ::umask(077);
    r = unpack(entries);
    ::umask(022);
    ASSERT_TRUE(r) << r.error().message;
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
        {"a file named as the archive's own folder", {{Entry::file, ".", "xy"}}},
        {"the same, after a real file", {{Entry::file, "f", "x"}, {Entry::file, "./.", "xy"}}},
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
        // Judged from the headers, before anything is written; the check made before a
        // system tool unpacks refuses the same.
        EXPECT_TRUE(fs::is_empty(staging));
        auto checked = platform::check_archive(package, GetParam(), {});
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, r.error().message);
        fs::remove_all(staging);
        fs::create_directories(staging);
    }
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

// ---- a zip large enough to be written by several threads ----

// Every entry below `root`: its type, mode and contents or link target, and its modified
// time where `stamped` names it (an entry of the archive; implied folders are made "now").
std::map<std::string, std::string> describe(const fs::path& root, const std::set<std::string>& stamped) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = it->path().lexically_relative(root).generic_string();
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        std::string desc = std::to_string(st.st_mode);
        if (S_ISLNK(st.st_mode)) desc += " -> " + fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode)) desc += " " + std::to_string(std::hash<std::string>{}(read_text(it->path())));
        if (stamped.contains(rel)) desc += " @" + std::to_string(st.st_mtime);
        out[rel] = desc;
    }
    return out;
}

// 48 files of 256 KiB in 8 folders (12 MiB) with mixed modes, folders named before and
// after their files, an empty folder and an empty file.
ZipBuilder large_package() {
    ZipBuilder zip;
    zip.directory("Game/", 0755).directory("Game/Data/", 0700).directory("Game/Saves/", 0750);
    const unsigned modes[] = {0644, 0755, 0600, 0664};
    for (int i = 0; i < 48; ++i)
        zip.generated_file("Game/Data/pak" + std::to_string(i % 8) + "/asset" + std::to_string(i) + ".bin", 256 << 10,
                           static_cast<std::uint64_t>(i), modes[i % 4]);
    zip.file("Game/run", "#!/bin/sh\n", 0755).file("Game/empty.txt", "", 0644);
    zip.directory("Game/Data/pak3/", 0710);
    return zip;
}

std::set<std::string> entry_paths(const ZipBuilder& zip) {
    std::set<std::string> out;
    for (const auto& e : zip.entries())
        if (auto p = platform::archive_entry_path(e.name)) out.insert(*p);
    return out;
}

struct Unpacked {
    std::expected<void, platform::UnpackError> result;
    unsigned threads = 0;
    std::vector<platform::UnpackedFile> listing;
};

Unpacked unpack_zip(const fs::path& package, const fs::path& staging, unsigned max_threads,
                    UnpackLimits limits = {}) {
    fs::create_directories(staging);
    Unpacked u;
    limits.listing = &u.listing;
    limits.threads_used = &u.threads;
    limits.max_threads = max_threads;
    u.result = platform::unpack_archive(package, staging, ArchiveFormat::zip, limits);
    return u;
}

// The failure's kind and message, with the staging folder's path (which the disk writer's
// messages name) left out.
std::string failure_text(const std::expected<void, platform::UnpackError>& r, const fs::path& staging) {
    if (r) return "unpacked";
    std::string message = r.error().message;
    const std::string at = fs::canonical(staging).string();
    for (auto p = message.find(at); p != std::string::npos; p = message.find(at)) message.replace(p, at.size(), "<staging>");
    return std::to_string(static_cast<int>(r.error().kind)) + ": " + message;
}

// Written by several threads where no order of writing can change the result, by one
// otherwise: either way the tree (types, modes, contents, links, times), the listing and
// any failure are what one thread gives.
TEST(ParallelUnpackTest, EndsAsTheSingleThreadedWalkDoes) {
    struct Case {
        const char* what;
        std::function<ZipBuilder()> package;
        bool parallel;
        bool succeeds;
        // Refused from the headers alone: no thread writes anything.
        bool refused_unwritten = false;
    };
    const Case cases[] = {
        {"files and folders", large_package, true, true},
        {"symlinks beside the files",
         [] {
             auto zip = large_package();
             zip.symlink("Game/current", "Data/pak0").symlink("Game/Data/pak1/alias.bin", "asset1.bin");
             return zip;
         },
         true, true},
        {"a symlink leading out, judged after the files",
         [] {
             auto zip = large_package();
             zip.symlink("Game/Data/out", "../../..");
             return zip;
         },
         true, false, true},
        {"a file written through a symlink of the archive",
         [] {
             auto zip = large_package();
             zip.symlink("Game/link", "Data").file("Game/link/evil.bin", "x");
             return zip;
         },
         false, false, true},
        {"a later entry of the same name replaces an earlier one",
         [] {
             auto zip = large_package();
             zip.file("Game/Data/pak0/asset0.bin", "the later one", 0600);
             return zip;
         },
         false, true},
        {"a file below a name that is a file",
         [] {
             auto zip = large_package();
             zip.file("Game/run/inner", "x");
             return zip;
         },
         false, false, true},
        {"a file that replaces a folder of files",
         [] {
             auto zip = large_package();
             zip.file("Game/Data/pak2", "x");
             return zip;
         },
         false, false, true},
        {"a handful of files",
         [] {
             ZipBuilder zip;
             for (int i = 0; i < 4; ++i) zip.generated_file("f" + std::to_string(i), 4 << 20, i);
             return zip;
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path package = home.root() / "game.zip";
        const auto zip = c.package();
        ASSERT_TRUE(zip.write(package));
        auto many = unpack_zip(package, home.root() / "many", 0);
        auto one = unpack_zip(package, home.root() / "one", 1);
        if (c.refused_unwritten) {
            EXPECT_EQ(one.threads, 0u);
            EXPECT_EQ(many.threads, 0u);
            EXPECT_TRUE(fs::is_empty(home.root() / "many"));
            EXPECT_TRUE(fs::is_empty(home.root() / "one"));
        } else {
            EXPECT_EQ(one.threads, 1u);
            if (c.parallel) EXPECT_GT(many.threads, 1u);
            else EXPECT_EQ(many.threads, 1u);
        }
        EXPECT_EQ(bool(many.result), c.succeeds) << failure_text(many.result, home.root() / "many");
        EXPECT_EQ(failure_text(many.result, home.root() / "many"), failure_text(one.result, home.root() / "one"));
        // After a failure the staging folder holds what was written so far, which depends on
        // the order of writing.
        if (!c.succeeds) continue;
        const auto stamped = entry_paths(zip);
        EXPECT_EQ(describe(home.root() / "many", stamped), describe(home.root() / "one", stamped));
        // The listing: every file, in path order, as it is on disk.
        auto on_disk = platform::list_unpacked_files(home.root() / "many");
        ASSERT_TRUE(on_disk) << on_disk.error();
        ASSERT_EQ(many.listing.size(), one.listing.size());
        ASSERT_EQ(many.listing.size(), on_disk->size());
        for (std::size_t i = 0; i < many.listing.size(); ++i) {
            EXPECT_EQ(many.listing[i].path, one.listing[i].path);
            EXPECT_EQ(many.listing[i].path, (*on_disk)[i].path);
            EXPECT_EQ(many.listing[i].size, (*on_disk)[i].size) << many.listing[i].path;
            EXPECT_EQ(many.listing[i].sha256, (*on_disk)[i].sha256) << many.listing[i].path;
            EXPECT_EQ(one.listing[i].sha256, (*on_disk)[i].sha256) << one.listing[i].path;
        }
    }
}

// The package's bytes with the sizes the headers state for the entry of `size` bytes
// changed to `claimed` (both 4-byte little-endian fields: every place they occur).
std::string with_stated_size(std::string bytes, std::uint32_t size, std::uint32_t claimed) {
    auto le = [](std::uint32_t v) {
        std::string out;
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
        return out;
    };
    const std::string real = le(size), fake = le(claimed);
    int patched = 0;
    for (auto at = bytes.find(real); at != std::string::npos; at = bytes.find(real, at + 4), ++patched)
        bytes.replace(at, 4, fake);
    EXPECT_GE(patched, 2);
    return bytes;
}

// A failure on one writer stops the others, and the one reported is that of the earliest
// entry that failed, as with one thread; nothing is listed.
TEST(ParallelUnpackTest, AFailureInTheMiddleStopsAllWritersCleanly) {
    // Entries of sizes found nowhere else in the package, for damaging their stated sizes.
    auto package_with = [](std::vector<std::pair<int, std::uint32_t>> odd_sizes) {
        auto zip = large_package();
        for (auto [at, size] : odd_sizes) zip.generated_file("Game/odd" + std::to_string(at) + ".bin", size, 900 + at);
        for (int i = 0; i < 16; ++i) zip.generated_file("Game/after/f" + std::to_string(i), 128 << 10, 500 + i);
        return zip;
    };
    struct Case {
        const char* what;
        std::string bytes;
        UnpackLimits limits;
        const char* message_starts;  // "" where the message may be either of two texts
    };
    auto damaged_one = package_with({{1, 300'001}}).bytes();
    ASSERT_TRUE(damaged_one);
    // The earlier of the two is the longer, so that it is found damaged after the later one.
    auto damaged_two = package_with({{1, 3'000'017}, {2, 300'001}}).bytes();
    ASSERT_TRUE(damaged_two);
    auto understated = package_with({{1, 4'000'037}}).bytes();
    ASSERT_TRUE(understated);
    const std::string two = with_stated_size(with_stated_size(*damaged_two, 3'000'017, 3'000'027), 300'001, 300'011);
    std::vector<Case> cases;
    cases.push_back({"an entry shorter than it says", with_stated_size(*damaged_one, 300'001, 300'011), {},
                     "Game/odd1.bin: "});
    cases.push_back({"two damaged entries: the earlier is reported", two, {}, "Game/odd1.bin: "});
    {
        // The headers fit the cap; the bytes unpacked by all writers together do not.
        UnpackLimits cap;
        cap.max_total_bytes = (12u << 20) + (2u << 20) + 100'000 + 11;
        cases.push_back({"more bytes than the cap", with_stated_size(*understated, 4'000'037, 37), cap, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        const fs::path package = home.root() / "game.zip";
        std::ofstream(package, std::ios::binary) << c.bytes;
        auto many = unpack_zip(package, home.root() / "many", 0, c.limits);
        auto one = unpack_zip(package, home.root() / "one", 1, c.limits);
        EXPECT_GT(many.threads, 1u);
        ASSERT_FALSE(many.result);
        ASSERT_FALSE(one.result);
        EXPECT_EQ(many.result.error().kind, platform::UnpackFailure::failed);
        EXPECT_TRUE(many.listing.empty());
        if (*c.message_starts) {
            EXPECT_TRUE(many.result.error().message.starts_with(c.message_starts)) << many.result.error().message;
            EXPECT_EQ(many.result.error().message, one.result.error().message);
        } else {
            const std::string m = many.result.error().message;
            EXPECT_TRUE(m == "the archive unpacks to more than " + std::to_string(c.limits.max_total_bytes) + " bytes" ||
                        m.starts_with("Game/odd1.bin: "))
                << m;
            std::uint64_t on_disk = 0;
            for (const auto& e : fs::recursive_directory_iterator(home.root() / "many"))
                if (e.is_regular_file()) on_disk += e.file_size();
            EXPECT_LE(on_disk, c.limits.max_total_bytes);
        }
    }
}

TEST(ParallelUnpackTest, AFullDiskIsAWriteFailureWithItsErrorNumber) {
    TempHome home;
    testing::SmallDisk disk(home.root() / "disk", 4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
    const fs::path package = home.root() / "game.zip";
    ASSERT_TRUE(large_package().write(package));
    auto many = unpack_zip(package, disk.path() / "staging", 0);
    EXPECT_GT(many.threads, 1u);
    ASSERT_FALSE(many.result);
    EXPECT_EQ(many.result.error().kind, platform::UnpackFailure::write_failed) << many.result.error().message;
    EXPECT_EQ(many.result.error().os_errno, ENOSPC);
    EXPECT_TRUE(many.listing.empty());
}

// The pilot's cancel reaches every writer: asked on the calling thread while they work.
TEST(ParallelUnpackTest, CancelStopsEveryWriter) {
    TempHome home;
    const fs::path package = home.root() / "game.zip";
    auto zip = large_package();
    ASSERT_TRUE(zip.write(package));
    const std::uint64_t entries = zip.entries().size();
    std::uint64_t asked = 0;
    UnpackLimits limits;
    // Past the walk over the headers (asked before each), while the files are written.
    limits.cancelled = [&] { return ++asked > entries + 1; };
    auto many = unpack_zip(package, home.root() / "many", 0, limits);
    EXPECT_GT(many.threads, 1u);
    ASSERT_FALSE(many.result);
    EXPECT_EQ(many.result.error().kind, platform::UnpackFailure::cancelled);
    EXPECT_TRUE(many.listing.empty());
}

// Runs each TEST_P once per format. The lambda supplies the test name's suffix, where GoogleTest
// accepts only letters, digits and underscores; format_name() would give "tar.gz" with a dot.
INSTANTIATE_TEST_SUITE_P(BothFormats, ArchiveTest, ::testing::Values(ArchiveFormat::zip, ArchiveFormat::tar_gz),
                         [](const auto& info) { return std::string(info.param == ArchiveFormat::zip ? "zip" : "tar_gz"); });

}  // namespace
}  // namespace veltaris
