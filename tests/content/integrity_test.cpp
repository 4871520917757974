// An installation answers success only when every file of the release is on disk as the
// release has it: on a real small disk that fills, with links planted inside the payload
// root, with a kept package that is damaged, and with records of hostile shapes.
#include "content/download.h"
#include "content/file_list.h"
#include "content/install.h"
#include "content/location.h"
#include "platform/sha256.h"
#include "platform/volume.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

std::string zip_bytes(const testing::ZipBuilder& zip) {
    auto bytes = zip.bytes();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

Endpoints endpoints_for(testing::UpdateServer& server) {
    EXPECT_TRUE(server.start());
    Endpoints e;
    e.update_url = server.base_url();
    return e;
}

// A game whose build.txt names `marker`, with `small_files` files of 200 bytes each and
// `bulk` bytes in one file beside them.
std::string game_with(const std::string& marker, int small_files, std::uint64_t bulk) {
    auto zip = testing::game_package("VeltarisNext", marker);
    for (int i = 0; i < small_files; ++i)
        zip.generated_file("VeltarisNext.app/Contents/Resources/small/" + std::to_string(i / 100) + "/" +
                               std::to_string(i) + ".dat",
                           200, static_cast<std::uint64_t>(i) * 7 + marker.size());
    if (bulk) zip.generated_file("VeltarisNext.app/Contents/Resources/bulk.bin", bulk, 99);
    return zip_bytes(zip);
}

class IntegrityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
    }

    void publish(const std::string& version, const std::string& package,
                 const std::vector<std::pair<std::string, std::string>>& content = {}) {
        const std::string path = "/pkg/" + std::string(to_string(sim)) + "-" + version + ".zip";
        server.serve_bytes(path, package);
        Json m = Json::object();
        m["simulator"] = std::string(to_string(sim));
        m["version"] = version;
        m["downloadUrl"] = server.url(path);
        m["sizeBytes"] = package.size();
        m["sha256"] = platform::sha256_hex(package);
        m["shellVersion"] = "shell-" + version;
        Json list = Json::array();
        for (const auto& [name, bytes] : content) {
            server.serve_bytes("/content/" + name, bytes);
            list.push_back({{"name", name},
                            {"url", server.url("/content/" + name)},
                            {"sha256", platform::sha256_hex(bytes)},
                            {"sizeBytes", bytes.size()}});
        }
        m["content"] = list;
        server.set_manifest(std::string(to_string(sim)), m.dump());
    }

    std::expected<std::string, std::string> install(bool repair = false) {
        auto r = block_on(home.runtime(), install_update(home.app(), sim, repair));
        // The replaced game goes on a thread of its own after the answer: the tests look
        // at the payload root once it has settled.
        home.app().removals.wait();
        return r;
    }
    std::expected<Json, std::string> verify() {
        return block_on(home.runtime(), verify_files(home.app(), sim));
    }

    fs::path root() {
        auto r = payload_root_path(home.app(), sim);
        return r ? *r : fs::path();
    }
    std::string build() { return read_text(root() / "game" / bundle() / "Contents/Resources/build.txt"); }
    std::string bundle() const { return sim == SimulatorId::next ? "VeltarisNext.app" : "Classic.app"; }
    Installation recorded() { return read_config(home.app()).installation(SimulatorId::next); }

    // Verify's answer for an intact game: every listed file intact.
    void expect_intact() {
        auto report = verify();
        ASSERT_TRUE(report) << report.error();
        ASSERT_TRUE(report->is_object()) << "no record: " << report->dump();
        EXPECT_EQ((*report)["damaged"], Json::array());
        EXPECT_EQ((*report)["missing"], Json::array());
    }

    SimulatorId sim = SimulatorId::next;
    testing::UpdateServer server;
    TempHome home{endpoints_for(server)};
};

// The classic simulator's game (whose releases carry content files).
std::string classic_game(const std::string& marker, int small_files) {
    testing::ZipBuilder zip;
    zip.file("Classic.app/Contents/MacOS/Classic", "#!/bin/sh\necho " + marker + "\n", 0755);
    zip.file("Classic.app/Contents/Resources/build.txt", marker + "\n");
    for (int i = 0; i < small_files; ++i)
        zip.generated_file("Classic.app/Contents/Resources/" + std::to_string(i) + ".dat", 200, i);
    return zip_bytes(zip);
}

