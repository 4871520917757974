// What the unpack leaves around it and how it reads names: the process's file-creation mask
// stays as it was however many unpacks run at once, names outside ASCII unpack in any
// locale, and two entries that a folding volume (APFS, HFS+) takes for one are refused
// before anything is written.
#include "platform/archive.h"
#include "platform/names.h"
#include "platform/system.h"

#include "support/files.h"
#include "support/tar_builder.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using platform::ArchiveFormat;
using testing::TarBuilder;
using testing::TempFolder;
using testing::ZipBuilder;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Every entry below `root` whose mode differs from `expected` (by path; folders not named
// there must be 0755), as "path: mode" lines.
std::string wrong_modes(const fs::path& root, const std::map<std::string, unsigned>& expected) {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = e.path().lexically_relative(root).generic_string();
        auto it = expected.find(rel);
        const unsigned want = it != expected.end() ? it->second : 0755u;
        if (const unsigned got = mode_of(e.path()); got != want) out += rel + ": " + std::to_string(got) + "\n";
    }
    return out;
}

// A temporary folder in memory where the system has one (the race under test is in the
// process, not on the disk, and a shared disk would make the rounds slow).
class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/veltaris-test-XXXXXX"
                                                           : (fs::temp_directory_path() / "veltaris-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) pattern = fallback_.path().string();
        path_ = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    TempFolder fallback_;
    fs::path path_;
};

// A game package big enough for several writer threads: 520 files of 16 KiB in 32 folders,
// with mixed modes. `modes` receives what each file must end up with under umask 022.
ZipBuilder threaded_package(std::map<std::string, unsigned>& modes) {
    ZipBuilder zip;
    zip.store();
    const unsigned stored[] = {0644, 0755, 0600, 0664};
    const unsigned settled[] = {0644, 0755, 0600, 0644};
    for (int i = 0; i < 520; ++i) {
        const std::string name = "Game/Data/pak" + std::to_string(i % 32) + "/asset" + std::to_string(i) + ".bin";
        zip.generated_file(name, 16 << 10, static_cast<std::uint64_t>(i), stored[i % 4]);
        modes[name] = settled[i % 4];
    }
    return zip;
}

// Four game installs unpack at once, each with its writer threads, while the launcher's own
// update unpacks beside them. Round after round the process's umask stays 022, every
// unpacked entry has the package's mode less that mask, and a folder made afterwards is
// 0755, not world-writable.
TEST(UnpackUmaskTest, ManyParallelUnpacksLeaveTheUmaskAndEveryModeAlone) {
    const mode_t before = ::umask(022);
    ScratchFolder dir;
    std::map<std::string, unsigned> game_modes;
    const fs::path game = dir.path() / "game.zip";
    ASSERT_TRUE(threaded_package(game_modes).write(game));
    TarBuilder update;
    std::map<std::string, unsigned> update_modes;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "launcher/lib" + std::to_string(i % 10) + "/part" + std::to_string(i);
        update.file(name, std::string(512, 'u'), i % 2 ? 0755 : 0644);
        update_modes[name] = i % 2 ? 0755 : 0644;
    }
    const fs::path update_file = dir.path() / "update.tar.gz";
    std::ofstream(update_file, std::ios::binary) << update.bytes();

    constexpr int kRounds = 12;
    constexpr int kGames = 4;
    int rounds_with_a_changed_umask = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path at = dir.path() / ("round" + std::to_string(round));
        std::vector<std::expected<void, platform::UnpackError>> results(kGames + 1);
        std::vector<unsigned> threads(kGames, 0);
        std::vector<std::thread> runs;
        for (int g = 0; g <= kGames; ++g) {
            const fs::path staging = at / std::to_string(g);
            fs::create_directories(staging);
            runs.emplace_back([&, g, staging] {
                platform::UnpackLimits limits;
                if (g < kGames) {
                    limits.threads_used = &threads[g];
                    results[g] = platform::unpack_archive(game, staging, ArchiveFormat::zip, limits);
                } else {
                    results[g] = platform::unpack_archive(update_file, staging, ArchiveFormat::tar_gz, limits);
                }
            });
        }
        for (auto& t : runs) t.join();
        const mode_t now = platform::process_umask();
        if (now != 022) ++rounds_with_a_changed_umask;
        EXPECT_EQ(now, 022u) << "the umask was left at " << std::oct << now;
        ::umask(022);  // the next round starts from the launcher's mask again
        for (int g = 0; g <= kGames; ++g) {
            ASSERT_TRUE(results[g]) << results[g].error().message;
            if (g < kGames) EXPECT_GT(threads[g], 1u);
            EXPECT_EQ(wrong_modes(at / std::to_string(g), g < kGames ? game_modes : update_modes), "");
        }
        fs::create_directory(at / "made-afterwards");
        EXPECT_EQ(mode_of(at / "made-afterwards"), 0755u);
        fs::remove_all(at);
    }
    EXPECT_EQ(rounds_with_a_changed_umask, 0) << "of " << kRounds << " rounds";
    ::umask(before);
}

