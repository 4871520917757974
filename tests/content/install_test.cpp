// The install and update transaction end to end: a loopback update server, real zip
// packages, a temporary home with its settings file, and the folders left behind.
#include "platform/sha256.h"
#include "content/install.h"
#include "bridge/dispatcher.h"

#include "content/download.h"
#include "content/install_engine.h"
#include "content/location.h"
#include "content/manifest.h"
#include "content/size_text.h"
#include "platform/files.h"
#include "platform/volume.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <dlfcn.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

// Lets a test make one rename (or one exchange) fail, so that the rollback of a failed
// activation can be seen on real folders. Every other call goes straight to the C library.
namespace {
// Guards both suffixes below. Tests arm them on the test thread, while the renames of an
// installation may run on another thread, so arming, matching and clearing each take this lock.
std::mutex g_rename_mutex;
std::string g_fail_rename_to_suffix;    // empty: nothing armed
std::string g_fail_exchange_to_suffix;  // empty: nothing armed
}  // namespace

// Defining the C library's own name in the test program makes the dynamic linker resolve calls to
// this function first. An armed suffix fails the first call whose target path ends with it,
// whatever the flags, and a target that does not match goes on to the real function.
extern "C" int renameat2(int olddirfd, const char* from, int newdirfd, const char* to, unsigned int flags) {
    using Fn = int (*)(int, const char*, int, const char*, unsigned int);
    // RTLD_NEXT looks the symbol up behind this definition. A plain lookup could find this
    // function again and recurse without end.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "renameat2"));
    {
        std::lock_guard lock(g_rename_mutex);
        if (!g_fail_exchange_to_suffix.empty() && std::string_view(to).ends_with(g_fail_exchange_to_suffix)) {
            // Cleared on the first hit, so one arming fails exactly one call and a retry in the
            // same test reaches the real function.
            g_fail_exchange_to_suffix.clear();
            // EXDEV matters here: the swap answers EINVAL from an exchange by trying two renames,
            // whereas FailedExchangeLeavesTheOldGame expects EXDEV to be reported as the failure
            // itself.
            errno = EXDEV;
            return -1;
        }
    }
    // Called after the block above has released the lock, so renames on different threads are not
    // held up by one another.
    return real(olddirfd, from, newdirfd, to, flags);
}

extern "C" int rename(const char* from, const char* to) {
    using Fn = int (*)(const char*, const char*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "rename"));
    {
        std::lock_guard lock(g_rename_mutex);
        std::string_view target(to);
        // Target and source must both match. The rollback renames the backup onto the same "game"
        // path, so the target alone would not tell the two apart; asking for "game.next" as the
        // source ties the failure to the activating rename.
        if (!g_fail_rename_to_suffix.empty() && target.ends_with(g_fail_rename_to_suffix) &&
            std::string_view(from).ends_with("game.next")) {
            g_fail_rename_to_suffix.clear();
            errno = EXDEV;
            return -1;
        }
    }
    return real(from, to);
}

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using veltaris::testing::read_text;
using veltaris::testing::write_text;
using testing::Fault;
using testing::UpdateServer;
using testing::ZipBuilder;

using veltaris::platform::sha256_hex;

// An installed-looking game folder whose build.txt names `marker`.
void game_tree(const fs::path& folder, const std::string& marker) {
    // The tree has the same executable path as a real package, because RecoveryRules expects
    // game_installed to accept it. The marker in build.txt is what later tells which of several
    // folders ended up as "game"; readers must compare it with the trailing newline included.
    write_text(folder / "VeltarisNext.app/Contents/MacOS/VeltarisNext", "#!/bin/sh\n");
    fs::permissions(folder / "VeltarisNext.app/Contents/MacOS/VeltarisNext", fs::perms(0755));
    write_text(folder / "VeltarisNext.app/Contents/Resources/build.txt", marker + "\n");
}

std::string zip_bytes(const ZipBuilder& zip) {
    // EXPECT is used because GoogleTest's ASSERT macros work only in functions that return void.
    // On failure the test is marked failed and goes on with an empty package.
    auto bytes = zip.bytes();
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or("");
}

// Starts the server as a side effect, since the base URL can be asked for only once it listens.
// The fixture runs this while building its home, so the server is up before the application under
// test exists.
Endpoints endpoints_for(UpdateServer& server) {
    EXPECT_TRUE(server.start());
    Endpoints e;
    e.update_url = server.base_url();
    return e;
}

// One content file to publish. The manifest's digest and size are worked out from these bytes, so
// a spec always describes a file that passes its own check.
struct ContentSpec {
    std::string name;
    std::string bytes;
};

// Fixture with one loopback server and one temporary home per test. The usual order is publish,
// then install, then a look at the folders, the recorded versions and the events. Publishing again
// for the same simulator replaces the manifest, which is how a test makes an update available.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override { sign_in(); }

    void sign_in() {
        // install_update refuses to run without an active account, so each test starts signed in.
        // If this fails inside SetUp, GoogleTest does not run the test body.
        ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
    }

    // Serves `package` at /pkg/<version>.zip and a manifest naming it.
    void publish(SimulatorId s, const std::string& version, const std::string& package,
                 std::optional<std::string> shell_version = std::nullopt, const std::vector<ContentSpec>& content = {}) {
        // The simulator is part of the path: version 1.0.0 for next is served at
        // /pkg/next-1.0.0.zip. Tests count requests by this exact string.
        std::string path = "/pkg/" + std::string(to_string(s)) + "-" + version + ".zip";
        server.serve_bytes(path, package);
        Json m = Json::object();
        m["simulator"] = std::string(to_string(s));
        m["version"] = version;
        m["downloadUrl"] = server.url(path);
        m["sizeBytes"] = package.size();
        // Size and digest are taken from the bytes now. A test that serves other bytes at the same
        // path afterwards leaves the manifest as it is and so provokes an integrity failure.
        m["sha256"] = sha256_hex(package);
        // Without a shell version the member is left out altogether, not written as null.
        if (shell_version) m["shellVersion"] = *shell_version;
        Json list = Json::array();
        for (const auto& c : content) {
            // The path holds no version, so a file carried over to the next release has the same
            // URL. That lets a test see from a single request count that the second release did
            // not fetch it again.
            server.serve_bytes("/content/" + c.name, c.bytes);
            list.push_back({{"name", c.name},
                            {"url", server.url("/content/" + c.name)},
                            {"sha256", sha256_hex(c.bytes)},
                            {"sizeBytes", c.bytes.size()}});
        }
        m["content"] = list;
        server.set_manifest(std::string(to_string(s)), m.dump());
    }

    // Runs the asynchronous command to its end on the home's runtime and blocks the calling
    // thread. Tests that need an installation still in progress call this from a std::async
    // thread.
    std::expected<std::string, std::string> install(SimulatorId s = SimulatorId::next) {
        auto r = block_on(home.runtime(), install_update(home.app(), s));
        // The replaced game goes on a thread of its own after the answer: the tests look
        // at the payload root once it has settled.
        home.app().removals.wait();
        return r;
    }

    // Lists the phases of all events since the home was made, not just those of the last
    // installation. Tests that care about one run note home.events().size() beforehand and look
    // from there.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        for (auto& [name, payload] : home.events()) out.push_back(payload["phase"]);
        return out;
    }

    Installation recorded(SimulatorId s = SimulatorId::next) { return read_config(home.app()).installation(s); }

    // The default payload roots differ: next has a folder of its own, while classic's "game" and
    // "content" stand directly in the data folder.
    fs::path next_root() { return home.data_dir() / "simulators" / "next"; }
    fs::path classic_root() { return home.data_dir(); }

    // The order of these two members matters. The home's initializer starts the server and reads
    // its URL, so the server must be declared, and thereby constructed, first; destruction runs
    // the other way round and ends the home before its server.
    UpdateServer server;
    TempHome home{endpoints_for(server)};
};

