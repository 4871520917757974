// The record of installed files and "Verify files" / "Repair" end to end: a loopback update
// server, real zip packages, a temporary home, and files damaged, cut or deleted on disk.
#include "content/file_list.h"
#include "content/install.h"
#include "content/install_engine.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using platform::sha256_hex;
using testing::read_text;
using testing::write_text;
using testing::ZipBuilder;

struct Content {
    std::string name;
    std::string bytes;
};

Endpoints endpoints_for(testing::UpdateServer& server) {
    EXPECT_TRUE(server.start());
    Endpoints e;
    e.update_url = server.base_url();
    return e;
}

// A package with a few files of different kinds: the executable, a resource, a larger
// generated file, a symlink (not listed: only regular files are).
std::string package(const std::string& build) {
    auto zip = testing::game_package("VeltarisNext", build);
    zip.generated_file("VeltarisNext.app/Contents/Resources/pak/data.bin", 3'000'000, 7);
    zip.file("VeltarisNext.app/Contents/Resources/empty.txt", "");
    zip.symlink("VeltarisNext.app/Contents/Resources/current", "pak");
    auto bytes = zip.bytes();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
    }

    void publish(SimulatorId s, const std::string& version, const std::string& shell, const std::string& bytes,
                 const std::vector<Content>& content = {}) {
        package_path = "/pkg/" + std::string(to_string(s)) + "-" + shell + ".zip";
        server.serve_bytes(package_path, bytes);
        Json m = Json::object();
        m["simulator"] = std::string(to_string(s));
        m["version"] = version;
        m["downloadUrl"] = server.url(package_path);
        m["sizeBytes"] = bytes.size();
        m["sha256"] = sha256_hex(bytes);
        m["shellVersion"] = shell;
        Json list = Json::array();
        for (const auto& c : content) {
            server.serve_bytes("/content/" + c.name, c.bytes);
            list.push_back({{"name", c.name},
                            {"url", server.url("/content/" + c.name)},
                            // the update server may write digests in capitals
                            {"sha256", [&] {
                                 std::string d = sha256_hex(c.bytes);
                                 for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                                 return d;
                             }()},
                            {"sizeBytes", c.bytes.size()}});
        }
        m["content"] = list;
        server.set_manifest(std::string(to_string(s)), m.dump());
    }

    std::expected<std::string, std::string> install(SimulatorId s, bool repair = false) {
        auto r = block_on(home.runtime(), install_update(home.app(), s, repair));
        // The replaced game goes on a thread of its own after the answer: the tests look
        // at the payload root once it has settled.
        home.app().removals.wait();
        return r;
    }
    std::expected<Json, std::string> verify(SimulatorId s) { return block_on(home.runtime(), verify_files(home.app(), s)); }

    Json report(std::uint64_t files, std::vector<std::string> damaged = {}, std::vector<std::string> missing = {}) {
        return verify_report_json(VerifyReport{files, std::move(damaged), std::move(missing)});
    }

    // Every regular file below the folder, path to bytes.
    static std::map<std::string, std::string> tree(const fs::path& folder) {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file() && !e.is_symlink()) out[e.path().lexically_relative(folder).string()] = read_text(e.path());
        return out;
    }

    std::vector<Json> verify_events() {
        std::vector<Json> out;
        for (auto& [name, payload] : home.events())
            if (payload["phase"] == "verify") out.push_back(payload);
        return out;
    }

    fs::path next_root() { return home.data_dir() / "simulators" / "next"; }
    fs::path classic_root() { return home.data_dir(); }

    testing::UpdateServer server;
    TempHome home{endpoints_for(server)};
    std::string package_path;
};

TEST_F(VerifyTest, AnInstallRecordsEveryFileAsUnpackedAndAFreshCheckFindsThemIntact) {
    publish(SimulatorId::next, "1.0.0", "shell-1", package("build-1"));
    ASSERT_TRUE(install(SimulatorId::next));

    auto list = read_file_list(next_root());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->shell_version, "shell-1");
    EXPECT_EQ(list->version, "1.0.0");
    // The record names exactly the regular files on disk (itself aside), with their lengths
    // and digests.
    std::map<std::string, std::string> on_disk = tree(next_root() / "game");
    ASSERT_EQ(on_disk.erase(kFileListName), 1u) << "the record is not inside the game folder";
    ASSERT_EQ(list->files.size(), on_disk.size());
    std::uint64_t total = 0;
    for (const ListedFile& f : list->files) {
        ASSERT_TRUE(f.path.starts_with("game/")) << f.path;
        auto it = on_disk.find(f.path.substr(5));
        ASSERT_NE(it, on_disk.end()) << f.path;
        EXPECT_EQ(f.size, it->second.size()) << f.path;
        EXPECT_EQ(f.sha256, sha256_hex(it->second)) << f.path;
        total += f.size;
    }
    EXPECT_TRUE(fs::is_symlink(next_root() / "game/VeltarisNext.app/Contents/Resources/current"));

    const std::size_t events_before = home.events().size();
    auto checked = verify(SimulatorId::next);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, report(on_disk.size()));
    // Progress in the phase "verify", ending with every byte checked.
    auto events = verify_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["downloaded"], 0u);
    EXPECT_EQ(events.back().dump(), R"({"simulator":"next","phase":"verify","downloaded":)" + std::to_string(total) +
                                        R"(,"total":)" + std::to_string(total) + "}");
    // A check neither ends an installation nor leaves the flag taken.
    auto all = home.events();
    for (std::size_t i = events_before; i < all.size(); ++i) EXPECT_EQ(all[i].second["phase"], "verify");
    EXPECT_FALSE(home.app().install_activity.held());
}