// The unpacked tree takes whole blocks: 2,500 files of 200 bytes take 10 MB on a volume of
// 4 KiB blocks, not 0.5 MB. Such an update is refused before anything is unpacked, on a
// real 14 MiB disk, and the verified package stays for when there is room.
TEST_F(IntegrityTest, SmallFilesAreCountedInWholeBlocksOnARealSmallDisk) {
    testing::SmallDisk disk(home.root() / "Small Disk", 14u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs privileges)";
    ASSERT_TRUE(set_install_location(home.app(), disk.path().string(), SimulatorId::next));
    publish("1", game_with("build-1", 0, 0));
    ASSERT_TRUE(install());

    const std::string update = game_with("build-2", 2500, 3'000'000);
    publish("2", update);
    const auto game_before = testing::tree_snapshot(root() / "game");
    const std::string config_before = read_text(home.config_file());
    auto r = install();
    ASSERT_FALSE(r) << "installed " << *r;
    EXPECT_TRUE(r.error().starts_with("Not enough free space on " + disk.path().string() + ": the installation needs 13 MB"))
        << r.error();
    EXPECT_EQ(testing::tree_snapshot(root() / "game"), game_before);
    EXPECT_EQ(read_text(home.config_file()), config_before);
    EXPECT_FALSE(fs::exists(root() / "game.next"));
    EXPECT_EQ(fs::file_size(root() / "download.zip"), update.size()) << "the verified package is kept";
    // The update by changed entries found too little in common and took the full download.
    EXPECT_EQ(server.count_whole("/pkg/next-2.zip"), 1u);
}

// Another program fills the disk between the room check and the unpack: every write of
// the unpack counts, so the install fails with the room the unpack needs, the old game
// and its record stay, and the verified package is unpacked again later without a
// download.
TEST_F(IntegrityTest, ADiskThatFillsDuringTheUnpackFailsAndKeepsThePackage) {
    testing::SmallDisk disk(home.root() / "Small Disk", 24u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs privileges)";
    ASSERT_TRUE(set_install_location(home.app(), disk.path().string(), SimulatorId::next));
    publish("1", game_with("build-1", 0, 0));
    ASSERT_TRUE(install());

    const std::string update = game_with("build-2", 300, 6'000'000);
    publish("2", update);
    const fs::path filler = disk.path() / "filler.bin";
    int asked = 0;
    // The second look at the volume is the check before the unpack: it sees the room as it
    // was, and right after it the disk fills up.
    home.app().volume_space = [&](const fs::path& p) -> std::expected<platform::VolumeSpace, std::string> {
        auto space = platform::volume_space(p);
        if (++asked == 2 && space) {
            std::ofstream out(filler, std::ios::binary);
            std::string block(1 << 20, 'f');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
            }
        }
        return space;
    };
    const auto game_before = testing::tree_snapshot(root() / "game");
    const std::string config_before = read_text(home.config_file());
    auto r = install();
    ASSERT_FALSE(r) << "installed " << *r << " over a full disk";
    EXPECT_TRUE(r.error().starts_with("Not enough free space on " + disk.path().string() + ": the installation needs "))
        << r.error();
    EXPECT_EQ(testing::tree_snapshot(root() / "game"), game_before);
    EXPECT_EQ(read_text(home.config_file()), config_before);
    EXPECT_FALSE(fs::exists(root() / "game.next"));
    ASSERT_TRUE(fs::exists(root() / "download.zip"));
    expect_intact();

    fs::remove(filler);
    home.app().volume_space = [](const fs::path& p) { return platform::volume_space(p); };
    auto again = install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(server.count_whole("/pkg/next-2.zip"), 1u) << "the kept package was downloaded again";
    EXPECT_EQ(build(), "build-2\n");
    EXPECT_FALSE(fs::exists(root() / "download.zip"));
    expect_intact();
}