// The marker goes into the script so that packages for "c1" and "c2" differ in their bytes and
// therefore in their digests.
ZipBuilder classic_package(const std::string& marker) {
    ZipBuilder zip;
    zip.file("VeltarisClassic.app/Contents/MacOS/Classic", "#!/bin/sh\necho " + marker + "\n", 0755);
    return zip;
}

// Follows one first installation through all its traces: the folders, the event sequence and the
// recorded versions. The 5,000,000 generated bytes are stored uncompressed, so the download really
// is that long and reports progress more than once.
TEST_F(InstallTest, FreshNextInstallActivatesTheGameAndRecordsBothVersions) {
    // Large enough for progress events along the way.
    std::string package =
        zip_bytes(testing::game_package().generated_file("VeltarisNext.app/Contents/Resources/data.bin", 5'000'000, 1).store());
    publish(SimulatorId::next, "1.0.0", package, "shell-1");

    auto r = install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "1.0.0");

    fs::path root = next_root();
    EXPECT_TRUE(fs::is_regular_file(root / "game/VeltarisNext.app/Contents/MacOS/VeltarisNext"));
    EXPECT_TRUE(fs::is_directory(root / "content"));
    for (const char* gone : {"game.next", "game.previous", "download.zip", "download.part"})
        EXPECT_FALSE(fs::exists(root / gone)) << gone;

    auto p = phases();
    // Two download events at least, then unpack, swap and done. It has to be an ASSERT, because
    // the lines below index back from the end, and a shorter list would make those unsigned
    // subtractions wrap.
    ASSERT_GE(p.size(), 5u);
    // Everything before the last three events must be a download event. Writing i + 3 < size
    // instead of i < size - 3 keeps the unsigned arithmetic from wrapping.
    for (std::size_t i = 0; i + 3 < p.size(); ++i) EXPECT_EQ(p[i], "download") << i;
    EXPECT_EQ(p.back(), "done");
    auto events = home.events();
    // Fourth from the end is the last download event, just before unpack, swap and done. It must
    // report the full package size, so that the progress shown reaches its end.
    EXPECT_EQ(events[events.size() - 4].second["downloaded"], package.size());
    // The install phase says when the swap begins (from then on a cancel is too late).
    Progress unpack{SimulatorId::next, "install", 0, 0};
    unpack.step = "unpack";
    Progress swap = unpack;
    swap.step = "swap";
    EXPECT_EQ(events[events.size() - 3].second, progress_json(unpack));
    EXPECT_EQ(events[events.size() - 2].second, progress_json(swap));
    // Pins the exact text as well, including the member order and the step, since comparing with
    // progress_json alone would pass if both sides changed together.
    EXPECT_EQ(events[events.size() - 2].second.dump(),
              R"({"simulator":"next","phase":"install","downloaded":0,"total":0,"step":"swap"})");
    EXPECT_EQ(events.back().second, progress_json(Progress{SimulatorId::next, "done", 0, 0}));

    EXPECT_EQ(recorded().installed_shell_version, "shell-1");
    EXPECT_EQ(recorded().installed_version, "1.0.0");
}

// The second release has a different package but the same shell version, so the package must be
// ignored and just the content folder brought up to date. Version 1.1.0 lists no content, which
// makes each managed file in the folder surplus.
TEST_F(InstallTest, UnchangedShellVersionSkipsThePackageAndPrunesManagedFiles) {
    publish(SimulatorId::next, "1.0.0", zip_bytes(testing::game_package()), "shell-1");
    ASSERT_TRUE(install());
    const std::string package_path = "/pkg/next-1.0.0.zip";
    ASSERT_EQ(server.count(package_path), 1u);

    fs::path content = next_root() / "content";
    // The first two are managed names: a "_P" ending before a pak or utoc extension, in either
    // letter case. The next three each miss the rule in one way: another extension, no "_P", or a
    // folder instead of a file. They belong to the pilot and must survive.
    write_text(content / "Game-Mac_P.pak", "old patch");
    write_text(content / "pakchunk1-Mac_p.UTOC", "old patch");
    write_text(content / "readme.txt", "keep me");
    write_text(content / "Game-Mac.pak", "not a patch name");
    fs::create_directories(content / "folder_p.pak");

    publish(SimulatorId::next, "1.1.0", zip_bytes(testing::game_package("VeltarisNext", "build-2")), "shell-1");
    auto before = home.events().size();
    auto r = install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "1.1.0");

    EXPECT_EQ(server.count("/pkg/next-1.1.0.zip"), 0u);
    auto events = home.events();
    // A single new event, "done": with no package to fetch and no content to download there is no
    // other phase to report.
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().second["phase"], "done");
    // Still build-1 although 1.1.0 is recorded below. With an unchanged shell version the recorded
    // release moves on while the game folder stays as it is.
    EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-1\n");

    EXPECT_FALSE(fs::exists(content / "Game-Mac_P.pak"));
    EXPECT_FALSE(fs::exists(content / "pakchunk1-Mac_p.UTOC"));
    EXPECT_EQ(read_text(content / "readme.txt"), "keep me");
    EXPECT_TRUE(fs::exists(content / "Game-Mac.pak"));
    EXPECT_TRUE(fs::is_directory(content / "folder_p.pak"));
    EXPECT_EQ(recorded().installed_version, "1.1.0");
    EXPECT_EQ(recorded().installed_shell_version, "shell-1");

    // A game folder that lost its bundle counts as not installed: the package comes again.
    fs::remove_all(next_root() / "game/VeltarisNext.app");
    ASSERT_TRUE(install());
    EXPECT_EQ(server.count("/pkg/next-1.1.0.zip"), 1u);
    EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
}