TEST_F(VerifyTest, DamagedAndMissingFilesAreNamedAndRepairBringsThemBackByteForByte) {
    const std::vector<Content> content{{"Game-Mac_P.pak", std::string(200'000, 'p')}, {"Extra_P.utoc", "toc"}};
    publish(SimulatorId::classic, "2.0.0", "shell-2", [] {
        ZipBuilder zip;
        zip.file("VeltarisClassic.app/Contents/MacOS/Classic", "#!/bin/sh\necho classic\n", 0755);
        zip.generated_file("VeltarisClassic.app/Contents/Resources/maps.bin", 1'000'000, 3);
        zip.file("VeltarisClassic.app/Contents/Resources/lines.txt", "the same length\n");
        return zip.bytes().value_or("");
    }(), content);
    ASSERT_TRUE(install(SimulatorId::classic));
    const fs::path root = classic_root();
    const auto game_before = tree(root / "game");
    const auto content_before = tree(root / "content");

    // Same length, other bytes; a cut file; a deleted file; a deleted content file; a file
    // turned into a folder; and a file the record never named (left alone).
    write_text(root / "game/VeltarisClassic.app/Contents/Resources/lines.txt", "the other lines\n");
    fs::resize_file(root / "game/VeltarisClassic.app/Contents/Resources/maps.bin", 999'999);
    fs::remove(root / "game/VeltarisClassic.app/Contents/MacOS/Classic");
    fs::remove(root / "content/Extra_P.utoc");
    fs::remove(root / "content/Game-Mac_P.pak");
    fs::create_directory(root / "content/Game-Mac_P.pak");
    write_text(root / "game/VeltarisClassic.app/Contents/Resources/log.txt", "written by the game");

    auto checked = verify(SimulatorId::classic);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, report(5,
                               {"game/VeltarisClassic.app/Contents/Resources/lines.txt",
                                "game/VeltarisClassic.app/Contents/Resources/maps.bin", "content/Game-Mac_P.pak"},
                               {"game/VeltarisClassic.app/Contents/MacOS/Classic", "content/Extra_P.utoc"}));

    // Repair installs the same release again, from the package kept at its install.
    fs::remove(root / "content/Game-Mac_P.pak");
    ASSERT_EQ(server.count(package_path), 1u);
    auto repaired = install(SimulatorId::classic, /*repair=*/true);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, "2.0.0");
    EXPECT_EQ(server.count(package_path), 1u);
    // Only what was damaged is put back: the game's own log.txt, which the record never
    // named, stays.
    auto expected_game = game_before;
    expected_game["VeltarisClassic.app/Contents/Resources/log.txt"] = "written by the game";
    EXPECT_EQ(tree(root / "game"), expected_game);
    EXPECT_EQ(tree(root / "content"), content_before);
    checked = verify(SimulatorId::classic);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, report(5));
}

TEST_F(VerifyTest, WithoutARecordOfTheInstalledReleaseTheCheckSaysSoAndRepairWritesOne) {
    publish(SimulatorId::next, "1.0.0", "shell-1", package("build-1"));
    ASSERT_TRUE(install(SimulatorId::next));
    const fs::path list_file = next_root() / "game" / kFileListName;
    const std::string good = read_text(list_file);

    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    const std::vector<Case> cases{
        {"no record (a game installed before records were kept)", [&] { fs::remove(list_file); }},
        {"a record of another shell version",
         [&] {
             auto list = parse_file_list(good);
             list->shell_version = "shell-0";
             ASSERT_TRUE(write_file_list(next_root() / "game", *list));
         }},
        {"settings that name another game",
         [&] {
             ASSERT_TRUE(update_config(home.app(), [](Config& c) {
                 Installation i = c.installation(SimulatorId::next);
                 i.installed_shell_version = "shell-0";
                 c.set_installation(SimulatorId::next, i);
             }));
         }},
        {"a damaged record", [&] { write_text(list_file, good.substr(0, good.size() / 2)); }},
        {"a record naming a path outside the payload root",
         [&] {
             auto list = parse_file_list(good);
             list->files.front().path = "game/../../../../etc/passwd";
             write_text(list_file, file_list_json(*list).dump());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        const std::size_t events_before = verify_events().size();
        auto checked = verify(SimulatorId::next);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(*checked, Json(nullptr));
        EXPECT_EQ(verify_events().size(), events_before);

        ASSERT_TRUE(install(SimulatorId::next, /*repair=*/true));
        EXPECT_EQ(read_text(list_file), good);
        checked = verify(SimulatorId::next);
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ((*checked)["damaged"], Json::array());
        EXPECT_EQ((*checked)["missing"], Json::array());
    }
}

TEST_F(VerifyTest, AContentOnlyUpdateKeepsTheGameRecordAndTakesTheNewContent) {
    const std::string bytes = [] {
        ZipBuilder zip;
        zip.file("VeltarisClassic.app/Contents/MacOS/Classic", "#!/bin/sh\n", 0755);
        return zip.bytes().value_or("");
    }();
    publish(SimulatorId::classic, "2.0.0", "shell-2", bytes, {{"Old_P.pak", "old"}});
    ASSERT_TRUE(install(SimulatorId::classic));
    publish(SimulatorId::classic, "2.1.0", "shell-2", bytes, {{"New_P.pak", "new content"}});
    ASSERT_TRUE(install(SimulatorId::classic));
    ASSERT_EQ(server.count(package_path), 1u);  // the package came once

    auto list = read_file_list(classic_root());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->version, "2.1.0");
    std::vector<std::string> paths;
    for (const auto& f : list->files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"game/VeltarisClassic.app/Contents/MacOS/Classic", "content/New_P.pak"}));
    EXPECT_EQ(list->files.back().sha256, sha256_hex("new content"));  // lower case, as computed
    auto checked = verify(SimulatorId::classic);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, report(2));
}

