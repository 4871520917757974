// Updates by changed entries and repairs from the kept package, beside the full update, in
// one run: a 1 GiB package of 2,000 files and a release that changes 5 % of them (and adds
// and removes a few), the loopback update server paced at 50 MB/s (50,000,000 bytes a
// second) as a fast home line.
//   update by changed entries: bytes transferred, as a share of the package (target <= 7 %)
//   update by changed entries beside the full update at the same pace          (target <= 0.2)
//   repair of two damaged files from the kept package (best of three): bytes transferred
//                                                                             (target 0)
//                              beside the unpack of the same package as an installation
//                              does it (install_shell: unpack with the record's hashes,
//                              sync, swap): the repair takes only the two files out of the
//                              package                                        (target <= 0.05)
//                              and, for the record, beside a bare unpack into the page
//                              cache (no record, nothing put on disk)
//   peak memory growth of the update by changed entries                       (target <= 32 MiB)
// An installation answers once the new tree is in place; the tree it replaced is deleted
// after the answer (PendingRemovals), here waited for outside the timed steps, so that no
// step pays for the deletion of the one before.
// Run by hand: build/<dir>/bench/bench_update
#include "content/download.h"
#include "content/install.h"
#include "content/kept_package.h"
#include "platform/system.h"
#include "platform/files.h"
#include "settings/config.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include "measure.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

using namespace veltaris;
using bench::must;
using bench::timed;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kPace = 50'000'000;
constexpr int kFiles = 2000;
constexpr std::uint64_t kFileBytes = 512 * 1024;

std::string asset(int i) {
    return "VeltarisNext.app/Contents/Resources/pak" + std::to_string(i % 40) + "/asset" + std::to_string(i) + ".bin";
}