// A repair from the kept package on a disk with too little room for the files it puts
// back, checked before it writes or found full while it writes: the pilot's room sentence,
// the damaged game as it was, no temporary file left; with room again it goes through
// without a download.
TEST_F(IntegrityTest, ARepairOnAFullDiskLeavesTheGameAsItWasAndNoTemporaryFiles) {
    testing::SmallDisk disk(home.root() / "Small Disk", 24u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs privileges)";
    ASSERT_TRUE(set_install_location(home.app(), disk.path().string(), SimulatorId::next));
    const std::string package = game_with("build-1", 20, 6'000'000);
    publish("1", package);
    ASSERT_TRUE(install());
    ASSERT_TRUE(fs::exists(root() / "package.zip"));
    const fs::path bulk = root() / "game/VeltarisNext.app/Contents/Resources/bulk.bin";
    const fs::path small = root() / "game/VeltarisNext.app/Contents/Resources/small/0/3.dat";
    fs::resize_file(bulk, 1000);
    fs::remove(small);
    const fs::path filler = disk.path() / "filler.bin";
    auto fill = [&](std::uint64_t leave) {
        auto space = platform::volume_space(disk.path());
        ASSERT_TRUE(space);
        std::ofstream out(filler, std::ios::binary | std::ios::app);
        std::string block(64 * 1024, 'f');
        for (std::uint64_t free = space->free_bytes; free > leave + block.size(); free -= block.size())
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    };
    auto temporaries = [&] {
        std::vector<std::string> found;
        for (auto& e : fs::recursive_directory_iterator(root()))
            if (e.path().filename().string().starts_with(".veltaris-repair.tmp")) found.push_back(e.path().string());
        return found;
    };

    struct Case {
        const char* what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"too little room before", [&] { fill(1u << 20); }},
        {"the disk fills after the check",
         [&] {
             home.app().volume_space = [&](const fs::path& p) -> std::expected<platform::VolumeSpace, std::string> {
                 auto space = platform::volume_space(p);
                 // The check before the first write sees the room; then another program takes it.
                 if (space && space->free_bytes > (8u << 20)) fill(1u << 20);
                 return space;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(filler);
        home.app().volume_space = [](const fs::path& p) { return platform::volume_space(p); };
        c.prepare();
        const auto game_before = testing::tree_snapshot(root() / "game");
        auto r = install(/*repair=*/true);
        ASSERT_FALSE(r) << "repaired " << *r << " on a full disk";
        EXPECT_TRUE(r.error().starts_with("Not enough free space on " + disk.path().string() + ": the installation needs "))
            << r.error();
        EXPECT_EQ(testing::tree_snapshot(root() / "game"), game_before);
        EXPECT_EQ(temporaries(), std::vector<std::string>{});
        EXPECT_EQ(fs::file_size(bulk), 1000u);
    }

    fs::remove(filler);
    home.app().volume_space = [](const fs::path& p) { return platform::volume_space(p); };
    auto r = install(/*repair=*/true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(server.count("/pkg/next-1.zip"), 1u) << "the repair downloaded the package";
    EXPECT_EQ(fs::file_size(bulk), 6'000'000u);
    expect_intact();
}

// A kept package is hashed again before it is used: damaged on disk, it is replaced by a
// new download; intact, no request goes out for it.
TEST_F(IntegrityTest, AKeptPackageIsCheckedBeforeItIsUnpacked) {
    const std::string package = game_with("build-1", 3, 100'000);
    publish("1", package);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
        std::uint64_t requests;
    };
    const Case cases[] = {
        {"intact", [](const fs::path&) {}, 0},
        {"one byte changed",
         [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(5000);
             f.put('\x7f');
         },
         1},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, 1000); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directories(root());
        // Only the left-over package may serve: none kept from the case before.
        fs::remove(root() / "package.zip");
        write_text(root() / "download.zip", package);
        write_text(root() / "download.part", std::string(4096, 'p'));  // an older attempt's bytes
        c.damage(root() / "download.zip");
        const auto before = server.count("/pkg/next-1.zip");
        auto r = install(/*repair=*/true);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(server.count("/pkg/next-1.zip") - before, c.requests);
        EXPECT_EQ(build(), "build-1\n");
        for (const char* gone : {"download.zip", "download.part"}) EXPECT_FALSE(fs::exists(root() / gone)) << gone;
        expect_intact();
    }
}

// Nothing inside the payload root is followed through a link: Verify calls a linked folder
// damaged even when the files it leads to are identical, and Repair puts real folders and
// files back without reading, writing or deleting anything outside.
TEST_F(IntegrityTest, LinksInsideThePayloadRootAreNeverFollowed) {
    sim = SimulatorId::classic;
    const std::string content = std::string(3000, 'c');
    publish("1", classic_game("build-1", 5), {{"Game-Mac_P.pak", content}});
    auto first = install();
    ASSERT_TRUE(first) << first.error();
    expect_intact();
    auto list = read_file_list(root());
    ASSERT_TRUE(list);
    std::set<std::string> behind_links;
    for (const ListedFile& f : list->files)
        if (f.path.starts_with("game/Classic.app/Contents/Resources/") || f.path.starts_with("content/"))
            behind_links.insert(f.path);
    ASSERT_GE(behind_links.size(), 7u);

    // A copy of the resources outside, and the folder inside replaced by a link to it.
    const fs::path outside = home.root() / "outside";
    const fs::path resources = root() / "game/Classic.app/Contents/Resources";
    fs::create_directories(outside);
    fs::copy(resources, outside / "Resources", fs::copy_options::recursive);
    fs::remove_all(resources);
    fs::create_directory_symlink(outside / "Resources", resources);
    // The content folder a link to a folder holding a managed file the release does not
    // list (a content pass would prune it) and a copy of the listed one.
    fs::create_directories(outside / "content");
    write_text(outside / "content/pakchunk9-Mac_P.pak", "keep me");
    write_text(outside / "content/Game-Mac_P.pak", content);
    fs::remove_all(root() / "content");
    fs::create_directory_symlink(outside / "content", root() / "content");

    auto report = verify();
    ASSERT_TRUE(report && report->is_object()) << (report ? report->dump() : report.error());
    EXPECT_EQ((*report)["missing"], Json::array());
    std::set<std::string> damaged;
    for (const auto& d : (*report)["damaged"]) damaged.insert(d.get<std::string>());
    EXPECT_EQ(damaged, behind_links) << report->dump();

    const auto outside_before = testing::tree_snapshot(outside);
    auto repaired = install(/*repair=*/true);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(testing::tree_snapshot(outside), outside_before) << "something outside the payload root changed";
    EXPECT_FALSE(fs::is_symlink(resources));
    EXPECT_FALSE(fs::is_symlink(root() / "content"));
    EXPECT_TRUE(fs::is_regular_file(root() / "content/Game-Mac_P.pak"));
    expect_intact();

    // A link where a content file belongs is replaced by the real file, its target untouched.
    fs::remove(root() / "content/Game-Mac_P.pak");
    fs::create_symlink(outside / "content/Game-Mac_P.pak", root() / "content/Game-Mac_P.pak");
    publish("2", classic_game("build-2", 5), {{"Game-Mac_P.pak", content}});
    ASSERT_TRUE(install());
    EXPECT_FALSE(fs::is_symlink(root() / "content/Game-Mac_P.pak"));
    EXPECT_EQ(read_text(outside / "content/Game-Mac_P.pak"), content);
    expect_intact();
}

// The record is read by the strict reader: hostile shapes give "no record", so Verify offers
// Repair instead of trusting half of it.
TEST_F(IntegrityTest, HostileRecordsReadAsNoRecord) {
    publish("1", game_with("build-1", 2, 0));
    ASSERT_TRUE(install());
    const fs::path record = root() / "game" / kFileListName;
    const std::string good = read_text(record);
    ASSERT_TRUE(parse_file_list(good));
    const std::string digest(64, 'a');
    auto entry = [&](const std::string& path) {
        return R"({"path":")" + path + R"(","size":1,"sha256":")" + digest + R"("})";
    };
    const std::string head = R"({"format":"veltaris-game-files-v1","shell_version":"shell-1","version":"1",)";
    std::string deep = head + R"("files":[)" + entry("game/a") + "],\"x\":";
    for (int i = 0; i < 100; ++i) deep += "[";
    for (int i = 0; i < 100; ++i) deep += "]";
    deep += "}";
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"a second files member replacing the first",
         head + R"("files":[)" + entry("game/a") + R"(],"files":[)" + entry("game/../../etc/passwd") + "]}"},
        {"a repeated path", head + R"("files":[)" + entry("game/a") + "," + entry("game/a") + "]}"},
        {"text after a NUL byte", good + std::string(1, '\0') + "{}"},
        {"nesting past the reader's limit", deep},
        {"a repeated member in an entry",
         head + R"("files":[{"path":"game/a","path":"game/b","size":1,"sha256":")" + digest + R"("}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(parse_file_list(c.text));
        write_text(record, c.text);
        auto report = verify();
        ASSERT_TRUE(report) << report.error();
        EXPECT_TRUE(report->is_null()) << report->dump();
    }
    write_text(record, good);
    expect_intact();
}

// Temporary files of killed record writes go at start, and a record kept by an older
// launcher beside the game moves into the game folder when it names the installed game.
TEST_F(IntegrityTest, StartSweepsRecordLeftoversAndTakesOverAnOlderRecord) {
    publish("1", game_with("build-1", 2, 0));
    ASSERT_TRUE(install());
    const fs::path record = root() / "game" / kFileListName;
    const std::string text = read_text(record);
    fs::rename(record, root() / kLegacyFileListName);
    write_text(root() / "game" / (std::string(".") + kFileListName + ".tmp-123-456"), "partial");
    write_text(root() / ".game-files.json.tmp-77-88", "partial");
    write_text(root() / ".download.resume.tmp-1-2", "partial");

    recover_interrupted_installs(home.app());
    EXPECT_EQ(read_text(record), text);
    EXPECT_FALSE(fs::exists(root() / kLegacyFileListName));
    for (const auto& e : fs::recursive_directory_iterator(root()))
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    expect_intact();
}

}  // namespace
}  // namespace veltaris
