// The record of installed files and "Verify files" / "Repair" end to end: a loopback update
// server, real zip packages, a temporary home, and files damaged, cut or deleted on disk.
#include "content/file_list.h"
#include "content/install.h"
#include "content/install_engine.h"
#include "content/repair.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using platform::sha256_hex;
using testing::read_text;
using testing::write_text;
using testing::ZipBuilder;

// A content file to publish. The name serves both as the tail of its URL and as its path below
// content/ in the record; the digest and length in the manifest are computed from the bytes.
struct Content {
    std::string name;
    std::string bytes;
};

// Starts the server before its address is read. EXPECT is used because the ASSERT macros return
// without a value and so cannot stand in a function that returns one.
Endpoints endpoints_for(testing::UpdateServer& server) {
    EXPECT_TRUE(server.start());
    Endpoints e;
    e.update_url = server.base_url();
    return e;
}

// A package with a few files of different kinds: the executable, a resource, a larger
// generated file, a symlink (not listed: only regular files are).
std::string package(const std::string& build) {
    // The build name goes into the game package, while data.bin keeps the same size and seed for
    // any build.
    auto zip = testing::game_package("VeltarisNext", build);
    zip.generated_file("VeltarisNext.app/Contents/Resources/pak/data.bin", 3'000'000, 7);
    // A file of length zero must be recorded too: the first test compares the number of listed
    // files with the number on disk.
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

    // Serves a package and makes it the current release of the simulator. The path depends on
    // simulator and shell but not on version, as in /pkg/next-shell-1.zip, so publishing a new
    // version with the same shell keeps the URL and its request count. package_path follows the
    // latest call, and tests that count downloads rely on that.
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
                                 // std::toupper is defined for EOF and values of unsigned char, so
                                 // a plain char, which may be signed, is converted first.
                                 for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                                 return d;
                             }()},
                            {"sizeBytes", c.bytes.size()}});
        }
        // With no content files this is an empty array, so the key is present in every manifest.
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

    void checked_intact(SimulatorId s) {
        auto checked = verify(s);
        ASSERT_TRUE(checked) << checked.error();
        ASSERT_TRUE(checked->is_object()) << "no record";
        EXPECT_EQ((*checked)["damaged"], Json::array());
        EXPECT_EQ((*checked)["missing"], Json::array());
    }

    // Builds the expected answer. The file count covers every listed file, damaged and missing
    // ones included, and the order of the names matters because JSON arrays compare element by
    // element.
    Json report(std::uint64_t files, std::vector<std::string> damaged = {}, std::vector<std::string> missing = {}) {
        return verify_report_json(VerifyReport{files, std::move(damaged), std::move(missing)});
    }

    // Every regular file below the folder, path to bytes.
    static std::map<std::string, std::string> tree(const fs::path& folder) {
        // A sorted map, so two trees compare equal whatever order the directory iterator visits
        // them in. Empty folders leave no trace in it.
        std::map<std::string, std::string> out;
        // is_regular_file follows links, so the separate symlink test keeps a link to a file out.
        // The iterator does not descend through linked folders by default.
        for (auto& e : fs::recursive_directory_iterator(folder))
            if (e.is_regular_file() && !e.is_symlink()) out[e.path().lexically_relative(folder).string()] = read_text(e.path());
        return out;
    }

    // Collects from every event the home holds, so a test interested in one check compares the
    // count before and after it.
    std::vector<Json> verify_events() {
        std::vector<Json> out;
        for (auto& [name, payload] : home.events())
            if (payload["phase"] == "verify") out.push_back(payload);
        return out;
    }

    // The two simulators have different payload roots: one has a folder of its own, the other uses
    // the data folder itself. Both keep the unpacked package in game/ below the root.
    fs::path next_root() { return home.data_dir() / "simulators" / "next"; }
    fs::path classic_root() { return home.data_dir(); }

    // The order of these members matters: home is initialised from the running server, so server
    // must be declared first. Destruction runs in reverse, so the home goes while the server still
    // exists.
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
    // erase returns 1 when the record was there. It is taken out because it does not list itself,
    // and the counts below would otherwise differ by one.
    ASSERT_EQ(on_disk.erase(kFileListName), 1u) << "the record is not inside the game folder";
    ASSERT_EQ(list->files.size(), on_disk.size());
    std::uint64_t total = 0;
    for (const ListedFile& f : list->files) {
        ASSERT_TRUE(f.path.starts_with("game/")) << f.path;
        // Listed paths start at the payload root, the map's keys at the game folder. Dropping the
        // five characters of "game/" turns game/VeltarisNext.app/x into VeltarisNext.app/x.
        auto it = on_disk.find(f.path.substr(5));
        ASSERT_NE(it, on_disk.end()) << f.path;
        EXPECT_EQ(f.size, it->second.size()) << f.path;
        EXPECT_EQ(f.sha256, sha256_hex(it->second)) << f.path;
        total += f.size;
    }
    // tree() skips links just as the record does, so the comparison above would not notice a lost
    // one.
    EXPECT_TRUE(fs::is_symlink(next_root() / "game/VeltarisNext.app/Contents/Resources/current"));

    // Counted after the installation, so that its own progress events stay out of the loop at the
    // end.
    const std::size_t events_before = home.events().size();
    auto checked = verify(SimulatorId::next);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, report(on_disk.size()));
    // Progress in the phase "verify", ending with every byte checked.
    auto events = verify_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["downloaded"], 0u);
    // Compared as text, so the order of the keys counts as well. The total is the sum of the
    // recorded sizes, which the last event must reach exactly.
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
    // The intact record is kept as text. The cases derive their spoiled versions from it, and each
    // repair must restore exactly this text.
    const fs::path list_file = next_root() / "game" / kFileListName;
    const std::string good = read_text(list_file);

    struct Case {
        // One way to make the record unusable. spoil runs just before the check and captures the
        // test's locals by reference, so it must not outlive them.
        const char* what;
        std::function<void()> spoil;
    };
    // The cases run in sequence on one installation. Each starts from a good state because the
    // repair at the end of the round before has restored the record and the settings.
    const std::vector<Case> cases{
        {"no record (a game installed before records were kept)", [&] { fs::remove(list_file); }},
        {"a record of another shell version",
         [&] {
             // Only the shell version changes, so the record still parses and must be turned down
             // for naming another release.
             auto list = parse_file_list(good);
             list->shell_version = "shell-0";
             ASSERT_TRUE(write_file_list(next_root() / "game", *list));
         }},
        {"settings that name another game",
         [&] {
             // The reverse mismatch: the record stays intact and the settings disagree with it. A
             // copy of the installation is changed and set back, which leaves its other fields as
             // they were.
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
             // The path still begins with "game/", so a test of the prefix alone would let it
             // through. One such entry must make the whole record unusable, not just be skipped.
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
        // The check itself succeeded, and null says there is nothing to compare with. That differs
        // from an error and from a report with empty lists.
        EXPECT_EQ(*checked, Json(nullptr));
        // No progress is reported either, since no check of files begins.
        EXPECT_EQ(verify_events().size(), events_before);

        ASSERT_TRUE(install(SimulatorId::next, /*repair=*/true));
        // Equality with the first record means it depends on the release alone and holds nothing
        // that varies from one installation to the next.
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
    // Same shell and same package bytes, so only the version and the content list differ from the
    // release before.
    publish(SimulatorId::classic, "2.1.0", "shell-2", bytes, {{"New_P.pak", "new content"}});
    ASSERT_TRUE(install(SimulatorId::classic));
    ASSERT_EQ(server.count(package_path), 1u);  // the package came once

    auto list = read_file_list(classic_root());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->version, "2.1.0");
    std::vector<std::string> paths;
    for (const auto& f : list->files) paths.push_back(f.path);
    // Game files first, then content. The exact list also proves that Old_P.pak has left the
    // record, although the game part was not unpacked again.
    EXPECT_EQ(paths, (std::vector<std::string>{"game/VeltarisClassic.app/Contents/MacOS/Classic", "content/New_P.pak"}));
    // The manifest gave this digest in capitals, so copying it unchanged into the record would
    // fail here.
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
    // The installation is under way once its first transfer is held. Released before that,
    // the stall would find nothing to let go and hold the installation its whole span. The
    // deadline is generous: it only turns a hang into a failure that says what was missing.
    ASSERT_TRUE(server.wait_until_stalled(std::chrono::seconds(60))) << "the update never reached the server's stall";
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

// A package of many files, some large enough to be read in several blocks.
std::string many_files(const std::string& build, bool stored = false) {
    auto zip = testing::game_package("VeltarisNext", build);
    for (int i = 0; i < 40; ++i)
        zip.generated_file("VeltarisNext.app/Contents/Resources/pak" + std::to_string(i % 4) + "/" + std::to_string(i) +
                               ".bin",
                           i % 10 == 0 ? 700'000 : 20'000, static_cast<std::uint64_t>(i) + 11);
    zip.file("VeltarisNext.app/Contents/Resources/tools/run.sh", "#!/bin/sh\nexit 0\n", 0755);
    zip.symlink("VeltarisNext.app/Contents/Resources/current", "pak0");
    auto bytes = zip.store(stored).bytes();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

// Every regular file below the folder, path to inode number.
std::map<std::string, ino_t> inodes(const fs::path& folder) {
    std::map<std::string, ino_t> out;
    for (auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out[e.path().lexically_relative(folder).string()] = st.st_ino;
    }
    return out;
}

// The phases (with the install step) of the events from `from` on.
std::vector<std::string> phases(const std::vector<std::pair<std::string, Json>>& events, std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < events.size(); ++i) {
        const Json& e = events[i].second;
        std::string phase = e["phase"].get<std::string>();
        if (e.contains("step")) phase += "/" + e["step"].get<std::string>();
        if (phase == "download") phase += " " + e["downloaded"].dump() + "/" + e["total"].dump();
        out.push_back(phase);
    }
    return out;
}

// Repair with the record and the kept package takes out only what is damaged: a file the
// last check found changed at its length, a cut file, a deleted executable, a file turned
// into a link to a file outside, a deleted folder. Every other file keeps its inode, the
// game's own file stays, nothing is downloaded, and the events are those of a repair that
// unpacks the whole game. Modes are the package's less the umask of the moment.
TEST_F(VerifyTest, RepairPutsBackOnlyTheDamagedFilesOutOfTheKeptPackage) {
    const std::string bytes = many_files("build-1");
    publish(SimulatorId::next, "1.0.0", "shell-1", bytes);
    ASSERT_TRUE(install(SimulatorId::next));
    const fs::path game = next_root() / "game";
    const fs::path res = game / "VeltarisNext.app/Contents/Resources";
    const auto release = tree(game);
    const auto before = inodes(game);

    const std::string same_length = "VeltarisNext.app/Contents/Resources/pak1/1.bin";
    const std::string cut = "VeltarisNext.app/Contents/Resources/pak0/20.bin";
    const std::string executable = "VeltarisNext.app/Contents/MacOS/VeltarisNext";
    const std::string linked = "VeltarisNext.app/Contents/Resources/pak2/2.bin";
    const std::string script = "VeltarisNext.app/Contents/Resources/tools/run.sh";
    {
        std::string changed = release.at(same_length);
        changed[changed.size() / 2] ^= 0x20;
        write_text(game / same_length, changed);
    }
    fs::resize_file(game / cut, 1000);
    fs::remove(game / executable);
    const fs::path outside = home.root() / "outside.bin";
    write_text(outside, release.at(linked));
    fs::remove(game / linked);
    fs::create_symlink(outside, game / linked);
    fs::remove_all(res / "tools");
    write_text(res / "log.txt", "written by the game");
    const std::set<std::string> damaged{same_length, cut, executable, linked, script};

    auto checked = verify(SimulatorId::next);
    ASSERT_TRUE(checked) << checked.error();
    ASSERT_EQ((*checked)["damaged"].size() + (*checked)["missing"].size(), damaged.size()) << checked->dump();

    const mode_t old_umask = ::umask(077);  // the pilot's umask changed since the install
    const std::size_t events_before = home.events().size();
    auto repaired = install(SimulatorId::next, /*repair=*/true);
    ::umask(old_umask);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, "1.0.0");
    EXPECT_EQ(server.count(package_path), 1u) << "the repair downloaded the package";
    const std::vector<std::string> targeted = phases(home.events(), events_before);

    auto now = tree(game);
    EXPECT_EQ(now.erase("VeltarisNext.app/Contents/Resources/log.txt"), 1u) << "the game's own file went";
    EXPECT_EQ(now, release);
    EXPECT_EQ(read_text(outside), release.at(linked)) << "written through the link";
    EXPECT_FALSE(fs::is_symlink(game / linked));
    const auto after = inodes(game);
    for (const auto& [path, inode] : before) {
        if (damaged.contains(path)) continue;
        ASSERT_TRUE(after.contains(path)) << path;
        EXPECT_EQ(after.at(path), inode) << path << " was written again";
    }
    EXPECT_EQ(fs::status(game / executable).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(game / script).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(game / same_length).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::is_symlink(res / "current"));
    for (auto& e : fs::recursive_directory_iterator(next_root()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".veltaris-repair")) << e.path();
    EXPECT_FALSE(fs::exists(game / kFindingsName)) << "the findings outlived the repair";
    checked = verify(SimulatorId::next);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, report(release.size() - 1));  // the record itself is not listed

    // The same events as a repair that unpacks the whole game (here: without a record).
    fs::remove(game / kFileListName);
    const std::size_t whole_before = home.events().size();
    ASSERT_TRUE(install(SimulatorId::next, /*repair=*/true));
    EXPECT_EQ(phases(home.events(), whole_before), targeted);
    EXPECT_EQ(targeted, (std::vector<std::string>{"download " + std::to_string(bytes.size()) + "/" +
                                                      std::to_string(bytes.size()),
                                                  "install/unpack", "install/swap", "done"}));
}