TEST_F(InstallTest, ContentOnlyUpdateDownloadsOnlyWhatChanged) {
    // 2,500,000 bytes is enough to cross one progress step of 2,000,000; the 1,000 bytes of b are
    // not. That explains the different event counts expected for the two runs.
    const ContentSpec a{"A-Mac_P.pak", testing::generated_bytes(2'500'000, 2)};
    const ContentSpec b{"B-Mac_p.ucas", testing::generated_bytes(1'000, 3)};
    publish(SimulatorId::classic, "1", zip_bytes(classic_package("c1")), "shell-1", {a});
    auto first = install(SimulatorId::classic);
    ASSERT_TRUE(first) << first.error();
    fs::path content = classic_root() / "content";
    EXPECT_EQ(read_text(content / a.name), a.bytes);
    EXPECT_TRUE(fs::exists(classic_root() / "game/VeltarisClassic.app/Contents/MacOS/Classic"));
    auto p = phases();
    EXPECT_EQ(std::count(p.begin(), p.end(), "install"), 2);  // unpacking, then the swap
    // content: the announcement, one step past 2,000,000 bytes, and the final event.
    EXPECT_EQ(std::count(p.begin(), p.end(), "content"), 3);

    // A managed name that release 2 does not list, so the update has to remove it while keeping a
    // and adding b.
    write_text(content / "Old-Mac_P.utoc", "from an earlier release");
    publish(SimulatorId::classic, "2", zip_bytes(classic_package("c2")), "shell-1", {a, b});
    // Marks where the events of the second run begin, as the list also holds those of the first.
    auto before = home.events().size();
    auto r = install(SimulatorId::classic);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "2");

    EXPECT_EQ(server.count("/pkg/classic-2.zip"), 0u);
    EXPECT_EQ(server.count("/content/" + a.name), 1u);  // already in place: not fetched again
    EXPECT_EQ(read_text(content / b.name), b.bytes);
    EXPECT_FALSE(fs::exists(content / "Old-Mac_P.utoc"));
    EXPECT_FALSE(fs::exists(content / "B-Mac_p.part"));

    auto events = home.events();
    std::vector<Json> payloads;
    for (std::size_t i = before; i < events.size(); ++i) {
        // The transfer's own events carry its timing too; only the four members are compared.
        Json payload = events[i].second;
        payload.erase("elapsed_ms");
        payload.erase("idle_ms");
        payloads.push_back(payload);
    }
    // The total is 1,000, the size of b alone. File a is already in place, and its 2,500,000 bytes
    // must not show up in the total, or the bar would never fill.
    std::vector<Json> expected = {
        progress_json(Progress{SimulatorId::classic, "content", 0, 1'000}),
        progress_json(Progress{SimulatorId::classic, "content", 1'000, 1'000}),
        progress_json(Progress{SimulatorId::classic, "done", 0, 0}),
    };
    EXPECT_EQ(payloads, expected);
    EXPECT_EQ(recorded(SimulatorId::classic).installed_version, "2");
}

// A content file cut short waits outside the content folder and is taken up where it
// stopped by the next run; nothing half-written ever stands in the content folder.
TEST_F(InstallTest, AContentFileCutShortIsTakenUpWhereItStopped) {
    const ContentSpec a{"A-Mac_P.pak", testing::generated_bytes(2'500'000, 4)};
    publish(SimulatorId::classic, "1", zip_bytes(classic_package("c1")), "shell-1", {a});
    const std::string path = "/content/" + a.name;
    // The server breaks off after 1,000,000 of the 2,500,000 bytes. The second run should
    // therefore fetch the other 1,500,000, which is the figure checked at the end.
    server.set_fault(path, Fault{.cut_after = 1'000'000});
    ASSERT_FALSE(install(SimulatorId::classic));
    const fs::path content = classic_root() / "content";
    ASSERT_TRUE(fs::is_directory(content));
    EXPECT_TRUE(fs::is_empty(content)) << "a half-written file in the content folder";

    server.set_fault(path, Fault{});
    // Starts the counting afresh, so the checks below see the second run alone.
    server.clear_requests();
    auto r = install(SimulatorId::classic);
    ASSERT_TRUE(r) << r.error();
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 2.5 million bytes.
    EXPECT_TRUE(read_text(content / a.name) == a.bytes);
    // No request for the whole file may go out; resuming asks for the remaining range. Together
    // with the byte count this shows that the kept bytes were used and not fetched a second time.
    EXPECT_EQ(server.count_whole(path), 0u);
    EXPECT_EQ(server.bytes_sent(path), 1'500'000u);
    for (const auto& e : fs::directory_iterator(classic_root()))
        EXPECT_FALSE(e.path().filename().string().starts_with(kContentIncomingPrefix)) << e.path() << " is left";
}

// Each refused release is published over an installed version 1 with the same shell, so the
// package step is skipped and the content list alone decides the result. The recorded version must
// stay at 1 each time.
TEST_F(InstallTest, ContentNameRules) {
    struct Case {
        const char* what;
        std::vector<ContentSpec> content;
        std::string sentence;
        // A bad name is refused before its file is requested, hence 0. A duplicate shows up when
        // the second entry is reached, by which time the first copy has been downloaded, hence 1.
        std::size_t first_downloads;  // requests for the first content file
    };
    const Case cases[] = {
        {"a path, not a name", {{"../x_P.pak", "x"}}, "The update server returned an invalid content filename: ../x_P.pak", 0},
        {"not a managed name", {{"notes.txt", "x"}}, "The update server returned an invalid content filename: notes.txt", 0},
        {"the same name twice", {{"Dup-Mac_P.pak", "same"}, {"Dup-Mac_P.pak", "same"}},
         "The update server returned duplicate content: Dup-Mac_P.pak", 1},
    };
    publish(SimulatorId::classic, "1", zip_bytes(classic_package("c1")), "shell-1");
    ASSERT_TRUE(install(SimulatorId::classic));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_requests();
        publish(SimulatorId::classic, "2", zip_bytes(classic_package("c1")), "shell-1", c.content);
        auto r = install(SimulatorId::classic);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.sentence);
        EXPECT_EQ(server.count("/content/" + c.content[0].name), c.first_downloads);
        EXPECT_EQ(recorded(SimulatorId::classic).installed_version, "1");
    }
}

// Packages that cannot become the game leave the installed one exactly as it was.
TEST_F(InstallTest, UnusablePackageLeavesTheOldGame) {
    struct Case {
        const char* what;
        std::string package;
        std::string sentence;
        bool package_kept;  // a package that cannot be unpacked is deleted
    };
    // Version 1 has shell-1 and the broken packages below have shell-2. Without that change the
    // installation would skip the package and never reach the failure.
    publish(SimulatorId::next, "1", zip_bytes(testing::game_package()), "shell-1");
    ASSERT_TRUE(install());
    // The first package is a sound archive that merely lacks the bundle, so it unpacks and fails
    // the later check, and the download is kept. The other two fail in unpacking itself and are
    // deleted, so that a retry does not start from the same unusable file.
    const Case cases[] = {
        {"no VeltarisNext.app", zip_bytes(ZipBuilder().file("Other.app/Contents/MacOS/Other", "x", 0755)),
         "Game is not installed.", true},
        {"an entry climbing out", zip_bytes(testing::game_package().file("../escape.txt", "out")),
         "Could not unpack the download.", false},
        {"not a zip archive", "this is not a zip archive", "Could not unpack the download.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(SimulatorId::next, "2", c.package, "shell-2");
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.sentence);
        EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-1\n");
        EXPECT_FALSE(fs::exists(next_root() / "game.next"));
        // The entry "../escape.txt", taken relative to the staging folder "game.next", would land
        // here in the payload root.
        EXPECT_FALSE(fs::exists(next_root() / "escape.txt"));
        if (c.package_kept) EXPECT_EQ(read_text(next_root() / "download.zip"), c.package);
        else EXPECT_FALSE(fs::exists(next_root() / "download.zip"));
        EXPECT_EQ(recorded().installed_shell_version, "shell-1");
        EXPECT_EQ(recorded().installed_version, "1");
    }
}

// Makes the atomic exchange of "game" and "game.next" fail during a real update. The old game must
// stay active, the recorded versions must not move, and a later attempt must succeed from the
// folders left behind.
TEST_F(InstallTest, FailedExchangeLeavesTheOldGame) {
    publish(SimulatorId::next, "1", zip_bytes(testing::game_package()), "shell-1");
    ASSERT_TRUE(install());
    publish(SimulatorId::next, "2", zip_bytes(testing::game_package("VeltarisNext", "build-2")), "shell-2");
    {
        std::lock_guard lock(g_rename_mutex);
        // Long enough to match the next simulator's own "game" folder and nothing else the
        // installation renames, such as a download file.
        g_fail_exchange_to_suffix = "/simulators/next/game";
    }
    auto r = install();
    {
        std::lock_guard lock(g_rename_mutex);
        // Disarms the fault in case the installation failed before it reached the exchange;
        // otherwise the leftover would break the second attempt below.
        g_fail_exchange_to_suffix.clear();
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not activate the downloaded game: " + platform::os_error(EXDEV));
    EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-1\n");
    EXPECT_FALSE(fs::exists(next_root() / "game.previous"));
    // The unpacked new tree stays in staging after the failure. The next attempt has to cope with
    // this leftover, which is checked at the end.
    EXPECT_EQ(read_text(next_root() / "game.next/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
    EXPECT_EQ(recorded().installed_shell_version, "shell-1");
    // "done" tells the page that the installation succeeded, so a failed run must not end with it.
    EXPECT_NE(phases().back(), "done");

    // The next attempt goes through.
    ASSERT_TRUE(install());
    EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
    EXPECT_FALSE(fs::exists(next_root() / "game.next"));
    EXPECT_FALSE(fs::exists(next_root() / "game.previous"));
}

// Where the file system cannot exchange two folders, the swap falls back to two renames,
// and undoes the first when the second fails.
TEST_F(InstallTest, SwapFallsBackToTwoRenamesWhereExchangeIsRefused) {
    const fs::path root = home.root() / "swap";
    const FolderSet folders{root / "game", root / "game.next", root / "game.previous"};
    // Stands in for the exchange and reports EINVAL, as the kernel does where a file system does
    // not support the flag. swap_in takes that as its cue to move "game" to "game.previous" and
    // then "game.next" to "game".
    auto refuse = [](const fs::path&, const fs::path&) { return EINVAL; };
    auto fill = [&](const fs::path& folder, const std::string& text) { write_text(folder / "build.txt", text); };

    fill(folders.current, "old");
    fill(folders.staging, "new");
    // A backup left by an earlier run must be cleared first, since a folder cannot be renamed onto
    // one that is not empty.
    fill(folders.backup, "stale backup");
    ASSERT_TRUE(swap_in(folders, refuse));
    EXPECT_EQ(read_text(folders.current / "build.txt"), "new");
    EXPECT_FALSE(fs::exists(folders.staging));
    EXPECT_FALSE(fs::exists(folders.backup));

    fill(folders.staging, "newer");
    {
        std::lock_guard lock(g_rename_mutex);
        // Hits the second of the two renames. The first one targets "game.previous" and does not
        // match, so the failure comes at the moment when no "game" folder exists, the case the
        // rollback is for.
        g_fail_rename_to_suffix = "/swap/game";
    }
    auto failed = swap_in(folders, refuse);
    ASSERT_FALSE(failed);
    // The step tells the caller that moving the old game aside worked and that putting the new one
    // in place did not.
    EXPECT_EQ(failed.error().step, SwapError::Step::activate);
    EXPECT_EQ(failed.error().message, platform::os_error(EXDEV));
    EXPECT_EQ(read_text(folders.current / "build.txt"), "new");  // moved aside and back
    EXPECT_EQ(read_text(folders.staging / "build.txt"), "newer");
    EXPECT_FALSE(fs::exists(folders.backup));

    // With exchange, the same swap never lets "game" go missing; first installs are one rename.
    ASSERT_TRUE(swap_in(folders));
    EXPECT_EQ(read_text(folders.current / "build.txt"), "newer");
    EXPECT_FALSE(fs::exists(folders.backup));
    // Without a current folder there is nothing to exchange or back up, so the staging folder is
    // simply renamed into place.
    fs::remove_all(folders.current);
    fill(folders.staging, "first");
    ASSERT_TRUE(swap_in(folders));
    EXPECT_EQ(read_text(folders.current / "build.txt"), "first");
}

// An update's swap sets the replaced tree aside under a name of its own instead of deleting
// it, with the exchange and with the two renames alike; a second swap gets a second name.
TEST_F(InstallTest, SwapSetsTheReplacedTreeAsideForTheCallerToDelete) {
    const fs::path root = home.root() / "aside";
    const FolderSet folders{root / "game", root / "game.next", root / "game.previous"};
    auto refuse = [](const fs::path&, const fs::path&) { return EINVAL; };
    write_text(folders.current / "build.txt", "old");
    std::vector<fs::path> asides;
    // A null exchange selects the built-in one; the other forces the two renames. The folders
    // carry over between the rounds: "old" is replaced by "old+", which the second round replaces
    // by "old++", so each aside tree can be checked against the text it had.
    for (ExchangeFn exchange : {ExchangeFn{nullptr}, ExchangeFn{refuse}}) {
        const std::string before = read_text(folders.current / "build.txt");
        write_text(folders.staging / "build.txt", before + "+");
        fs::path aside;
        ASSERT_TRUE(swap_in(folders, exchange, &aside));
        EXPECT_EQ(read_text(folders.current / "build.txt"), before + "+");
        EXPECT_FALSE(fs::exists(folders.staging));
        EXPECT_FALSE(fs::exists(folders.backup));
        ASSERT_FALSE(aside.empty());
        // It must be in the same folder as "game", as a plain rename works only within one file
        // system. The next line checks that the name is one the start-up recovery will recognise.
        EXPECT_EQ(aside.parent_path(), root);
        EXPECT_TRUE(set_aside_name(folders.backup, aside.filename().string())) << aside;
        EXPECT_EQ(read_text(aside / "build.txt"), before);
        asides.push_back(aside);
    }
    // The first aside tree is still on disk during the second swap, since nobody deleted it here.
    // A repeated name would collide with it.
    EXPECT_NE(asides[0], asides[1]);

    // A first install replaces nothing.
    fs::remove_all(root);
    write_text(folders.staging / "build.txt", "first");
    // Filled beforehand to show that swap_in empties the path when nothing was replaced. A caller
    // that deletes whatever it is handed would otherwise act on an old value.
    fs::path aside = "stale";
    ASSERT_TRUE(swap_in(folders, nullptr, &aside));
    EXPECT_TRUE(aside.empty());
}

// The installation answers with the old game set aside and deletes it afterwards; one left
// by a process that quit before it was deleted goes at the next start.
TEST_F(InstallTest, TheReplacedGameIsDeletedAfterTheAnswerOrAtTheNextStart) {
    const fs::path root = next_root();
    // Lists the folders in the payload root that count as set aside, using the product's own name
    // test, so the test and the recovery agree on what qualifies.
    auto set_aside_trees = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root))
            if (set_aside_name(root / "game.previous", e.path().filename().string()))
                names.push_back(e.path().filename().string());
        return names;
    };
    publish(SimulatorId::next, "1.0.0", zip_bytes(testing::game_package("VeltarisNext", "build-1")), "shell-1");
    ASSERT_TRUE(install());
    publish(SimulatorId::next, "2.0.0", zip_bytes(testing::game_package("VeltarisNext", "build-2")), "shell-2");
    ASSERT_TRUE(install());
    home.app().removals.wait();
    EXPECT_TRUE(set_aside_trees().empty());
    EXPECT_FALSE(fs::exists(root / "game.previous"));
    EXPECT_EQ(read_text(root / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");

    // Two leftovers with different numbers, as separate processes could leave them; both must go.
    // The third name merely begins like a backup and must be kept, which shows that a matching
    // prefix is not enough.
    game_tree(root / "game.previous.old-1-1", "one");
    game_tree(root / "game.previous.old-99-7", "two");
    write_text(root / "game.previous-not-ours", "kept");
    recover_interrupted_installs(home.app());
    EXPECT_TRUE(set_aside_trees().empty());
    EXPECT_TRUE(fs::exists(root / "game.previous-not-ours"));
    EXPECT_EQ(read_text(root / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
}

// The recovery rules at start, for every combination of the three folders.
TEST_F(InstallTest, RecoveryRules) {
    struct Case {
        bool game, next, previous;
        const char* game_after;  // whose tree "game" holds afterwards; "" none
    };
    // The eight rows are the full set of combinations of three folders. The rule behind them: an
    // existing "game" wins; failing that, "game.previous" is renamed back to "game". "game.next"
    // is deleted in each case and never promoted, because nothing on disk shows whether it was
    // unpacked completely.
    const Case cases[] = {
        {false, false, false, ""},
        {true, false, false, "game"},
        {false, true, false, ""},                  // a stale staging folder is deleted
        {false, false, true, "game.previous"},     // killed between the two renames
        {false, true, true, "game.previous"},
        {true, false, true, "game"},               // killed before the backup was deleted
        {true, true, false, "game"},               // killed after the exchange: "game.next" holds the old tree
        {true, true, true, "game"},
    };
    const fs::path root = next_root();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.game ? "game " : "") + (c.next ? "game.next " : "") +
                     (c.previous ? "game.previous" : ""));
        // Each row starts from an empty root, so no folder of the row before can influence the
        // result.
        fs::remove_all(root);
        if (c.game) game_tree(root / "game", "game");
        if (c.next) game_tree(root / "game.next", "game.next");
        if (c.previous) game_tree(root / "game.previous", "game.previous");
        recover_interrupted_installs(home.app());
        EXPECT_FALSE(fs::exists(root / "game.next"));
        EXPECT_FALSE(fs::exists(root / "game.previous"));
        if (*c.game_after) {
            // The marker names the folder the tree was created in, so it shows that the tree was
            // moved and not just that some "game" exists. For the row with "game.previous" alone,
            // "game" must contain "game.previous".
            EXPECT_EQ(read_text(root / "game/VeltarisNext.app/Contents/Resources/build.txt"), std::string(c.game_after) + "\n");
            EXPECT_TRUE(game_installed(home.app(), SimulatorId::next));
        } else {
            EXPECT_FALSE(fs::exists(root / "game"));
        }
    }

    // Another process in the middle of a transaction on the same root is left alone.
    fs::remove_all(root);
    game_tree(root / "game.next", "game.next");
    {
        auto held = TransactionLock::try_take(root);
        ASSERT_TRUE(held);
        // The lock excludes a second taker even within the same process, which is what lets this
        // test play the part of another process.
        EXPECT_FALSE(TransactionLock::try_take(root));
        recover_interrupted_installs(home.app());
        EXPECT_TRUE(fs::exists(root / "game.next"));
    }
    // The lock was released at the end of the block, so the same stale folder is now cleaned up.
    // This shows that the lock was what held the recovery back.
    recover_interrupted_installs(home.app());
    EXPECT_FALSE(fs::exists(root / "game.next"));
}

TEST_F(InstallTest, FailuresBeforeUnpackingChangeNothing) {
    struct Case {
        const char* what;
        // Prepares the server for the case. The functions capture by reference and run one at a
        // time in the loop, so each case sees the server as the cases before it left it.
        std::function<void()> arrange;
        std::string sentence;
    };
    std::string package = zip_bytes(testing::game_package());
    const Case cases[] = {
        {"no release", [&] { server.set_release_unavailable("next"); },
         "This simulator is not available for this platform yet."},
        {"package missing",
         [&] {
             publish(SimulatorId::next, "1", package, "shell-1");
             server.remove("/pkg/next-1.zip");
         },
         "download failed: HTTP status 404 Not Found"},
        {"package changed on the server",
         [&] {
             publish(SimulatorId::next, "1", package, "shell-1");
             std::string changed = package;
             // Flips one bit and keeps the length, so the size in the manifest still fits and the
             // digest is what catches the change.
             changed.back() ^= 1;
             server.serve_bytes("/pkg/next-1.zip", changed);
         },
         "A downloaded file failed the integrity check. Try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.sentence);
        EXPECT_FALSE(fs::exists(next_root() / "game"));
        EXPECT_FALSE(fs::exists(next_root() / "download.zip"));
        // Equal to a default Installation: neither a version nor a shell version may be recorded
        // after a failure.
        EXPECT_EQ(recorded(), Installation{});
    }
}

TEST_F(InstallTest, SignedOutFailsBeforeAnyRequest) {
    ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email.reset(); }));
    // A perfectly good release is on offer, so the refusal can come from the missing account
    // alone.
    publish(SimulatorId::next, "1", zip_bytes(testing::game_package()), "shell-1");
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sign in first.");
    // Not even the manifest was asked for: the account is checked before any network traffic.
    EXPECT_TRUE(server.requests().empty());
    // An early refusal must also give the activity back, or later installations would be told that
    // one is already running.
    EXPECT_FALSE(home.app().install_activity.held());
}

