// Crash safety of a repair from the kept package, with real processes: veltaris-bridge
// puts back damaged files of an installed game and is killed with SIGKILL at a named step
// (the development build's test hook): while a file is half written, once every file is
// written and checked, after the first is in place, and once all are. After every kill each
// file of the game is either the damaged one it replaced or the release's, never a mix;
// the next start leaves no temporary file behind, and the repair then goes through.
#include "content/location.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/bridge_process.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr const char* kRes = "VeltarisNext.app/Contents/Resources/";

std::string package_bytes() {
    auto zip = testing::game_package("VeltarisNext", "build-1");
    for (int i = 0; i < 60; ++i)
        zip.generated_file(std::string(kRes) + "pak" + std::to_string(i % 3) + "/" + std::to_string(i) + ".bin",
                           i % 20 == 0 ? 1'500'000 : 64 * 1024, static_cast<std::uint64_t>(i) + 5);
    auto bytes = zip.bytes();
    return bytes.value_or("");
}

// Every regular file below the folder, path to bytes.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() && !e.is_symlink()) out[e.path().lexically_relative(folder).string()] = read_text(e.path());
    return out;
}

bool is_temporary(const std::string& path) { return fs::path(path).filename().string().starts_with(".veltaris-repair"); }

class RepairCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "pilot@example.com"; }));
        const std::string bytes = package_bytes();
        ASSERT_FALSE(bytes.empty());
        server.serve_bytes("/pkg/next-1.zip", bytes);
        Json m{{"simulator", "next"},
               {"version", "1"},
               {"downloadUrl", server.url("/pkg/next-1.zip")},
               {"sizeBytes", bytes.size()},
               {"sha256", platform::sha256_hex(bytes)},
               {"shellVersion", "shell-1"},
               {"content", Json::array()}};
        server.set_manifest("next", m.dump());
        auto bridge = start("");
        ASSERT_TRUE(bridge->started());
        ASSERT_EQ(bridge->invoke("install_update", Json::object(), 120), Json({{"ok", "1"}}));
        release = tree(game());
    }

    fs::path game() const { return home.data_dir() / "simulators" / "next" / "game"; }

    std::unique_ptr<testing::Bridge> start(const std::string& kill_at) {
        if (kill_at.empty()) ::unsetenv("VELTARIS_TEST_KILL_AT");
        else ::setenv("VELTARIS_TEST_KILL_AT", kill_at.c_str(), 1);
        auto bridge = std::make_unique<testing::Bridge>(std::vector<std::string>{"--update-url", server.base_url()},
                                                        home.root());
        ::unsetenv("VELTARIS_TEST_KILL_AT");
        return bridge;
    }

    // Damages three files: one the check finds changed at its length (a large one, written
    // in several blocks), one cut short, one deleted.
    void damage() {
        std::string changed = release.at(big);
        for (std::size_t i = 0; i < changed.size(); i += 4096) changed[i] ^= 0x55;
        write_text(game() / big, changed);
        fs::resize_file(game() / cut, 100);
        fs::remove(game() / gone);
    }

    testing::UpdateServer server;
    TempHome home;
    std::map<std::string, std::string> release;
    const std::string big = std::string(kRes) + "pak0/0.bin";
    const std::string cut = std::string(kRes) + "pak1/7.bin";
    const std::string gone = std::string(kRes) + "pak2/8.bin";
};

TEST_F(RepairCrashTest, KilledAtEachStepEveryFileIsTheOldOneOrTheReleases) {
    struct Point {
        const char* name;
        std::size_t restored;  // damaged files back as the release has them at the kill
    };
    for (const Point& point : {Point{"repair-writing", 0}, Point{"repair-written", 0}, Point{"repair-placed", 1},
                               Point{"repair-synced", 3}}) {
        SCOPED_TRACE(point.name);
        damage();
        const auto damaged = tree(game());
        {
            auto bridge = start(point.name);
            ASSERT_TRUE(bridge->started());
            Json checked = bridge->invoke("verify_files");
            ASSERT_TRUE(checked.contains("ok")) << checked.dump();
            ASSERT_EQ(checked["ok"]["damaged"].size() + checked["ok"]["missing"].size(), 3u) << checked.dump();
            EXPECT_TRUE(bridge->invoke("repair_files", Json::object(), 120).is_null()) << "the repair answered";
            for (int i = 0; i < 200 && bridge->running(); ++i) ::usleep(10'000);
            EXPECT_FALSE(bridge->running());
            EXPECT_TRUE(WIFSIGNALED(bridge->wait_status()) && WTERMSIG(bridge->wait_status()) == SIGKILL);
        }

        // Each file the old one or the release's; temporary files aside, nothing else.
        std::size_t restored = 0;
        const auto after = tree(game());
        for (const auto& [path, bytes] : after) {
            if (is_temporary(path) || path == ".veltaris-findings.json") continue;
            ASSERT_TRUE(release.contains(path)) << "an unknown file " << path;
            auto old = damaged.find(path);
            const bool was_damaged = old == damaged.end() || old->second != release.at(path);
            EXPECT_TRUE(bytes == release.at(path) || (old != damaged.end() && bytes == old->second))
                << path << " is neither the old file nor the release's";
            if (was_damaged && bytes == release.at(path)) ++restored;
        }
        for (const auto& [path, bytes] : release)
            if (!after.contains(path)) EXPECT_FALSE(damaged.contains(path)) << path << " went missing";
        EXPECT_EQ(restored, point.restored);

        // The next start sweeps the temporary files; the repair then goes through.
        auto bridge = start("");
        ASSERT_TRUE(bridge->started());
        for (const auto& [path, bytes] : tree(game())) EXPECT_FALSE(is_temporary(path)) << path << " left behind";
        EXPECT_EQ(bridge->invoke("repair_files", Json::object(), 120), Json({{"ok", "1"}}));
        EXPECT_EQ(tree(game()), release);
        Json checked = bridge->invoke("verify_files");
        EXPECT_EQ(checked["ok"]["damaged"], Json::array()) << checked.dump();
        EXPECT_EQ(checked["ok"]["missing"], Json::array()) << checked.dump();
        EXPECT_EQ(server.count("/pkg/next-1.zip"), 1u) << "a repair downloaded the package";
    }
}

}  // namespace
}  // namespace veltaris
