// The pilot's download speed limit in the download loop, against the loopback update
// server: the rate is held (measured on the launcher's own clock in the progress events),
// a change made while a download runs takes effect, and a cancel is heard while the loop
// waits for the limit.
#include "content/download.h"
#include "platform/sha256.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <atomic>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using platform::sha256_hex;

constexpr std::uint64_t kMiB = 1'048'576;

class SpeedLimitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    void limit(std::optional<std::uint64_t> bytes_per_second) {
        ASSERT_TRUE(update_config(home.app(), [&](Config& c) { c.download_speed_limit = bytes_per_second; }));
    }

    std::expected<void, std::string> download(const std::string& body, std::function<bool()> cancelled = {}) {
        server.serve_bytes("/pkg.zip", body);
        DownloadRequest request{server.url("/pkg.zip"), home.root() / "payload" / "download.zip", body.size(),
                                sha256_hex(body), "download", SimulatorId::next};
        request.cancelled = std::move(cancelled);
        return block_on(home.runtime(), download_verified(client, home.app(), request));
    }

    // Calls `on_event` with every progress payload as it is sent (from the download's thread).
    void watch(std::function<void(const Json&)> on_event) {
        auto record = home.app().event_sink;
        home.app().event_sink = [record, on_event](const std::string& name, const Json& payload) {
            record(name, payload);
            on_event(payload);
        };
    }

    std::vector<Json> events() {
        std::vector<Json> out;
        for (auto& [name, payload] : home.events())
            if (payload.contains("elapsed_ms")) out.push_back(payload);
        return out;
    }

    testing::UpdateServer server;
    TempHome home;
    http::Client client;
};

TEST_F(SpeedLimitTest, TheRateStaysAtTheLimit) {
    limit(kMiB);  // 1.0 MB/s
    const std::string body = testing::generated_bytes(3 * kMiB, 7);
    auto done = download(body);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::read_text(home.root() / "payload" / "download.zip"), body);
    auto seen = events();
    ASSERT_FALSE(seen.empty());
    // Never ahead of the limit by more than the bucket's quarter second and a chunk or two.
    for (const Json& e : seen) {
        const double allowed = kMiB * (e["elapsed_ms"].get<double>() / 1000.0) + kMiB / 4 + 256 * 1024;
        EXPECT_LE(e["downloaded"].get<double>(), allowed) << e.dump();
    }
    // Unlimited, loopback takes a few milliseconds for this.
    EXPECT_GE(seen.back()["elapsed_ms"].get<std::uint64_t>(), 2500u) << seen.back().dump();
}

