// Crash safety of installs and of the launcher's own update, with real processes:
// veltaris-bridge installs a real package (or a signed launcher update) from the loopback
// update server and is killed with SIGKILL, at a named step of the transaction (the
// development build's test hook) or after a random delay; a new bridge is then started on
// the same home. After every kill the game (or launcher) present must run, old or new,
// nothing half-done may remain, the recorded version must not be newer than the game on
// disk, and the next attempt must succeed.
#include "content/download.h"
#include "content/install_engine.h"
#include "content/location.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/auth_server.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"
#include "updater/fixtures.h"
#include "updater/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <set>
#include <regex>
#include <thread>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One veltaris-bridge process on a home; killed (SIGKILL) or stopped (SIGTERM) by the test.
class BridgeProcess {
public:
    BridgeProcess(const fs::path& home, std::vector<std::string> args, const std::string& kill_at = "") {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        args.insert(args.begin(), {VELTARIS_BRIDGE_PATH, "--port", "0", "--auth-url", "http://127.0.0.1:9"});
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::setenv("HOME", home.c_str(), 1);
            ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
            if (kill_at.empty()) ::unsetenv("VELTARIS_TEST_KILL_AT");
            else ::setenv("VELTARIS_TEST_KILL_AT", kill_at.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line says where it listens; by then recovery at start has run.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        std::smatch m;
        static const std::regex format(R"(^BRIDGE http://127\.0\.0\.1:(\d+) ([0-9a-f]+)$)");
        if (std::regex_match(line, m, format)) {
            port_ = std::stoi(m[1]);
            token_ = m[2];
        }
    }
    ~BridgeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            (void)wait();
        }
    }

    bool ready() const { return port_ > 0; }

    // POST to the bridge; the body of the reply, or "" when the process went away.
    std::string post(const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(120, 0);
        auto r = c.Post(path, {{"X-Bridge-Token", token_}}, body, "application/json");
        return r ? r->body : "";
    }
    std::string invoke(const std::string& cmd) { return post("/invoke", R"({"cmd":")" + cmd + R"(","args":{}})"); }

    void kill_now() { ::kill(pid_, SIGKILL); }
    // The wait status once the process has ended.
    int wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string token_;
};

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// Runs a program and gives its standard output.
std::string output_of(const fs::path& program) {
    std::string out;
    if (FILE* p = ::popen(("'" + program.string() + "' 2>/dev/null").c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// A game package of some size, so that unpacking and syncing take a while.
std::string package_bytes(const std::string& build) {
    auto zip = testing::game_package("VeltarisNext", build);
    for (int i = 0; i < 120; ++i)
        zip.generated_file("VeltarisNext.app/Contents/Resources/pak/" + std::to_string(i) + ".bin", 64 * 1024,
                           static_cast<std::uint64_t>(i) + build.size());
    auto bytes = zip.store().bytes();
    return bytes.value_or("");
}

class GameCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
        publish("1", package_bytes("build-1"));
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        auto began = Clock::now();
        ASSERT_EQ(bridge.invoke("install_update"), R"({"ok":"1"})");
        install_time = Clock::now() - began;
        ASSERT_EQ(game_build(), "build-1\n");
        publish("2", package_bytes("build-2"));
    }

    void publish(const std::string& version, const std::string& package) {
        const std::string path = "/pkg/next-" + version + ".zip";
        server.serve_bytes(path, package);
        Json m = Json::object();
        m["simulator"] = "next";
        m["version"] = version;
        m["downloadUrl"] = server.url(path);
        m["sizeBytes"] = package.size();
        m["sha256"] = platform::sha256_hex(package);
        m["shellVersion"] = "shell-" + version;
        m["content"] = Json::array();
        server.set_manifest("next", m.dump());
    }

    BridgeProcess start(const std::string& kill_at = "") {
        return BridgeProcess(home.root(), {"--update-url", server.base_url()}, kill_at);
    }

    fs::path root() const { return home.data_dir() / "simulators" / "next"; }

    // What the installed game prints when started ("" when it does not run).
    std::string game_build() {
        auto exe = locate_executable(root() / "game", SimulatorId::next);
        return exe ? output_of(*exe) : "";
    }

    // "Verify files" never finds damage that is not there: after a kill the record of
    // installed files either describes the game on disk or is not used at all.
    void expect_no_false_damage(BridgeProcess& bridge, bool must_have_record) {
        Json answer = Json::parse(bridge.invoke("verify_files"), nullptr, false);
        ASSERT_TRUE(answer.contains("ok")) << answer.dump();
        const Json& report = answer["ok"];
        if (report.is_null()) {
            EXPECT_FALSE(must_have_record) << "no record after a completed install";
            return;
        }
        EXPECT_GT(report["files"].get<int>(), 120);
        EXPECT_EQ(report["damaged"], Json::array()) << "a record of another tree";
        EXPECT_EQ(report["missing"], Json::array());
    }

    // After a kill and a fresh start: the old or the new game runs, nothing half-done is
    // left, the settings name the game on disk (its release only once its content pass
    // finished), and Verify has its record; then the update goes through.
    void expect_recovered_and_update_again() {
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        expect_no_false_damage(bridge, /*must_have_record=*/true);
        const std::string build = game_build();
        EXPECT_TRUE(build == "build-1\n" || build == "build-2\n") << "the game does not run: " << build;
        EXPECT_FALSE(fs::exists(root() / "game.next"));
        EXPECT_FALSE(fs::exists(root() / "game.previous"));
        Installation recorded = read_config(home.app()).installation(SimulatorId::next);
        if (build == "build-1\n") {
            EXPECT_EQ(recorded.installed_shell_version, "shell-1");
            EXPECT_EQ(recorded.installed_version, "1");
        } else {
            // The release is claimed only once its content pass is through: until then the
            // older one (or, after a kill before the settings were written, none).
            EXPECT_EQ(recorded.installed_shell_version, "shell-2");
            EXPECT_TRUE(!recorded.installed_version || recorded.installed_version == "1" || recorded.installed_version == "2");
        }
        // Never two packages' bytes on disk.
        EXPECT_FALSE(fs::exists(root() / "download.zip") && fs::exists(root() / "download.part"));
        EXPECT_EQ(bridge.invoke("install_update"), R"({"ok":"2"})");
        EXPECT_EQ(game_build(), "build-2\n");
        recorded = read_config(home.app()).installation(SimulatorId::next);
        EXPECT_EQ(recorded.installed_shell_version, "shell-2");
        EXPECT_EQ(recorded.installed_version, "2");
        EXPECT_FALSE(fs::exists(root() / "game.next"));
        EXPECT_FALSE(fs::exists(root() / "game.previous"));
        expect_no_false_damage(bridge, /*must_have_record=*/true);
    }

    // Without the package kept at the last install, the next update downloads it whole.
    void drop_kept_package() {
        fs::remove(root() / "package.zip");
        fs::remove(root() / "package.json");
    }

    // Puts version 1 back as the installed game for the next round.
    void back_to_version_1() {
        publish("1", package_bytes("build-1"));
        BridgeProcess bridge = start();
        ASSERT_EQ(bridge.invoke("install_update"), R"({"ok":"1"})");
        publish("2", package_bytes("build-2"));
    }

    testing::UpdateServer server;
    TempHome home{};
    Clock::duration install_time{};
};

TEST_F(GameCrashTest, KilledAtEachStepOfTheTransaction) {
    const std::string path = "/pkg/next-2.zip";
    for (const char* point : {"downloaded", "listed", "unpacked", "durable", "exchanged", "activated", "recorded"}) {
        SCOPED_TRACE(point);
        {
            BridgeProcess bridge = start(point);
            ASSERT_TRUE(bridge.ready());
            EXPECT_EQ(bridge.invoke("install_update"), "");  // no answer: the process died
            EXPECT_TRUE(killed(bridge.wait()));
        }
        // A verified package still on disk is unpacked again without a download.
        const bool package_kept = fs::exists(root() / "download.zip");
        EXPECT_EQ(package_kept, std::string_view(point) == "downloaded" || std::string_view(point) == "listed");
        const auto requests = server.count(path);
        expect_recovered_and_update_again();
        if (package_kept) EXPECT_EQ(server.count(path), requests) << "the kept package was downloaded again";
        back_to_version_1();
    }
}

// The update from 1 to 2 changes two files of the package: it is put together from the
// kept package and a few ranges. Killed while it plans, while it assembles, once the new
// package is verified, and once that package is kept: the old or the new game runs, and
// the next start finishes the update.
TEST_F(GameCrashTest, KilledDuringAnUpdateByChangedEntries) {
    const std::string path = "/pkg/next-2.zip";
    const std::uint64_t size = package_bytes("build-2").size();
    for (const char* point : {"delta-planned", "delta-assembled", "kept", "unpacked"}) {
        SCOPED_TRACE(point);
        server.clear_requests();
        {
            BridgeProcess bridge = start(point);
            ASSERT_TRUE(bridge.ready());
            EXPECT_EQ(bridge.invoke("install_update"), "");
            EXPECT_TRUE(killed(bridge.wait()));
        }
        EXPECT_EQ(server.count_whole(path), 0u) << "a full download instead of the changed entries";
        EXPECT_GT(server.count(path), 0u);
        expect_recovered_and_update_again();
        EXPECT_EQ(server.count_whole(path), 0u) << "the update was finished by a full download";
        EXPECT_LT(server.bytes_sent(path), size / 4);
        back_to_version_1();
    }
}

// Killed after the new game was swapped in but before the settings said so: at the next
// start the settings follow the game on disk, so with the server back on the older release
// the next install puts that release back instead of keeping the newer game as "current".
TEST_F(GameCrashTest, KilledAfterTheSwapTheSettingsFollowTheGameOnDisk) {
    for (const char* point : {"exchanged", "activated"}) {
        SCOPED_TRACE(point);
        {
            BridgeProcess bridge = start(point);
            ASSERT_TRUE(bridge.ready());
            EXPECT_EQ(bridge.invoke("install_update"), "");
            EXPECT_TRUE(killed(bridge.wait()));
        }
        ASSERT_EQ(game_build(), "build-2\n");
        publish("1", package_bytes("build-1"));
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        Installation recorded = read_config(home.app()).installation(SimulatorId::next);
        EXPECT_EQ(recorded.installed_shell_version, "shell-2");
        EXPECT_EQ(recorded.installed_version, std::nullopt);
        expect_no_false_damage(bridge, /*must_have_record=*/true);
        EXPECT_EQ(bridge.invoke("install_update"), R"({"ok":"1"})");
        EXPECT_EQ(game_build(), "build-1\n");
        expect_no_false_damage(bridge, /*must_have_record=*/true);
        publish("2", package_bytes("build-2"));
    }
}

// Killed once the replaced game is set aside, before it is deleted: the new game is in
// place, and the next start deletes the old tree before it answers.
TEST_F(GameCrashTest, KilledBeforeTheReplacedGameIsDeletedTheNextStartDeletesIt) {
    auto set_aside_trees = [&] {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(root()))
            n += set_aside_name(root() / "game.previous", e.path().filename().string()) ? 1 : 0;
        return n;
    };
    {
        BridgeProcess bridge = start("set-aside");
        ASSERT_TRUE(bridge.ready());
        EXPECT_EQ(bridge.invoke("install_update"), "");
        EXPECT_TRUE(killed(bridge.wait()));
    }
    EXPECT_EQ(set_aside_trees(), 1u);
    ASSERT_EQ(game_build(), "build-2\n");
    BridgeProcess bridge = start();
    ASSERT_TRUE(bridge.ready());
    EXPECT_EQ(set_aside_trees(), 0u);
    EXPECT_EQ(game_build(), "build-2\n");
    expect_no_false_damage(bridge, /*must_have_record=*/true);
}