TEST_F(InstallTest, SecondInstallWhileOneRunsIsRefused) {
    std::string package = zip_bytes(
        testing::game_package().generated_file("VeltarisNext.app/Contents/Resources/data.bin", 200'000, 4).store());
    publish(SimulatorId::next, "1", package, "shell-1");
    // The server falls silent after 10,000 bytes of a package of over 200,000, which holds the
    // first installation in its download for as long as the test needs.
    server.set_fault("/pkg/next-1.zip", Fault{.stall_after = 10'000});

    auto first = std::async(std::launch::async, [&] { return install(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits until the request has reached the server, which proves that the first installation is
    // past its start and holds the activity. The deadline turns a hang into a test failure.
    while (server.count("/pkg/next-1.zip") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(server.count("/pkg/next-1.zip"), 1u);

    auto second = install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "An installation is already in progress. Please wait.");
    // Moving the payload root under a running installation would leave its files split between two
    // places, so the change is refused with the same sentence.
    auto moved = set_install_location(home.app(), (home.root() / "elsewhere").string(), SimulatorId::next);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "An installation is already in progress. Please wait.");

    server.release_stalls();
    auto r = first.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "1");
    EXPECT_FALSE(home.app().install_activity.held());
}

// ---- Room on the disk ----

// A volume of `free` bytes mounted on /Volumes/Games, whatever the payload root is.
struct FakeVolume {
    // The room the next question is answered with. Tests change it between installations to move
    // across a limit.
    std::uint64_t free = 0;
    std::vector<fs::path> asked;  // the folders whose volume was asked for

    // The returned function keeps a pointer to this object, so it must not be called once the
    // FakeVolume is gone. Changes to `free` take effect at once, without installing the function
    // again.
    std::function<std::expected<platform::VolumeSpace, std::string>(const fs::path&)> seam() {
        return [this](const fs::path& p) -> std::expected<platform::VolumeSpace, std::string> {
            asked.push_back(p);
            return platform::VolumeSpace{"/Volumes/Games", free};
        };
    }
};

TEST_F(InstallTest, NotEnoughRoomFailsBeforeAnyPackageByteAndChangesNothing) {
    publish(SimulatorId::next, "1", zip_bytes(testing::game_package("VeltarisNext", "build-1")), "shell-1");
    ASSERT_TRUE(install());
    const std::string package = zip_bytes(testing::game_package("VeltarisNext", "build-2")
                                              .generated_file("VeltarisNext.app/Contents/Resources/data.bin", 3'000'000, 7)
                                              .store());
    publish(SimulatorId::next, "2", package, "shell-2");
    const std::string path = "/pkg/next-2.zip";
    // The package, and the game it unpacks to, estimated as large as the package.
    const std::uint64_t needed = 2 * package.size();
    // The sentence counts in units of 1,048,576 bytes. 6,000,000 is about 5.7 of them and
    // 6,400,000 about 6.1, so a size within these bounds reads "6 MB", and so does one byte less.
    ASSERT_GT(needed, 6'000'000u);
    ASSERT_LT(needed, 6'400'000u);  // both sides of the sentence below round to 6 MB

    FakeVolume volume;
    // Set after version 1 went in against the real disk, so the fake figure affects the update
    // alone.
    home.app().volume_space = volume.seam();
    const auto game_before = testing::tree_snapshot(next_root() / "game");
    const std::string config_before = read_text(home.config_file());
    ASSERT_FALSE(game_before.empty());

    struct Case {
        const char* what;
        std::uint64_t free;
        std::string sentence;
    };
    const Case refused[] = {
        {"a nearly full disk", 1'048'576,
         "Not enough free space on /Volumes/Games: the installation needs 6 MB, 1 MB is free."},
        {"one byte short", needed - 1,
         "Not enough free space on /Volumes/Games: the installation needs 6 MB, 6 MB is free."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        volume.free = c.free;
        home.events();
        auto r = install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.sentence);
        EXPECT_EQ(server.count(path), 0u) << "a package request went out";
        EXPECT_EQ(testing::tree_snapshot(next_root() / "game"), game_before);
        EXPECT_EQ(read_text(home.config_file()), config_before);
        for (const char* gone : {"game.next", "download.zip", "download.part"})
            EXPECT_FALSE(fs::exists(next_root() / gone)) << gone;
        EXPECT_FALSE(home.app().install_activity.held());
    }
    ASSERT_FALSE(volume.asked.empty());
    // The question must be about the payload root itself, since that may lie on a different volume
    // from the settings.
    EXPECT_EQ(volume.asked.back(), next_root());

    // Bytes of an earlier attempt's part file are on the disk already.
    write_text(next_root() / "download.part", std::string(1'000'000, 'x'));
    // The 1,000,000 bytes in the part file are already taken from the disk, so the limit drops by
    // exactly that much. One byte less would be refused.
    volume.free = needed - 1'000'000;
    auto r = install();
    ASSERT_TRUE(r) << r.error();
    // The x's are not the start of the real package, so resuming from them cannot give the right
    // digest. The package has to be requested whole once, and the installation still succeeds.
    EXPECT_EQ(server.count_whole(path), 1u);
    EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
}

TEST_F(InstallTest, ContentFilesCountTowardsTheRoomNeeded) {
    const std::string package = zip_bytes(classic_package("c1"));
    publish(SimulatorId::classic, "1", package, "shell-1", {{"Game-Mac_P.pak", std::string(100, 'a')}});
    ASSERT_TRUE(install(SimulatorId::classic));

    // Same shell: only the new content file has to come, and it does not fit.
    publish(SimulatorId::classic, "2", package, "shell-1",
            {{"Game-Mac_P.pak", std::string(100, 'a')}, {"pakchunk1-Mac_P.pak", std::string(3'145'728, 'b')}});
    // 2 MiB free against a new file of 3 MiB. Nothing else has to come, so the sentence names 3
    // MB, the size of that one file.
    FakeVolume volume{.free = 2'097'152};
    home.app().volume_space = volume.seam();
    const std::string config_before = read_text(home.config_file());
    auto r = install(SimulatorId::classic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not enough free space on /Volumes/Games: the installation needs 3 MB, 2 MB is free.");
    EXPECT_EQ(server.count("/content/pakchunk1-Mac_P.pak"), 0u);
    EXPECT_EQ(read_text(home.config_file()), config_before);

    // Exactly the size of the new file is enough. The 100 bytes of the file already in place are
    // not counted, or this would be refused.
    volume.free = 3'145'728;
    ASSERT_TRUE(install(SimulatorId::classic));
    EXPECT_EQ(recorded(SimulatorId::classic).installed_version, "2");
}

TEST_F(InstallTest, RoomIsCheckedAgainWithTheUnpackedSizeBeforeUnpacking) {
    publish(SimulatorId::next, "1", zip_bytes(testing::game_package("VeltarisNext", "build-1")), "shell-1");
    ASSERT_TRUE(install());
    // A small download that unpacks to 30 MiB.
    const std::string package = zip_bytes(testing::game_package("VeltarisNext", "build-2")
                                              .file("VeltarisNext.app/Contents/Resources/zeros.bin", std::string(30 << 20, '\0')));
    // The check before the download assumes a game as large as the package, so it asks for less
    // than 2,000,000 bytes and passes with 10 MiB free. The refusal must then come from the second
    // check, which knows the real unpacked size.
    ASSERT_LT(package.size(), 1'000'000u);
    publish(SimulatorId::next, "2", package, "shell-2");

    FakeVolume volume{.free = 10 << 20};
    home.app().volume_space = volume.seam();
    const auto game_before = testing::tree_snapshot(next_root() / "game");
    const std::string config_before = read_text(home.config_file());
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not enough free space on /Volumes/Games: the installation needs 30 MB, 10 MB is free.");
    // One request shows that the download did take place, which places the refusal after it and
    // before unpacking.
    EXPECT_EQ(server.count("/pkg/next-2.zip"), 1u);
    EXPECT_EQ(testing::tree_snapshot(next_root() / "game"), game_before);
    EXPECT_EQ(read_text(home.config_file()), config_before);
    for (const char* gone : {"game.next", "game.previous", "download.part"})
        EXPECT_FALSE(fs::exists(next_root() / gone)) << gone;
    // The verified package is kept: once there is room it is unpacked without a download.
    EXPECT_EQ(fs::file_size(next_root() / "download.zip"), package.size());

    // 30 MiB for the file of zeros and 1 MiB to spare for the small rest of the bundle.
    volume.free = 31 << 20;
    ASSERT_TRUE(install());
    EXPECT_EQ(server.count("/pkg/next-2.zip"), 1u);
    EXPECT_EQ(fs::file_size(next_root() / "game/VeltarisNext.app/Contents/Resources/zeros.bin"), 30u << 20);
}

// The figure the page shows on the install button (room_needed, as get_manifest answers
// it) is the one the check before the download asks for: one byte less is refused with
// it, the figure itself passes, whatever of the installation is on disk already.
TEST_F(InstallTest, TheRoomThePageIsGivenIsTheRoomTheCheckAsksFor) {
    // Small to download, large unpacked: the check after the download refuses it, so the
    // package stays on disk between the cases.
    const std::string package = zip_bytes(classic_package("c1").file("VeltarisClassic.app/Contents/Resources/zeros.bin", std::string(20 << 20, '\0')));
    const std::uint64_t p = package.size();
    const std::uint64_t c = 3'145'728;
    publish(SimulatorId::classic, "1", package, "shell-1", {{"Game-Mac_P.pak", std::string(c, 'a')}});
    FakeVolume volume;
    home.app().volume_space = volume.seam();

    // Asks the way the page does: fetch the manifest, then work out the room from it and from what
    // is on disk now. It must be called again after each change on disk, since kept packages, part
    // files and installed content lower the figure.
    auto figure = [&] {
        auto m = block_on(home.runtime(), get_manifest(home.app(), SimulatorId::classic));
        EXPECT_TRUE(m && *m);
        return m && *m ? room_needed(home.app(), **m, SimulatorId::classic) : 0;
    };
    // Refused one byte short with the figure; then past the first check with the figure.
    auto check_boundary = [&](std::uint64_t needed) {
        // Remembered so that the refusal one byte short can be shown to happen without another
        // request for the package, whatever the earlier cases requested.
        const std::size_t requests = server.count("/pkg/classic-1.zip");
        volume.free = needed - 1;
        auto r = install(SimulatorId::classic);
        ASSERT_FALSE(r);
        const std::string refusal = "Not enough free space on /Volumes/Games: the installation needs " +
                                    size_text(needed) + ", " + size_text(needed - 1) + " is free.";
        EXPECT_EQ(r.error(), refusal);
        EXPECT_EQ(server.count("/pkg/classic-1.zip"), requests) << "a package request went out";
        volume.free = needed;
        r = install(SimulatorId::classic);
        // With exactly the figure free, the first check passes but the installation may still fail
        // later, as 20 MiB of zeros do not fit. So the test asks for a different outcome, not for
        // success.
        EXPECT_NE(r ? std::string() : r.error(), refusal);
    };

    {
        SCOPED_TRACE("nothing on disk: the package, the game as large, the content");
        const std::uint64_t needed = figure();
        // p for the archive, p again as the estimate of the unpacked game, and c for the content
        // file.
        EXPECT_EQ(needed, 2 * p + c);
        check_boundary(needed);
        ASSERT_EQ(fs::file_size(classic_root() / "download.zip"), p) << "the verified package is kept";
    }
    {
        SCOPED_TRACE("a verified package kept: only the game it unpacks to and the content");
        const std::uint64_t needed = figure();
        EXPECT_EQ(needed, p + c);
        check_boundary(needed);
    }
    {
        SCOPED_TRACE("part of the package from an earlier attempt");
        fs::remove(classic_root() / "download.zip");
        write_text(classic_root() / "download.part", package.substr(0, p / 2));
        const std::uint64_t needed = figure();
        // p / 2 rounds down, as does the length of the part file written above. With p = 101 the
        // file holds 50 bytes, and 202 - 50 = 152 are needed besides the content.
        EXPECT_EQ(needed, 2 * p - p / 2 + c);
        volume.free = needed - 1;
        auto r = install(SimulatorId::classic);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Not enough free space on /Volumes/Games: the installation needs " + size_text(needed) +
                                 ", " + size_text(needed - 1) + " is free.");
    }
    {
        SCOPED_TRACE("the game of this shell installed: only the content files still to come");
        // 1 GiB gets past both checks, so the game is really installed and the next release can be
        // a content-only one.
        volume.free = std::uint64_t{1} << 30;
        ASSERT_TRUE(install(SimulatorId::classic));
        const std::uint64_t d = 2'097'152;
        publish(SimulatorId::classic, "2", package, "shell-1", {{"Game-Mac_P.pak", std::string(c, 'a')}, {"pakchunk1-Mac_P.pak", std::string(d, 'b')}});
        const std::uint64_t needed = figure();
        // The package and the first content file are in place, so d, the size of the new file, is
        // all that counts.
        EXPECT_EQ(needed, d);
        volume.free = needed - 1;
        auto r = install(SimulatorId::classic);
        ASSERT_FALSE(r);
        // One byte below 2 MiB still rounds to 2 MB, so both figures read alike although the check
        // refuses.
        EXPECT_EQ(r.error(), "Not enough free space on /Volumes/Games: the installation needs 2 MB, 2 MB is free.");
        volume.free = needed;
        ASSERT_TRUE(install(SimulatorId::classic));
        EXPECT_EQ(recorded(SimulatorId::classic).installed_version, "2");
    }
}

// Calls the calculation directly. The first flag says that the game of this shell is installed,
// which drops the package and the unpacked game; the second says that a verified package is kept,
// which drops just the download. The content's 30 + 70 bytes count in each case, as the empty
// folder path holds none of them.
TEST(RoomNeeded, WithNothingOnDiskCountsTheWholeRelease) {
    Manifest m;
    m.size_bytes = 1000;
    m.content = {ContentFile{"a_P.pak", "u", "d", 30}, ContentFile{"b_P.pak", "u", "d", 70}};
    EXPECT_EQ(room_needed(m, fs::path(), false, false), 2100u);  // package, game as large, content
    EXPECT_EQ(room_needed(m, fs::path(), false, true), 1100u);   // a kept package
    EXPECT_EQ(room_needed(m, fs::path(), true, false), 100u);    // only the content
    // Doubling this size would wrap around to a small number and let a hopeless installation pass
    // the check, so the sum stops at the largest value.
    m.size_bytes = UINT64_MAX;
    EXPECT_EQ(room_needed(m, fs::path(), false, false), UINT64_MAX);  // capped, never wrapped
}

// The same check on a real small disk (a tmpfs), where the test may mount one.
TEST_F(InstallTest, SmallRealDiskRefusesAPackageThatDoesNotFit) {
    // 8 MiB. A stored package of 5,000,000 bytes needs a little over 10,000,000 and is refused;
    // one of 3,000,000 needs a little over 6,000,000 and fits both as an archive and unpacked.
    testing::SmallDisk disk(home.root() / "Game Disk", 8u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_TRUE(set_install_location(home.app(), disk.path().string(), SimulatorId::next));
    // The location chosen is the parent; the payload root is a folder inside it.
    const fs::path root = disk.path() / "Veltaris Next";

    std::string big = zip_bytes(
        testing::game_package().generated_file("VeltarisNext.app/Contents/Resources/data.bin", 5'000'000, 3).store());
    publish(SimulatorId::next, "1", big, "shell-1");
    auto r = install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not enough free space on " + disk.path().string() +
                             ": the installation needs 10 MB, 8 MB is free.");
    EXPECT_EQ(server.count("/pkg/next-1.zip"), 0u);
    EXPECT_FALSE(fs::exists(root / "download.part"));

    std::string small = zip_bytes(
        testing::game_package().generated_file("VeltarisNext.app/Contents/Resources/data.bin", 3'000'000, 3).store());
    publish(SimulatorId::next, "2", small, "shell-1");
    auto fits = install();
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_TRUE(fs::is_regular_file(root / "game/VeltarisNext.app/Contents/Resources/data.bin"));
}

// ---- Cancel ----

class CancelTest : public InstallTest {
protected:
    // The command as the page calls it, through the one command table.
    CommandResult cancel_command() {
        Dispatcher dispatcher{home.app()};
        register_commands(dispatcher);
        // Preset so that a command that never calls back shows up as this error instead of as an
        // empty success.
        CommandResult out = std::unexpected(std::string("no answer"));
        EXPECT_TRUE(dispatcher.is_sync("cancel_install"));
        // The callback writes to a local by reference. That works because the command is
        // synchronous, as checked just above: the answer has arrived by the time dispatch returns.
        EXPECT_TRUE(dispatcher.dispatch("cancel_install", Json::object(), [&](CommandResult r) { out = std::move(r); }));
        return out;
    }

    // Version 1 installed; version 2 published with a package of `size` stored bytes.
    std::string installed_then_published(std::uint64_t size) {
        publish(SimulatorId::next, "1", zip_bytes(testing::game_package("VeltarisNext", "build-1")), "shell-1");
        EXPECT_TRUE(install());
        std::string package = zip_bytes(testing::game_package("VeltarisNext", "build-2")
                                            .generated_file("VeltarisNext.app/Contents/Resources/data.bin", size, 9)
                                            .store());
        publish(SimulatorId::next, "2", package, "shell-2");
        // Taken after version 2 is published but before it is installed. expect_unchanged compares
        // with these two, so this function must run first.
        game_before = testing::tree_snapshot(next_root() / "game");
        config_before = read_text(home.config_file());
        return package;
    }

    // What each cancelled installation must leave: the same game tree and settings byte for byte,
    // no staging or backup folder, and the activity free for the next attempt. Download files are
    // left to the caller, as what is kept depends on when the cancel came.
    void expect_unchanged() {
        EXPECT_EQ(testing::tree_snapshot(next_root() / "game"), game_before);
        EXPECT_EQ(read_text(home.config_file()), config_before);
        EXPECT_FALSE(fs::exists(next_root() / "game.next"));
        EXPECT_FALSE(fs::exists(next_root() / "game.previous"));
        EXPECT_FALSE(home.app().install_activity.held());
    }

    std::map<std::string, std::string> game_before;
    std::string config_before;
};

TEST_F(CancelTest, StopsAStalledDownloadPromptlyAndKeepsThePartFile) {
    installed_then_published(3'000'000);
    const std::string path = "/pkg/next-2.zip";
    // The server would stay silent for 60 seconds, far beyond the 3 seconds allowed below, so an
    // end within that time can come from the cancel alone.
    server.set_fault(path, Fault{.stall_after = 1'000'000, .stall_timeout = std::chrono::seconds(60)});

    const std::size_t earlier_events = home.events().size();
    auto running = std::async(std::launch::async, [&] { return install(); });
    const fs::path part = next_root() / "download.part";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The file does not exist until the download starts; that counts as size 0, so the loop below
    // just keeps waiting.
    auto part_size = [&] {
        std::error_code ec;
        auto n = fs::file_size(part, ec);
        return ec ? std::uintmax_t{0} : n;
    };
    while (part_size() < 1'000'000 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(part_size(), 1'000'000u) << "the download did not reach the stall";

    // The command answers null at once and does not wait for the installation to stop; the test
    // watches that separately through the future.
    EXPECT_EQ(cancel_command(), CommandResult(Json(nullptr)));
    // The server stays silent: only the launcher's own check can end the command.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "not stopped promptly";
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Installation cancelled.");
    expect_unchanged();
    EXPECT_EQ(fs::file_size(part), 1'000'000u);  // kept for a later attempt
    EXPECT_FALSE(fs::exists(next_root() / "download.zip"));
    auto events = home.events();
    // Neither an install nor a done event may follow, as the run ended within its download.
    for (std::size_t i = earlier_events; i < events.size(); ++i) EXPECT_EQ(events[i].second["phase"], "download");

    // Nothing running: harmless, and no request lingers to stop the next installation.
    EXPECT_EQ(cancel_command(), CommandResult(Json(nullptr)));
    // The fault goes first, so the new request is served normally; then the connection still
    // hanging from the cancelled run is let go.
    server.clear_fault(path);
    server.release_stalls();
    auto again = install();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
}

// A cancel heard at each point of the install phase: while unpacking it stops the
// installation with the old game in place; once the swap has begun it is too late.
TEST_F(CancelTest, UnpackingCanBeCancelledTheSwapCannot) {
    struct Case {
        const char* step;  // the install step at whose event the pilot cancels
        bool stops;
    };
    // Both cases use the same setup and differ in the event at which the cancel is sent. The swap
    // cannot be stopped halfway without risking a root with no game, so a cancel arriving then is
    // accepted but has no effect.
    for (const Case c : {Case{"unpack", true}, Case{"swap", false}}) {
        SCOPED_TRACE(c.step);
        std::string package = installed_then_published(2'000'000);
        // A copy of the home's own sink. The wrapper passes each event on to it, so recording
        // continues, and it is put back after the run.
        const EventSink record = home.app().event_sink;
        home.app().event_sink = [&, record](const std::string& name, const Json& payload) {
            record(name, payload);
            // The cancel is sent from inside the event callback, before the installation can go
            // on, so it arrives at exactly this step without any timing or waiting in the test.
            if (payload.value("step", "") == c.step) EXPECT_EQ(cancel_command(), CommandResult(Json(nullptr)));
        };
        auto r = install();
        // The wrapper refers to variables of this round of the loop and must not outlive it.
        home.app().event_sink = record;
        if (c.stops) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Installation cancelled.");
            expect_unchanged();
            // The verified package stays; nothing was taken out of it for good.
            EXPECT_EQ(read_text(next_root() / "download.zip"), package);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_text(next_root() / "game/VeltarisNext.app/Contents/Resources/build.txt"), "build-2\n");
            EXPECT_EQ(recorded().installed_version, "2");
        }
        // Start the next case from a clean slate.
        ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.next = Installation{}; }));
        // Together with the cleared record above, this makes the next round's version 1 a first
        // installation again, with no kept package or old game to influence it.
        fs::remove_all(next_root());
    }
}

}  // namespace
}  // namespace veltaris