// Where the kept package cannot serve, or the damage is more than files, the whole game
// is unpacked again (the game's own file goes with the old tree), and the answer is the
// release either way: a damaged entry in the kept package brings a new download.
TEST_F(VerifyTest, WhenTheKeptPackageCannotServeTheWholeGameIsUnpackedAgain) {
    const std::string bytes = many_files("build-1", /*stored=*/true);
    publish(SimulatorId::next, "1.0.0", "shell-1", bytes);
    ASSERT_TRUE(install(SimulatorId::next));
    const fs::path game = next_root() / "game";
    const fs::path res = game / "VeltarisNext.app/Contents/Resources";
    const auto release = tree(game);
    const std::string big = "VeltarisNext.app/Contents/Resources/pak0/0.bin";  // 700,000 bytes

    struct Case {
        const char* what;
        std::function<void()> damage;
        std::size_t downloads;
    };
    const std::vector<Case> cases{
        {"the damaged file's entry in the kept package is damaged",
         [&] {
             write_text(game / big, "damaged");
             const fs::path kept = next_root() / "package.zip";
             const auto at = bytes.find(release.at(big).substr(300'000, 64));
             ASSERT_NE(at, std::string::npos) << "the entry is not stored as it is";
             fs::permissions(kept, fs::perms::owner_write, fs::perm_options::add);
             std::fstream f(kept, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(at + 10));
             f.put(static_cast<char>(bytes[at + 10] ^ 0x01));
         },
         1},
        {"a folder of the game replaced by a file",
         [&] {
             fs::remove_all(res / "pak3");
             write_text(res / "pak3", "not a folder");
         },
         0},
        {"a folder where a file belongs",
         [&] {
             fs::remove(game / big);
             fs::create_directories(game / big / "inside");
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(res / "log.txt", "written by the game");
        c.damage();
        const auto requests = server.count(package_path);
        auto repaired = install(SimulatorId::next, /*repair=*/true);
        ASSERT_TRUE(repaired) << repaired.error();
        EXPECT_EQ(server.count(package_path) - requests, c.downloads);
        EXPECT_EQ(tree(game), release) << "not a fresh tree";
        checked_intact(SimulatorId::next);
    }
}

// A repair when the release changed only its content files: the damaged game file comes
// out of the kept package, the record takes the new release's content files and the
// content pass brings them; nothing of the package is downloaded.
TEST_F(VerifyTest, ARepairAfterAContentOnlyReleaseMendsTheGameAndTakesTheNewContent) {
    const std::string bytes = [] {
        ZipBuilder zip;
        zip.file("VeltarisClassic.app/Contents/MacOS/Classic", "#!/bin/sh\n", 0755);
        zip.generated_file("VeltarisClassic.app/Contents/Resources/maps.bin", 300'000, 4);
        return zip.bytes().value_or("");
    }();
    publish(SimulatorId::classic, "2.0.0", "shell-2", bytes, {{"Old_P.pak", "old"}});
    ASSERT_TRUE(install(SimulatorId::classic));
    const fs::path maps = classic_root() / "game/VeltarisClassic.app/Contents/Resources/maps.bin";
    const std::string good = read_text(maps);
    fs::resize_file(maps, 10);
    write_text(classic_root() / "game/VeltarisClassic.app/Contents/Resources/notes.txt", "the game's own");

    publish(SimulatorId::classic, "2.1.0", "shell-2", bytes, {{"New_P.pak", "new content"}});
    auto repaired = install(SimulatorId::classic, /*repair=*/true);
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, "2.1.0");
    EXPECT_EQ(server.count(package_path), 1u) << "the package was downloaded again";
    EXPECT_EQ(read_text(maps), good);
    EXPECT_TRUE(fs::exists(classic_root() / "game/VeltarisClassic.app/Contents/Resources/notes.txt"))
        << "the whole game was unpacked again";
    auto list = read_file_list(classic_root());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->version, "2.1.0");
    EXPECT_EQ(list->files.back().path, "content/New_P.pak");
    EXPECT_EQ(read_text(classic_root() / "content/New_P.pak"), "new content");
    EXPECT_FALSE(fs::exists(classic_root() / "content/Old_P.pak"));
    checked_intact(SimulatorId::classic);
}

// Files are hashed side by side, yet the answer lists the damaged and missing files in
// the record's order, and progress never goes back, keeps one total and ends at it.
TEST(CheckFiles, SideBySideTheAnswerKeepsTheRecordsOrderAndProgressOnlyGrows) {
    testing::TempFolder dir;
    FileList list{"shell-1", "1", {}};
    const std::set<int> damaged{3, 77, 150, 299}, missing{0, 42, 298}, cut{120};
    for (int i = 0; i < 300; ++i) {
        const std::string path = "game/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin";
        const std::string bytes = testing::generated_bytes(i % 50 == 0 ? 2'500'000 : 1000 + i * 37, i);
        list.files.push_back(ListedFile{path, bytes.size(), sha256_hex(bytes)});
        if (missing.contains(i)) continue;
        std::string on_disk = bytes;
        if (damaged.contains(i)) on_disk[on_disk.size() - 1] ^= 1;
        if (cut.contains(i)) on_disk.resize(on_disk.size() / 2);
        write_text(dir.path() / path, on_disk);
    }
    std::uint64_t total = 0;
    for (const auto& f : list.files) total += f.size;

    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    VerifyReport report = check_files(dir.path(), list, [&](std::uint64_t done, std::uint64_t of) { seen.emplace_back(done, of); });
    std::vector<std::string> want_damaged, want_missing;
    for (int i = 0; i < 300; ++i) {
        if (damaged.contains(i) || cut.contains(i)) want_damaged.push_back(list.files[i].path);
        if (missing.contains(i)) want_missing.push_back(list.files[i].path);
    }
    EXPECT_EQ(report.files, 300u);
    EXPECT_EQ(report.damaged, want_damaged);
    EXPECT_EQ(report.missing, want_missing);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), std::make_pair(std::uint64_t{0}, total));
    EXPECT_EQ(seen.back(), std::make_pair(total, total));
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i - 1].first, seen[i].first) << "progress went back at " << i;
        EXPECT_EQ(seen[i].second, total);
    }
}