// Two launcher processes on one home: while the first downloads, the second is told at
// once that an installation runs, and touches neither the part file nor anything else;
// the first installs the package it verified, and Verify finds it intact.
TEST_F(GameCrashTest, ASecondProcessWaitsForTheInstallationOfTheFirst) {
    const std::string path = "/pkg/next-2.zip";
    const std::uint64_t size = package_bytes("build-2").size();
    drop_kept_package();  // a full download, held halfway by the server
    server.set_fault(path, testing::Fault{.stall_after = size / 2});
    BridgeProcess first = start();
    BridgeProcess second = start();
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    auto answer = std::async(std::launch::async, [&] { return first.invoke("install_update"); });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    std::error_code ec;
    while (fs::file_size(root() / "download.part", ec) != size / 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(fs::file_size(root() / "download.part"), size / 2);

    const std::string busy = R"({"error":"An installation is already in progress. Please wait."})";
    for (const char* command : {"install_update", "verify_files"}) {
        SCOPED_TRACE(command);
        const auto began = Clock::now();
        EXPECT_EQ(second.invoke(command), busy);
        EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    }
    EXPECT_EQ(second.post("/invoke", R"({"cmd":"set_install_location","args":{"parent":")" +
                                         (home.root() / "elsewhere").string() + R"("}})"),
              busy);
    EXPECT_EQ(fs::file_size(root() / "download.part"), size / 2) << "the second process touched the part file";
    EXPECT_EQ(server.count(path), 1u);

    server.release_stalls();
    EXPECT_EQ(answer.get(), R"({"ok":"2"})");
    EXPECT_EQ(game_build(), "build-2\n");
    expect_no_false_damage(second, /*must_have_record=*/true);
    EXPECT_EQ(second.invoke("install_update"), R"({"ok":"2"})");
}

