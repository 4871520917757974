// The install engine beside the plain tools, in one run, on one 1 GiB package of 2,000
// files served by the loopback update server:
//   verified download          beside  curl -s -o FILE URL                       (target <= 1.1)
//   unpack                     beside  cp -a of the same unpacked tree           (target <= 1.5)
//   full install (download, verify, unpack, sync, swap)
//                              beside  curl -o, openssl dgst -sha256, bsdtar -xf (target <= 1.0)
//   peak memory growth of the verified download and of the full install         (target <= 32 MiB)
//   the sync step: one syncfs of the staging file system beside per-file fsync.
//   verify files (read back and hash the installed game against its record)
//                              beside  openssl dgst -sha256 of the same files     (target <= 0.5)
//   resume: a download cut after half the package, then taken up again: the bytes the
//   second attempt transfers, as a share of the package                      (target <= 55 %)
//   speed limit: a download under a 5 MB/s limit, its rate measured over 20 s
//                                                                    (target within 10 % of the limit)
// Run by hand: build/<dir>/bench/bench_install [rounds]; "bench_install limit" runs only the
// speed limit line, "bench_install download" only the verified download's (5 rounds).
#include "content/download.h"
#include "content/file_list.h"
#include "content/install.h"
#include "content/kept_package.h"
#include "platform/files.h"
#include "platform/system.h"
#include "settings/config.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include "measure.h"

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