// A zip holding `names` as UTF-8 (the zip's UTF-8 flag set), one small file each.
std::string utf8_zip(const std::vector<std::string>& names) {
    std::vector<testing::RawZipEntry> entries;
    for (const auto& n : names) entries.push_back({n, "bytes of " + n, 0x0800});
    return testing::raw_zip(entries).bytes;
}

// The process's locale for the length of a test.
class ProcessLocale {
public:
    explicit ProcessLocale(const char* name) : before_(::setlocale(LC_ALL, nullptr)) { ::setlocale(LC_ALL, name); }
    ~ProcessLocale() { ::setlocale(LC_ALL, before_.c_str()); }

private:
    std::string before_;
};

const std::string kCafeNfc = "Caf\xC3\xA9.pak";   // é as one code point
const std::string kCafeNfd = "Cafe\xCC\x81.pak";  // e and a combining acute accent

// Whatever the locale, every UTF-8 name unpacks as the bytes the zip holds.
TEST(UnpackNamesTest, Utf8NamesUnpackInTheCLocale) {
    ProcessLocale c_locale("C");
    const std::vector<std::vector<std::string>> packages = {
        {"VeltarisNext.app/Contents/MacOS/VeltarisNext", "VeltarisNext.app/Contents/Resources/" + kCafeNfc},
        {"VeltarisNext.app/Contents/MacOS/VeltarisNext", "VeltarisNext.app/Contents/Resources/" + kCafeNfd},
        {"\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF/\xE5\x9C\xB0\xE5\x9B\xB3.bin",  // Japanese folder and file
         "\xF0\x9F\x9A\x81 drone.txt"},                                        // a four-byte character
    };
    for (const auto& names : packages) {
        SCOPED_TRACE(names.back());
        TempFolder dir;
        const fs::path package = dir.path() / "p.zip";
        std::ofstream(package, std::ios::binary) << utf8_zip(names);
        ASSERT_TRUE(platform::check_archive(package, ArchiveFormat::zip, {}));
        fs::create_directory(dir.path() / "out");
        std::vector<platform::UnpackedFile> listing;
        platform::UnpackLimits limits;
        limits.listing = &listing;
        auto r = platform::unpack_archive(package, dir.path() / "out", ArchiveFormat::zip, limits);
        ASSERT_TRUE(r) << r.error().message;
        ASSERT_EQ(listing.size(), names.size());
        for (const auto& n : names) {
            EXPECT_EQ(testing::read_text(dir.path() / "out" / n), "bytes of " + n) << n;
            EXPECT_TRUE(std::any_of(listing.begin(), listing.end(), [&](const auto& f) { return f.path == n; })) << n;
        }
    }
}

TEST(UnpackNamesTest, FoldedNamesMatchWhereAFoldingVolumeFindsOneEntry) {
    EXPECT_EQ(platform::folded_name("Resources/Map.pak"), platform::folded_name("resources/MAP.PAK"));
    EXPECT_EQ(platform::folded_name(kCafeNfc), platform::folded_name(kCafeNfd));
    EXPECT_EQ(platform::folded_name("CAF\xC3\x89.PAK"), platform::folded_name(kCafeNfd));  // É
    EXPECT_NE(platform::folded_name("Cafe.pak"), platform::folded_name(kCafeNfc));
    EXPECT_NE(platform::folded_name("a/b"), platform::folded_name("a_b"));
    // Bytes that are not UTF-8 stay as they are.
    EXPECT_EQ(platform::folded_name("X\xFF"), "x\xFF");
}