TEST_F(GameCrashTest, KilledAfterRandomDelays) {
    std::mt19937 rng(std::random_device{}());
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(install_time);
    for (int round = 0; round < 8; ++round) {
        auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(rng));
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of about " + std::to_string(span.count()));
        {
            BridgeProcess bridge = start();
            ASSERT_TRUE(bridge.ready());
            auto answer = std::async(std::launch::async, [&] { return bridge.invoke("install_update"); });
            std::this_thread::sleep_for(delay);
            bridge.kill_now();
            EXPECT_TRUE(killed(bridge.wait()));
            answer.get();
        }
        expect_recovered_and_update_again();
        back_to_version_1();
    }
}

// A launcher killed in the middle of a download takes it up where it stopped: the bytes on
// disk are kept, and only the rest is asked for.
TEST_F(GameCrashTest, KilledMidDownloadTakesUpWhereItStopped) {
    const std::string path = "/pkg/next-2.zip";
    const std::uint64_t size = package_bytes("build-2").size();
    const std::uint64_t half = size / 2;
    drop_kept_package();  // a full download, held halfway by the server
    server.set_fault(path, testing::Fault{.stall_after = half});
    {
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        auto answer = std::async(std::launch::async, [&] { return bridge.invoke("install_update"); });
        // The server holds back the second half; what arrived reaches the part file.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        std::error_code ec;
        while (fs::file_size(root() / "download.part", ec) != half && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bridge.kill_now();
        EXPECT_TRUE(killed(bridge.wait()));
        server.release_stalls();
        answer.get();
    }
    ASSERT_EQ(fs::file_size(root() / "download.part"), half);
    ASSERT_TRUE(fs::exists(root() / "download.resume"));
    server.clear_fault(path);
    server.clear_requests();

    expect_recovered_and_update_again();
    std::vector<std::string> ranges;
    for (const auto& r : server.requests())
        if (r.path == path) ranges.push_back(r.headers.contains("Range") ? r.headers.at("Range") : "");
    EXPECT_EQ(ranges, std::vector<std::string>{"bytes=" + std::to_string(half) + "-"});
    EXPECT_EQ(server.bytes_sent(path), size - half);
    EXPECT_FALSE(fs::exists(root() / "download.part"));
    EXPECT_FALSE(fs::exists(root() / "download.resume"));
}

// A package large enough to come in ranges on several connections: killed while every
// range is held halfway, the launcher leaves a record that names only bytes that are in the
// part file, and the next run asks for exactly the bytes the record does not name.
TEST_F(GameCrashTest, KilledMidRangedDownloadTakesUpTheRangesOnDisk) {
    const std::string path = "/pkg/next-2.zip";
    auto zip = testing::game_package("VeltarisNext", "build-2");
    for (int i = 0; i < 121; ++i)
        zip.generated_file("VeltarisNext.app/Contents/Resources/pak/" + std::to_string(i) + ".bin", 64 * 1024,
                           static_cast<std::uint64_t>(i) + 7);
    for (int i = 0; i < 72; ++i)
        zip.generated_file("VeltarisNext.app/Contents/Resources/pak/big" + std::to_string(i) + ".bin", 1 << 20,
                           static_cast<std::uint64_t>(i) + 500);
    const std::string package = zip.store().bytes().value_or("");
    ASSERT_GE(package.size(), kRangesFrom);
    publish("2", package);
    drop_kept_package();
    server.set_fault(path, testing::Fault{.stall_after = 3'000'000, .ranges_only = true});

    auto recorded = [&] {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> done;
        auto j = Json::parse(testing::read_text(root() / "download.resume"), nullptr, false);
        if (j.is_object() && j.contains("done"))
            for (const auto& pair : j["done"]) done.emplace_back(pair[0].get<std::uint64_t>(), pair[1].get<std::uint64_t>());
        return done;
    };
    auto total = [](const std::vector<std::pair<std::uint64_t, std::uint64_t>>& done) {
        std::uint64_t n = 0;
        for (const auto& [first, length] : done) n += length;
        return n;
    };
    {
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        auto answer = std::async(std::launch::async, [&] { return bridge.invoke("install_update"); });
        // Two connections, each held after 3,000,000 bytes of its range.
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (total(recorded()) < 6'000'000 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bridge.kill_now();
        EXPECT_TRUE(killed(bridge.wait()));
        server.release_stalls();
        answer.get();
    }
    const auto done = recorded();
    const std::uint64_t kept = total(done);
    ASSERT_GE(kept, 6'000'000u);
    ASSERT_GE(done.size(), 2u) << "ranges from more than one connection";
    const std::string part = testing::read_text(root() / "download.part");
    for (const auto& [first, length] : done) {
        ASSERT_LE(first + length, part.size());
        EXPECT_TRUE(part.compare(first, length, package, first, length) == 0) << "bytes at " << first;
    }
    server.clear_fault(path);
    server.clear_requests();

    expect_recovered_and_update_again();
    EXPECT_EQ(server.bytes_sent(path), package.size() - kept);
    EXPECT_EQ(server.count_whole(path), 0u);
    EXPECT_FALSE(fs::exists(root() / "download.part"));
    EXPECT_FALSE(fs::exists(root() / "download.resume"));
}

// ---- the launcher's own update ----

using updater::testing::KeyPair;
using updater::testing::TarBuilder;

class LauncherCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        keys = updater::testing::make_keys(home.root() / "keys", "release");
        unit = home.root() / "apps" / "veltaris-launcher";
        write_launcher(unit, "1.1.0");
        const std::string archive = TarBuilder()
                                        .file("veltaris-launcher", "#!/bin/sh\necho launcher 1.2.0\n", 0755)
                                        .file("VERSION", "1.2.0\n")
                                        .file("share/blob.bin", updater::testing::noise(4 << 20, 3))
                                        .file(updater::kPortableMarker, "")
                                        .bytes();
        const fs::path file = home.root() / "publish" / "launcher.tar.gz";
        updater::testing::write_text(file, archive);
        const std::string signature =
            updater::testing::sign(keys, file, updater::expected_trusted_comment("1.2.0"));
        server.serve_bytes("/dl/launcher.tar.gz", archive);
        server.set_update_feed(200, Json{{"version", "1.2.0"},
                                         {"url", server.url("/dl/launcher.tar.gz")},
                                         {"signature", updater::testing::base64(signature)}}
                                        .dump());
    }

    static void write_launcher(const fs::path& folder, const std::string& version) {
        fs::remove_all(folder);
        updater::testing::write_text(folder / "veltaris-launcher", "#!/bin/sh\necho launcher " + version + "\n", 0755);
        updater::testing::write_text(folder / "VERSION", version + "\n");
        updater::testing::write_text(folder / updater::kPortableMarker, "");
    }

    BridgeProcess start(const std::string& kill_at = "") {
        return BridgeProcess(home.root(),
                             {"--update-url", server.base_url(), "--updater-pubkey", keys.public_base64(),
                              "--install-unit", unit.string()},
                             kill_at);
    }

    // The unit holds one whole launcher, old or new, that runs; nothing else is left.
    void expect_recovered_and_update_again() {
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        const std::string said = output_of(unit / "veltaris-launcher");
        const std::string version = updater::testing::read_text(unit / "VERSION");
        EXPECT_TRUE(said == "launcher 1.1.0\n" || said == "launcher 1.2.0\n") << "the launcher does not run: " << said;
        EXPECT_EQ(said, "launcher " + version);
        EXPECT_FALSE(fs::exists(unit.parent_path() / "veltaris-launcher.previous"));
        EXPECT_FALSE(fs::exists(unit.parent_path() / ".veltaris-launcher.update"));
        EXPECT_EQ(bridge.post("/shell/updater/install", "{}"), R"({"ok":null})");
        EXPECT_EQ(output_of(unit / "veltaris-launcher"), "launcher 1.2.0\n");
        write_launcher(unit, "1.1.0");
    }

    testing::UpdateServer server;
    TempHome home{};
    KeyPair keys;
    fs::path unit;
};