// Release 1, or release 2: every 20th file changed (5 %), five removed, five added.
void write_release(const fs::path& out, int release) {
    testing::ZipBuilder zip = testing::game_package("VeltarisNext", "build-" + std::to_string(release));
    for (int i = 0; i < kFiles; ++i) {
        if (release == 2 && i >= kFiles - 5) continue;
        const bool changed = release == 2 && i % 20 == 7;
        zip.generated_file(asset(i), kFileBytes, static_cast<std::uint64_t>(i) + (changed ? 100'000 : 0));
    }
    if (release == 2)
        for (int i = 0; i < 5; ++i)
            zip.generated_file("VeltarisNext.app/Contents/Resources/added/asset" + std::to_string(i) + ".bin", kFileBytes,
                               200'000 + static_cast<std::uint64_t>(i));
    zip.level(1);
    must(zip.write(out).has_value(), "write release " + std::to_string(release));
}

}  // namespace

int main(int argc, char** argv) {
    // "repair": the repair lines alone, without the paced updates before them; "delta": the
    // update by changed entries and the repair, without the full update to compare with.
    const bool repair_only = argc > 1 && std::string_view(argv[1]) == "repair";
    const bool delta_only = argc > 1 && std::string_view(argv[1]) == "delta";
    testing::UpdateServer server;
    must(server.start(), "start the loopback update server");
    Endpoints endpoints;
    endpoints.update_url = server.base_url();
    TempHome home(endpoints);
    const fs::path packages = home.root() / "packages";
    fs::create_directories(packages);
    std::string digest[3];
    std::uint64_t size[3] = {0, 0, 0};
    for (int r : {1, 2}) {
        const fs::path file = packages / ("next-" + std::to_string(r) + ".zip");
        write_release(file, r);
        digest[r] = *hash_file(file);
        size[r] = fs::file_size(file);
        server.serve_file("/pkg/next-" + std::to_string(r) + ".zip", file);
    }
    auto publish = [&](int r) {
        Json m{{"simulator", "next"},
               {"version", std::to_string(r)},
               {"downloadUrl", server.url("/pkg/next-" + std::to_string(r) + ".zip")},
               {"sizeBytes", size[r]},
               {"sha256", digest[r]},
               {"shellVersion", std::to_string(r)},
               {"content", Json::array()}};
        server.set_manifest("next", m.dump());
    };
    must(update_config(home.app(), [](Config& c) { c.active_email = "bench@example.com"; }).has_value(), "sign in");
    std::string notes;
    home.app().diagnostic = [&](const std::string& line) { notes += line + "\n"; };
    auto install = [&](bool repair = false) {
        auto r = block_on(home.runtime(), install_update(home.app(), SimulatorId::next, repair));
        must(r.has_value(), "install: " + (r ? std::string() : r.error()));
    };
    auto keep = [&](bool on) {
        must(update_config(home.app(), [&](Config& c) { c.keep_download = on; }).has_value(), "setting");
    };
    const fs::path root = home.data_dir() / "simulators" / "next";
    std::printf("packages: %.0f MiB and %.0f MiB, 2,000 files, 100 changed, 5 added, 5 removed\n",
                size[1] / 1048576.0, size[2] / 1048576.0);

    // ---- the full update at the same pace: the setting as it comes (on), nothing kept
    // from release 1, so the whole package comes and is kept ----
    keep(true);
    double full = 0, delta = 0, peak = 0;
    std::uint64_t full_bytes = 0, delta_bytes = 0;
    std::size_t delta_ranges = 0;
    if (repair_only) {
        publish(2);
        install();
        home.app().removals.wait();
    } else {
        if (!delta_only) {
            publish(1);
            install();
            fs::remove(root / kKeptPackage);
            fs::remove(root / kKeptClaim);
            publish(2);
            server.set_pace(kPace);
            server.clear_requests();
            std::system("sync");
            full = timed([&] { install(); });
            full_bytes = server.bytes_sent("/pkg/next-2.zip");
            server.set_pace(0);
            home.app().removals.wait();
        }

        // ---- the update by changed entries at the same pace, from the kept package of 1 ----
        publish(1);
        install();
        home.app().removals.wait();
        must(read_package_claim(root).has_value(), "the package of 1 is kept");
        publish(2);
        server.set_pace(kPace);
        server.clear_requests();
        notes.clear();
        std::system("sync");
        delta = timed([&] { install(); }, &peak);
        delta_bytes = server.bytes_sent("/pkg/next-2.zip");
        delta_ranges = server.ranges_served().size();
        server.set_pace(0);
        must(notes.empty(), "the update fell back: " + notes);
        home.app().removals.wait();
    }

    // ---- repair of two damaged files from the kept package of 2, beside its unpack: the
    // best of three, the files damaged again before each ----
    server.clear_requests();
    double repair = 1e9;
    for (int round = 0; round < 3; ++round) {
        testing::write_text(root / "game" / asset(3), "damaged");
        fs::remove(root / "game" / asset(1234));
        notes.clear();
        std::system("sync");
        repair = std::min(repair, timed([&] { install(/*repair=*/true); }));
        must(notes.empty(), "the repair unpacked the whole game: " + notes);
        home.app().removals.wait();
    }
    const std::uint64_t repair_bytes = server.bytes_sent("/pkg/next-2.zip") + server.bytes_sent("/pkg/next-1.zip");
    // The install engine's own unpack of the same package (unpack with the record's hashes,
    // sync, swap), as a repair does it once its package is on disk.
    testing::write_text(root / "game" / asset(3), "damaged");
    std::system("sync");
    ShellHooks hooks;
    hooks.record_files = [](const fs::path&, const std::vector<platform::UnpackedFile>&) -> std::expected<void, std::string> {
        return {};
    };
    hooks.done_with_package = [](const fs::path&) {};
    fs::path replaced;
    hooks.set_aside = &replaced;
    const double engine = timed([&] {
        auto r = install_shell(root, SimulatorId::next, root / kKeptPackage, hooks);
        must(r.has_value(), "install_shell: " + (r ? std::string() : r.error()));
    });
    platform::remove_quietly(replaced);
    const fs::path staging = home.root() / "staging";
    fs::create_directories(staging);
    std::system("sync");
    const double unpack = timed([&] {
        must(platform::unpack_game_package(root / kKeptPackage, staging, {}).has_value(), "unpack");
    });
    server.stop();

    const double share = 100.0 * static_cast<double>(delta_bytes) / static_cast<double>(size[2]);
    std::printf("\n1 GiB package of 2,000 files, loopback server paced at 50 MB/s\n");
    if (!repair_only) {
        std::printf("update by changed entries  transferred %.1f MiB in %zu ranges, %.2f %% of the package (target <= 7 %%) %s\n",
                    delta_bytes / 1048576.0, delta_ranges, share, share <= 7 ? "met" : "NOT MET");
        if (delta_only)
            std::printf("update by changed entries  %7.3f s\n", delta);
        else
            std::printf("update by changed entries  %7.3f s   full update %7.3f s (%.0f MiB)   ratio %.3f (target <= 0.2) %s\n",
                        delta, full, full_bytes / 1048576.0, delta / full, delta / full <= 0.2 ? "met" : "NOT MET");
    }
    std::printf("repair from kept package   %7.3f s   the unpack as an installation does it (record, sync, swap) %7.3f s   "
                "ratio %.3f (target <= 0.05) %s; transferred %llu bytes (target 0) %s\n",
                repair, engine, repair / engine, repair / engine <= 0.05 ? "met" : "NOT MET",
                static_cast<unsigned long long>(repair_bytes), repair_bytes == 0 ? "met" : "NOT MET");
    std::printf("repair from kept package   %7.3f s   bare unpack into the page cache %7.3f s   ratio %.3f\n", repair, unpack,
                repair / unpack);
    if (!repair_only)
        std::printf("peak memory growth         update by changed entries %.1f MiB (target <= 32 MiB) %s\n", peak,
                    peak <= 32 ? "met" : "NOT MET");
    return 0;
}