// Refused from the headers, before anything is written, with a sentence that names both;
// names that differ only where no volume folds them unpack.
TEST(UnpackNamesTest, EntriesAFoldingVolumeTakesForOneAreRefusedBeforeWriting) {
    ProcessLocale c_locale("C");
    struct Case {
        const char* what;
        std::vector<std::string> names;
        std::string refusal;  // empty: unpacks
    };
    const Case cases[] = {
        {"letter case",
         {"VeltarisNext.app/Contents/Resources/Map.pak", "VeltarisNext.app/Contents/Resources/map.pak"},
         "VeltarisNext.app/Contents/Resources/Map.pak and VeltarisNext.app/Contents/Resources/map.pak: two entries "
         "whose names the volume may treat as one"},
        {"NFC and NFD", {"Res/" + kCafeNfc, "Res/" + kCafeNfd},
         "Res/" + kCafeNfc + " and Res/" + kCafeNfd + ": two entries whose names the volume may treat as one"},
        {"folders that differ in case", {"Data/a.pak", "data/b.pak"},
         "Data and data: two entries whose names the volume may treat as one"},
        {"a file and a folder that differ in case", {"Maps", "maps/one.pak"},
         "Maps and maps: two entries whose names the volume may treat as one"},
        {"different names", {"Res/a.pak", "Res/b.pak", "Res/" + kCafeNfc, "Res/Cafe.pak"}, ""},
        {"one name twice: the later entry wins", {"Res/a.pak", "Res/a.pak"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const fs::path package = dir.path() / "p.zip";
        std::ofstream(package, std::ios::binary) << utf8_zip(c.names);
        const fs::path out = dir.path() / "out";
        fs::create_directory(out);
        auto unpacked = platform::unpack_archive(package, out, ArchiveFormat::zip, {});
        auto checked = platform::check_archive(package, ArchiveFormat::zip, {});
        if (c.refusal.empty()) {
            EXPECT_TRUE(unpacked) << unpacked.error().message;
            EXPECT_TRUE(checked) << checked.error().message;
            continue;
        }
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().kind, platform::UnpackFailure::names_collide);
        EXPECT_EQ(unpacked.error().message, c.refusal);
        EXPECT_TRUE(fs::is_empty(out));
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, c.refusal);
    }
}

// The check made before a system tool unpacks judges links as the unpack does: a link
// leading out, or one that a later entry makes lead out, and files written through links.
TEST(UnpackNamesTest, TheCheckBeforeASystemToolFollowsLinksThroughTheWholeTree) {
    struct Case {
        const char* what;
        ZipBuilder zip;
        bool refused;
    };
    std::vector<Case> cases;
    cases.push_back({"a link leading out and a file below it",
                     ZipBuilder().symlink("Game/out", "../../x").file("Game/out/evil", "x"), true});
    cases.push_back({"a link leading out alone", ZipBuilder().file("Game/a", "x").symlink("Game/up", "../.."), true});
    cases.push_back({"a link into the package, and a file written through it",
                     ZipBuilder().file("Game/Data/a", "x").symlink("Game/l", "Data").file("Game/l/b", "y"), true});
    cases.push_back({"a link made to lead out by a later link",
                     ZipBuilder().directory("y/").symlink("x", "y/..").directory("q/").symlink("y", "q/.."), true});
    cases.push_back({"a link whose target differs in case from a link that leads up",
                     ZipBuilder().symlink("a", ".").symlink("m", "A/.."), true});
    cases.push_back({"links inside the package",
                     ZipBuilder()
                         .file("App/Versions/A/Engine", "e")
                         .symlink("App/Versions/Current", "A")
                         .symlink("App/Engine", "Versions/Current/Engine"),
                     false});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        const fs::path package = dir.path() / "p.zip";
        ASSERT_TRUE(c.zip.write(package));
        auto checked = platform::check_archive(package, ArchiveFormat::zip, {});
        EXPECT_EQ(!checked, c.refused) << (checked ? "accepted" : checked.error().message);
    }
}

}  // namespace
}  // namespace veltaris