TEST_F(LauncherCrashTest, KilledAtEachStepOfTheUpdate) {
    for (const char* point : {"verified", "unpacked", "durable", "exchanged", "activated"}) {
        SCOPED_TRACE(point);
        {
            BridgeProcess bridge = start(point);
            ASSERT_TRUE(bridge.ready());
            EXPECT_EQ(bridge.post("/shell/updater/install", "{}"), "");
            EXPECT_TRUE(killed(bridge.wait()));
        }
        expect_recovered_and_update_again();
    }
}

TEST_F(LauncherCrashTest, KilledAfterRandomDelays) {
    Clock::duration update_time;
    {
        BridgeProcess bridge = start();
        auto began = Clock::now();
        ASSERT_EQ(bridge.post("/shell/updater/install", "{}"), R"({"ok":null})");
        update_time = Clock::now() - began;
        write_launcher(unit, "1.1.0");
    }
    std::mt19937 rng(std::random_device{}());
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(update_time);
    for (int round = 0; round < 8; ++round) {
        auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, span.count())(rng));
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of about " + std::to_string(span.count()));
        {
            BridgeProcess bridge = start();
            ASSERT_TRUE(bridge.ready());
            auto answer = std::async(std::launch::async, [&] { return bridge.post("/shell/updater/install", "{}"); });
            std::this_thread::sleep_for(delay);
            bridge.kill_now();
            EXPECT_TRUE(killed(bridge.wait()));
            answer.get();
        }
        expect_recovered_and_update_again();
    }
}