// The record reader takes what the launcher writes and members it does not know, of any
// shape and however often; every other shape reads as no record.
TEST(RecordReader, TakesTheRecordAndUnknownMembersAndRefusesEveryOtherShape) {
    const std::string d(64, 'b');
    const std::string entry = R"({"path":"game/a/b.bin","size":7,"sha256":")" + d + R"("})";
    auto record = [&](const std::string& top_extra, const std::string& files) {
        return R"({"format":"veltaris-game-files-v1","shell_version":"s","version":"v",)" + top_extra + R"("files":[)" +
               files + "]}";
    };
    const FileList one{"s", "v", {ListedFile{"game/a/b.bin", 7, d}}};
    EXPECT_EQ(parse_file_list(file_list_json(one).dump(1, '\t')), one);
    EXPECT_EQ(parse_file_list(" \n" + record("", entry) + "\n "), one);
    EXPECT_EQ(parse_file_list(record(R"("x":{"files":[1],"format":2},"x":[[{"y":null}]],"n":-1.5,)", entry)), one);
    EXPECT_EQ(parse_file_list(record("", R"({"extra":{"path":1},"path":"game/a/b.bin","size":7,"sha256":")" + d +
                                             R"(","more":[true,false]})")),
              one);
    EXPECT_EQ(parse_file_list(record("", "")), (FileList{"s", "v", {}}));

    const std::vector<std::pair<const char*, std::string>> refused{
        {"not an object", "[" + entry + "]"},
        {"a byte order mark", "\xEF\xBB\xBF" + record("", entry)},
        {"another format", R"({"format":"other","shell_version":"s","version":"v","files":[]})"},
        {"no version", R"({"format":"veltaris-game-files-v1","shell_version":"s","files":[]})"},
        {"no files", R"({"format":"veltaris-game-files-v1","shell_version":"s","version":"v"})"},
        {"a version that is a number", R"({"format":"veltaris-game-files-v1","shell_version":"s","version":1,"files":[]})"},
        {"files that are an object", R"({"format":"veltaris-game-files-v1","shell_version":"s","version":"v","files":{}})"},
        {"a repeated version", record(R"("version":"w",)", entry)},
        {"an entry that is not an object", record("", "1")},
        {"an entry in an array", record("", "[" + entry + "]")},
        {"an entry without its size", record("", R"({"path":"game/a","sha256":")" + d + R"("})")},
        {"a negative size", record("", R"({"path":"game/a","size":-1,"sha256":")" + d + R"("})")},
        {"a fractional size", record("", R"({"path":"game/a","size":1.5,"sha256":")" + d + R"("})")},
        {"a size as text", record("", R"({"path":"game/a","size":"1","sha256":")" + d + R"("})")},
        {"a path that is an object", record("", R"({"path":{},"size":1,"sha256":")" + d + R"("})")},
        {"a short digest", record("", R"({"path":"game/a","size":1,"sha256":"abc"})")},
        {"a path outside", record("", R"({"path":"content/../../x","size":1,"sha256":")" + d + R"("})")},
        {"text after the record", record("", entry) + "{}"},
        {"a cut record", record("", entry).substr(0, 60)},
        {"invalid UTF-8 in a path", record("", "{\"path\":\"game/\xff\",\"size\":1,\"sha256\":\"" + d + "\"}")},
    };
    for (const auto& [what, text] : refused) EXPECT_FALSE(parse_file_list(text)) << what;
}