void shell(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A download of the package under a 5 MB/s limit (1 MB = 1,048,576 bytes, as the page
// counts), stopped after 20 s: the rate the part file grew at, and the line.
void speed_limit_line(TempHome& home, const std::string& url, std::uint64_t size, const std::optional<std::string>& digest,
                      const fs::path& work) {
    constexpr double kLimit = 5.0 * 1048576;
    constexpr auto kSpan = std::chrono::seconds(20);
    fs::create_directories(work);
    must(update_config(home.app(), [](Config& c) { c.download_speed_limit = static_cast<std::uint64_t>(kLimit); })
             .has_value(),
         "set the limit");
    http::Client client;
    DownloadRequest request{url, work / "limited.zip", size, digest, "download", SimulatorId::next};
    const auto start = std::chrono::steady_clock::now();
    request.cancelled = [&] { return std::chrono::steady_clock::now() - start >= kSpan; };
    (void)block_on(home.runtime(), download_verified(client, home.app(), request));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(fs::file_size(work / "limited.part"));
    must(update_config(home.app(), [](Config& c) { c.download_speed_limit.reset(); }).has_value(), "lift the limit");
    fs::remove(work / "limited.part");
    fs::remove(work / "limited.resume");
    const double rate = bytes / seconds;
    const double off = 100.0 * (rate - kLimit) / kLimit;
    std::printf("speed limit 5.0 MB/s        measured %.2f MB/s over %.1f s, %+.1f %% (target within 10 %%) %s\n",
                rate / 1048576, seconds, off, off >= -10 && off <= 10 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    const bool limit_only = argc > 1 && std::strcmp(argv[1], "limit") == 0;
    const bool download_only = argc > 1 && std::strcmp(argv[1], "download") == 0;
    const int rounds = limit_only ? 0 : download_only ? 5 : argc > 1 ? std::atoi(argv[1]) : 2;
    testing::UpdateServer server;
    must(server.start(), "start the loopback update server");
    Endpoints endpoints;
    endpoints.update_url = server.base_url();
    TempHome home(endpoints);  // a fresh folder below /tmp, deleted at the end
    const fs::path package = home.root() / "package.zip";

    // A game-like tree: 2,000 files of 512 KiB (already-compressed assets, so random bytes)
    // in 40 folders, deflated at the fastest level, plus the bundle's executable.
    testing::ZipBuilder zip = testing::game_package();
    for (int i = 0; i < 2000; ++i)
        zip.generated_file("VeltarisNext.app/Contents/Resources/pak" + std::to_string(i % 40) + "/asset" +
                               std::to_string(i) + ".bin",
                           512 * 1024, static_cast<std::uint64_t>(i));
    zip.symlink("VeltarisNext.app/Contents/Resources/current", "pak0");
    zip.level(1);
    must(zip.write(package).has_value(), "write the package");
    const auto digest = hash_file(package);
    const std::uint64_t size = fs::file_size(package);
    server.serve_file("/pkg/next.zip", package);
    const std::string url = server.url("/pkg/next.zip");
    Json manifest{{"simulator", "next"}, {"version", "1"},       {"downloadUrl", url}, {"sizeBytes", size},
                  {"sha256", *digest},   {"shellVersion", "1"}, {"content", Json::array()}};
    server.set_manifest("next", manifest.dump());
    must(update_config(home.app(), [](Config& c) { c.active_email = "bench@example.com"; }).has_value(), "sign in");
    std::printf("package: %.0f MiB, 2,000 files\n", size / 1048576.0);

    const fs::path work = home.root() / "work";
    if (limit_only) {
        speed_limit_line(home, url, size, digest, work);
        server.stop();
        return 0;
    }
    const fs::path root = home.data_dir() / "simulators" / "next";
    double best[10];
    std::fill(std::begin(best), std::end(best), 1e9);
    double download_peak = 0, install_peak = 0;
    double resumed_share = 100;
    enum { ours_download, curl_download, ours_unpack, cp_unpack, syncfs_step, fsync_step, ours_install, tools_install,
           ours_verify, openssl_verify };

    for (int round = 0; round < rounds; ++round) {
        fs::remove_all(work);
        fs::create_directories(work);
        shell("sync");

        // ---- download ----
        http::Client client;
        const DownloadRequest request{url, work / "download.zip", size, digest, "download", SimulatorId::next};
        double t = timed(
            [&] { must(block_on(home.runtime(), download_verified(client, home.app(), request)).has_value(), "download"); },
            &download_peak);
        best[ours_download] = std::min(best[ours_download], t);
        t = timed([&] { shell("curl -s -o " + quoted(work / "curl.bin") + " '" + url + "'"); });
        best[curl_download] = std::min(best[curl_download], t);
        fs::remove(work / "curl.bin");
        if (download_only) {
            fs::remove(work / "download.zip");
            continue;
        }

        // ---- resume: the connection is cut after half the package, then the pilot retries ----
        if (round == 0) {
            const DownloadRequest again{url, work / "resumed.zip", size, digest, "download", SimulatorId::next};
            // The package comes in ranges on several connections: every reply is cut once half
            // of the package has gone over the line in all of them together.
            server.set_fault("/pkg/next.zip", testing::Fault{.cut_total_after = size / 2});
            must(!block_on(home.runtime(), download_verified(client, home.app(), again)).has_value(), "cut download");
            server.clear_fault("/pkg/next.zip");
            server.clear_requests();
            must(block_on(home.runtime(), download_verified(client, home.app(), again)).has_value(), "resumed download");
            resumed_share = 100.0 * static_cast<double>(server.bytes_sent("/pkg/next.zip")) / static_cast<double>(size);
            fs::remove(work / "resumed.zip");
        }

        // ---- unpack, and the sync step on a freshly unpacked tree each ----
        for (int which : {syncfs_step, fsync_step}) {
            const fs::path staging = work / ("staging-" + std::to_string(which));
            fs::create_directories(staging);
            shell("sync");
            t = timed([&] { must(platform::unpack_game_package(package, staging, {}).has_value(), "unpack"); });
            best[ours_unpack] = std::min(best[ours_unpack], t);
            t = timed([&] {
                must((which == syncfs_step ? platform::sync_tree(staging) : platform::sync_each_entry(staging)).has_value(),
                     "sync");
            });
            best[which] = std::min(best[which], t);
        }
        shell("sync");
        t = timed([&] { shell("cp -a " + quoted(work / "staging-4") + " " + quoted(work / "copy")); });
        best[cp_unpack] = std::min(best[cp_unpack], t);
        fs::remove_all(work / "copy");
        fs::remove_all(work / "staging-4");
        fs::remove_all(work / "staging-5");

        // ---- full install: download, verify, unpack, sync, swap ----
        // A full install each round: the package the last round kept is not there to reuse.
        fs::remove_all(root / "game");
        remove_kept_package(root);
        shell("sync");
        t = timed(
            [&] {
                auto r = block_on(home.runtime(), install_update(home.app(), SimulatorId::next));
                must(r.has_value(), "install: " + (r ? std::string() : r.error()));
            },
            &install_peak);
        best[ours_install] = std::min(best[ours_install], t);
        fs::create_directories(work / "tools");
        shell("sync");
        t = timed([&] {
            shell("curl -s -o " + quoted(work / "tools.zip") + " '" + url + "' && openssl dgst -sha256 " +
                  quoted(work / "tools.zip") + " >/dev/null && bsdtar -xf " + quoted(work / "tools.zip") + " -C " +
                  quoted(work / "tools"));
        });
        best[tools_install] = std::min(best[tools_install], t);

        // ---- verify files: the installed tree, warm in the page cache for both ----
        shell("find " + quoted(root / "game") + " -type f -exec cat {} + >/dev/null");
        t = timed([&] {
            auto r = block_on(home.runtime(), verify_files(home.app(), SimulatorId::next));
            must(r.has_value() && r->is_object() && (*r)["damaged"].empty() && (*r)["missing"].empty(), "verify files");
        });
        best[ours_verify] = std::min(best[ours_verify], t);
        t = timed([&] {
            shell("cd " + quoted(root) + " && find game -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null");
        });
        best[openssl_verify] = std::min(best[openssl_verify], t);
        std::printf("round %d done\n", round + 1);
    }
    if (!download_only) speed_limit_line(home, url, size, digest, work);
    server.stop();

    auto line = [&](const char* what, int ours, int theirs, const char* baseline, double target) {
        double ratio = best[ours] / best[theirs];
        std::printf("%-26s launcher %7.3f s   %-36s %7.3f s   ratio %.3f (target <= %.1f) %s\n", what, best[ours], baseline,
                    best[theirs], ratio, target, ratio <= target ? "met" : "NOT MET");
    };
    std::printf("\nbest of %d rounds, 1 GiB package of 2,000 files over loopback\n", rounds);
    line("verified download", ours_download, curl_download, "curl -s -o", 1.1);
    if (download_only) return 0;
    line("unpack", ours_unpack, cp_unpack, "cp -a of the unpacked tree", 1.5);
    line("full install", ours_install, tools_install, "curl -o; openssl dgst; bsdtar -xf", 1.0);
    line("verify files", ours_verify, openssl_verify, "openssl dgst -sha256 of each file", 0.5);
    std::printf("peak memory growth         verified download %.1f MiB, full install %.1f MiB (target <= 32 MiB)\n",
                download_peak, install_peak);
    std::printf("sync step (fresh tree)     syncfs %.3f s   per-file fsync + folders %.3f s   (kept: %s)\n",
                best[syncfs_step], best[fsync_step], best[syncfs_step] <= best[fsync_step] ? "syncfs" : "per-file fsync");
    std::printf("resume after a cut at half  second attempt transferred %.1f %% of the package (target <= 55 %%) %s\n",
                resumed_share, resumed_share <= 55 ? "met" : "NOT MET");
    return 0;
}