// ---- settings writes ----

// A sign-in records the account's refresh token in the settings file through a temporary
// file renamed into place. A launcher killed between the two leaves that file behind; the
// next start must delete it, so that no refresh token outlives a sign-out.

constexpr const char* kApiKey = "sb_publishable_crash_test_key_0123456789abcdef";

class SettingsCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(auth.start());
        for (int i = 0; i < 40; ++i) auth.add_user(pilot(i), "pw");
    }

    static std::string pilot(int i) { return "pilot" + std::to_string(i) + "@example.com"; }

    BridgeProcess start(const std::string& kill_at = "") {
        return BridgeProcess(home.root(), {"--auth-url", auth.url(), "--auth-key", kApiKey, "--update-url", "http://127.0.0.1:9"},
                             kill_at);
    }

    static std::string call(BridgeProcess& bridge, const std::string& cmd, const Json& args = Json::object()) {
        return bridge.post("/invoke", Json{{"cmd", cmd}, {"args", args}}.dump());
    }
    static std::string sign_in(BridgeProcess& bridge, const std::string& email) {
        return call(bridge, "sign_in", {{"email", email}, {"password", "pw"}, {"remember", true}});
    }

    // Temporary files of settings writes in the settings folder.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(home.config_dir())) {
            std::string name = e.path().filename().string();
            if (name.starts_with(".config.json.tmp-")) names.push_back(name);
        }
        return names;
    }

    // The refresh tokens of the loopback service found in files under the home, but
    // `except`.
    std::set<std::string> tokens_in_files(const fs::path& except = {}) const {
        static const std::regex token("vrt_[0-9a-f]{32}");
        std::set<std::string> found;
        for (const auto& e : fs::recursive_directory_iterator(home.root())) {
            if (!e.is_regular_file() || e.path() == except) continue;
            std::string text = testing::read_text(e.path());
            for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it)
                found.insert(it->str());
        }
        return found;
    }

    AuthServer auth{kApiKey};
    TempHome home{};
};