TEST(UnpackListing, FilesAreHashedAsWrittenAndALaterEntryOfTheSameNameWins) {
    testing::TempFolder dir;
    ZipBuilder zip;
    // a/one.txt is entered twice with different bytes, so both the disk and the listing must end
    // up with the second version, listed once.
    zip.file("a/one.txt", "first").file("a/two.txt", "two").file("a/one.txt", "second version");
    zip.directory("a/folder").symlink("a/link", "two.txt").generated_file("b/big.bin", 2'500'000, 9);
    ASSERT_TRUE(zip.write(dir.path() / "p.zip"));
    fs::create_directory(dir.path() / "out");
    std::vector<platform::UnpackedFile> files;
    platform::UnpackLimits limits;
    // The listing is filled through this pointer during unpacking, so the vector must live until
    // unpack_archive returns.
    limits.listing = &files;
    ASSERT_TRUE(platform::unpack_archive(dir.path() / "p.zip", dir.path() / "out", platform::ArchiveFormat::zip, limits));

    // A second listing, made from the files on disk, checks the one gathered while they were being
    // written.
    auto read_back = platform::list_unpacked_files(dir.path() / "out");
    ASSERT_TRUE(read_back) << read_back.error();
    // Six entries give three files: the folder and the link are not listed, and the repeated name
    // counts once.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].path, "a/one.txt");
    EXPECT_EQ(files[0].sha256, sha256_hex("second version"));
    EXPECT_EQ(files[2].path, "b/big.bin");
    EXPECT_EQ(files[2].size, 2'500'000u);
    EXPECT_EQ(files[2].sha256, sha256_hex(testing::generated_bytes(2'500'000, 9)));
    // The sizes must agree before the loop indexes both lists. It compares position by position,
    // so the two ways of listing must also give the same order.
    ASSERT_EQ(read_back->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ((*read_back)[i].path, files[i].path);
        EXPECT_EQ((*read_back)[i].size, files[i].size);
        EXPECT_EQ((*read_back)[i].sha256, files[i].sha256);
    }
}

}  // namespace
}  // namespace veltaris