TEST_F(VerifyTest, NoCheckWhileAnInstallationRunsHereOrInAnotherProcess) {
    publish(SimulatorId::next, "1.0.0", "shell-1", package("build-1"));
    ASSERT_TRUE(install(SimulatorId::next));

    // An update that stalls mid-download holds the installation flag.
    publish(SimulatorId::next, "1.1.0", "shell-2", package("build-2"));
    testing::Fault stall;
    stall.stall_after = 1000;
    server.set_fault(package_path, stall);
    auto running = std::async(std::launch::async, [&] { return install(SimulatorId::next); });
    while (!fs::exists(next_root() / "download.part")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(verify(SimulatorId::next), std::unexpected(std::string(kInstallBusy)));
    EXPECT_EQ(install(SimulatorId::next, /*repair=*/true), std::unexpected(std::string(kInstallBusy)));
    server.release_stalls();
    ASSERT_TRUE(running.get());

    // While a check runs, an installation is refused: another launcher process installing
    // on the same payload root holds its transaction lock, and the check waits for nobody.
    auto lock = TransactionLock::try_take(next_root());
    ASSERT_TRUE(lock);
    auto other = std::async(std::launch::async, [&] { return verify(SimulatorId::next); });
    EXPECT_EQ(other.get(), std::unexpected(std::string(kInstallBusy)));
}

TEST(UnpackListing, FilesAreHashedAsWrittenAndALaterEntryOfTheSameNameWins) {
    testing::TempFolder dir;
    ZipBuilder zip;
    zip.file("a/one.txt", "first").file("a/two.txt", "two").file("a/one.txt", "second version");
    zip.directory("a/folder").symlink("a/link", "two.txt").generated_file("b/big.bin", 2'500'000, 9);
    ASSERT_TRUE(zip.write(dir.path() / "p.zip"));
    fs::create_directory(dir.path() / "out");
    std::vector<platform::UnpackedFile> files;
    platform::UnpackLimits limits;
    limits.listing = &files;
    ASSERT_TRUE(platform::unpack_archive(dir.path() / "p.zip", dir.path() / "out", platform::ArchiveFormat::zip, limits));

    auto read_back = platform::list_unpacked_files(dir.path() / "out");
    ASSERT_TRUE(read_back) << read_back.error();
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "a/one.txt");
    EXPECT_EQ(files[0].sha256, sha256_hex("second version"));
    EXPECT_EQ(files[2].path, "b/big.bin");
    EXPECT_EQ(files[2].size, 2'500'000u);
    EXPECT_EQ(files[2].sha256, sha256_hex(testing::generated_bytes(2'500'000, 9)));
    ASSERT_EQ(read_back->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ((*read_back)[i].path, files[i].path);
        EXPECT_EQ((*read_back)[i].size, files[i].size);
        EXPECT_EQ((*read_back)[i].sha256, files[i].sha256);
    }
}

}  // namespace
}  // namespace veltaris