TEST_F(SettingsCrashTest, KilledBetweenTheTemporaryFileAndTheRename) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            BridgeProcess bridge = start("settings-staged");
            ASSERT_TRUE(bridge.ready());
            EXPECT_EQ(sign_in(bridge, pilot(round)), "");  // no answer: the process died
            EXPECT_TRUE(killed(bridge.wait()));
        }
        // The kill came with the new settings written beside the file, token and all.
        ASSERT_EQ(leftovers().size(), 1u);
        ASSERT_EQ(tokens_in_files(home.config_file()).size(), 1u);

        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_EQ(tokens_in_files(home.config_file()), std::set<std::string>{}) << "a refresh token outside config.json";

        // The settings are whole and the next sign-in and sign-out go through; afterwards no
        // refresh token is left anywhere.
        EXPECT_EQ(sign_in(bridge, pilot(round)), R"({"ok":")" + pilot(round) + R"("})");
        EXPECT_EQ(tokens_in_files().size(), 1u);
        EXPECT_EQ(call(bridge, "sign_out"), R"({"ok":null})");
        EXPECT_EQ(tokens_in_files(), std::set<std::string>{});
        Config config = read_config(home.app());
        ASSERT_EQ(config.accounts.size(), static_cast<std::size_t>(round) + 1);
        EXPECT_EQ(config.active_email, pilot(round));
    }
}