TEST_F(SpeedLimitTest, LiftingTheLimitWhileItRunsTakesEffect) {
    limit(kMiB / 4);  // 0.25 MB/s: 24 s for the file
    const std::string body = testing::generated_bytes(6 * kMiB, 8);
    std::atomic<bool> lifted{false};
    watch([&](const Json& e) {
        if (e["downloaded"].get<std::uint64_t>() > 0 && !lifted.exchange(true))
            (void)update_config(home.app(), [](Config& c) { c.download_speed_limit.reset(); });
    });
    auto done = download(body);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(lifted);
    EXPECT_LT(events().back()["elapsed_ms"].get<std::uint64_t>(), 10'000u) << "the lifted limit still held";
}

TEST_F(SpeedLimitTest, SettingALimitWhileItRunsTakesEffect) {
    // The server holds the body back after 1 MiB until the test has set a limit.
    const std::string body = testing::generated_bytes(8 * kMiB, 9);
    server.set_fault("/pkg.zip", testing::Fault{.stall_after = kMiB});
    std::atomic<bool> set{false};
    watch([&](const Json& e) {
        if (e["downloaded"].get<std::uint64_t>() >= kMiB && !set.exchange(true)) {
            (void)update_config(home.app(), [](Config& c) { c.download_speed_limit = kMiB; });
            server.release_stalls();
        }
    });
    server.serve_bytes("/pkg.zip", body);
    DownloadRequest request{server.url("/pkg.zip"), home.root() / "payload" / "download.zip", body.size(),
                            sha256_hex(body), "download", SimulatorId::next};
    auto done = block_on(home.runtime(), download_verified(client, home.app(), request));
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(set);
    // 7 MiB at 1 MB/s after the change; two seconds at most ran unlimited.
    EXPECT_GE(events().back()["elapsed_ms"].get<std::uint64_t>(), 4'000u) << "the new limit was not taken up";
}

TEST_F(SpeedLimitTest, ACancelIsHeardWhileTheLimitHoldsTheDownload) {
    limit(kMiB / 10);  // 0.1 MB/s
    const std::string body = testing::generated_bytes(4 * kMiB, 10);
    std::atomic<bool> cancel{false};
    watch([&](const Json& e) {
        if (e["downloaded"].get<std::uint64_t>() > 0) cancel = true;
    });
    const auto began = std::chrono::steady_clock::now();
    auto done = download(body, [&] { return cancel.load(); });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), kInstallCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_GT(fs::file_size(home.root() / "payload" / "download.part"), 0u) << "the kept bytes went";
}

// A package that comes in ranges on several connections: the limit holds over all of them
// together, and a limit set while they run reaches them within two seconds.
TEST_F(SpeedLimitTest, TheLimitHoldsOverEveryConnectionOfARangedDownload) {
    auto ranged = [&](const std::string& body, std::uint64_t piece) {
        server.serve_bytes("/pkg.zip", body);
        DownloadRequest request{server.url("/pkg.zip"), home.root() / "payload" / "download.zip", body.size(),
                                sha256_hex(body), "download", SimulatorId::next};
        request.ranges_from = 1;
        request.piece_bytes = piece;
        return block_on(home.runtime(), download_verified(client, home.app(), request));
    };
    {
        SCOPED_TRACE("a limit from the start");
        limit(kMiB);
        const std::string body = testing::generated_bytes(3 * kMiB, 17);
        auto done = ranged(body, 256 * 1024);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(testing::read_text(home.root() / "payload" / "download.zip"), body);
        EXPECT_GE(server.ranges_served().size(), 12u);
        auto seen = events();
        ASSERT_FALSE(seen.empty());
        for (const Json& e : seen) {
            const double allowed = kMiB * (e["elapsed_ms"].get<double>() / 1000.0) + kMiB / 4 + 512 * 1024;
            EXPECT_LE(e["downloaded"].get<double>(), allowed) << e.dump();
        }
        EXPECT_GE(seen.back()["elapsed_ms"].get<std::uint64_t>(), 2500u) << seen.back().dump();
    }
    limit(std::nullopt);
    home.events();
    server.clear_requests();
    {
        SCOPED_TRACE("a limit set while the ranges run");
        // Both ranges are held after 1 MiB until the test has set a limit.
        const std::string body = testing::generated_bytes(8 * kMiB, 18);
        server.set_fault("/pkg.zip", testing::Fault{.stall_after = kMiB, .stall_timeout = std::chrono::milliseconds(2000),
                                                    .ranges_only = true});
        std::atomic<bool> set{false};
        watch([&](const Json& e) {
            if (e["downloaded"].get<std::uint64_t>() >= kMiB && !set.exchange(true)) {
                (void)update_config(home.app(), [](Config& c) { c.download_speed_limit = kMiB; });
                server.release_stalls();
            }
        });
        auto done = ranged(body, 4 * kMiB);
        ASSERT_TRUE(done) << done.error();
        ASSERT_TRUE(set);
        EXPECT_EQ(testing::read_text(home.root() / "payload" / "download.zip"), body);
        // At least 6 MiB of the two ranges came after the change, at 1 MB/s over both.
        EXPECT_GE(events().back()["elapsed_ms"].get<std::uint64_t>(), 4'000u) << "the new limit was not taken up";
    }
}

}  // namespace
}  // namespace veltaris