TEST_F(SettingsCrashTest, KilledDuringBackToBackSignInsAfterRandomDelays) {
    // How long a run of sign-ins takes, to choose the delays from.
    Clock::duration span;
    {
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        auto began = Clock::now();
        for (int i = 0; i < 10; ++i) ASSERT_EQ(sign_in(bridge, pilot(i)), R"({"ok":")" + pilot(i) + R"("})");
        span = Clock::now() - began;
    }
    std::mt19937 rng(std::random_device{}());
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(span);
    for (int round = 0; round < 8; ++round) {
        auto delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, micros.count())(rng));
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us of about " + std::to_string(micros.count()));
        {
            BridgeProcess bridge = start();
            ASSERT_TRUE(bridge.ready());
            std::atomic<bool> stop{false};
            std::thread signing([&] {
                for (int i = 10; !stop && i < 40; ++i)
                    if (sign_in(bridge, pilot(i)).empty()) break;
            });
            std::this_thread::sleep_for(delay);
            bridge.kill_now();
            EXPECT_TRUE(killed(bridge.wait()));
            stop = true;
            signing.join();
        }
        BridgeProcess bridge = start();
        ASSERT_TRUE(bridge.ready());
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        EXPECT_EQ(tokens_in_files(home.config_file()), std::set<std::string>{}) << "a refresh token outside config.json";
        // The file is whole: every account recorded before the kill reads back.
        EXPECT_GE(read_config(home.app()).accounts.size(), 10u);
        // Every remembered account goes; so does every token.
        for (const auto& a : read_config(home.app()).accounts)
            EXPECT_EQ(call(bridge, "remove_account", {{"email", a.email}}), R"({"ok":null})");
        EXPECT_EQ(tokens_in_files(), std::set<std::string>{});
        for (int i = 0; i < 10; ++i) ASSERT_EQ(sign_in(bridge, pilot(i)), R"({"ok":")" + pilot(i) + R"("})");
    }
}

}  // namespace
}  // namespace veltaris
