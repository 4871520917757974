// Downloads and verifies a 1 GiB file from the loopback update server, side by side with
// `curl -s URL | tee FILE | openssl dgst -sha256` on the same file, and reports the peak
// memory growth of the verified download. Run by hand: build/<dir>/bench/bench_download
#include "content/download.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace veltaris;
namespace fs = std::filesystem;

namespace {

// 1,073,741,824 bytes, or 1,024 MiB. The source is written in whole 1 MiB blocks, so this must
// stay a multiple of 1 MiB for the file to have exactly this size; the MiB/s figures at the end
// also rest on it.
constexpr std::uint64_t kSize = 1ull << 30;

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // strtol skips the padding after the key and stops at the unit, so "VmRSS:   5120 kB" gives
    // 5120. No matching line gives -1.
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    TempHome home;  // a fresh folder below /tmp, deleted at the end
    fs::path source = home.root() / "source.bin";
    {
        std::ofstream out(source, std::ios::binary);
        for (std::uint64_t done = 0, i = 0; done < kSize; done += 1 << 20, ++i) {
            auto block = testing::generated_bytes(1 << 20, i);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    // Hashed once from disk, outside the timings; each round's download is checked against this
    // digest.
    auto digest = hash_file(source);
    if (!digest) return 1;

    testing::UpdateServer server;
    if (!server.start()) return 1;
    server.serve_file("/big.bin", source);
    const std::string url = server.url("/big.bin");
    fs::path ours = home.root() / "payload" / "download.zip";
    fs::path theirs = home.root() / "curl.bin";

    // Starts above any real time, so the first round always replaces it.
    double best_ours = 1e9, best_curl = 1e9;
    long peak_growth_kib = 0;
    for (int round = 0; round < rounds; ++round) {
        fs::remove(ours);
        // Read before the peak is reset: VmHWM then restarts at the current resident size, and the
        // later difference is what the download added. Idle 20480 and peak 36864 give 16384 KiB,
        // printed as 16.0 MiB.
        long idle = status_kib("VmRSS:");
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
        http::Client client;
        auto start = std::chrono::steady_clock::now();
        auto r = block_on(home.runtime(), download_verified(client, home.app(), url, ours, kSize, *digest, "download",
                                                            SimulatorId::next));
        // Taken before the result check and the memory reading, so neither counts towards the
        // download time.
        double t = seconds_since(start);
        if (!r) {
            std::fprintf(stderr, "download failed: %s\n", r.error().c_str());
            return 1;
        }
        peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM:") - idle);
        best_ours = std::min(best_ours, t);

        fs::remove(theirs);
        // With pipefail a failed curl or tee fails the whole command; otherwise only the exit
        // status of openssl would count. The option is set through bash because std::system runs
        // plain sh.
        std::string cmd = "bash -o pipefail -c 'curl -s \"" + url + "\" | tee \"" + theirs.string() +
                          "\" | openssl dgst -sha256 >/dev/null'";
        start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        best_curl = std::min(best_curl, seconds_since(start));
        std::printf("round %d: launcher %.3f s, curl|tee|openssl %.3f s\n", round + 1, t, seconds_since(start));
    }
    server.stop();
    // A ratio below 1 means the launcher was faster: 1.0 s against 1.25 s gives 0.800.
    std::printf("1 GiB verified download   launcher %.3f s (%.0f MiB/s)   curl|tee|openssl %.3f s (%.0f MiB/s)   ratio %.3f (target <= 1.05)\n",
                best_ours, 1024 / best_ours, best_curl, 1024 / best_curl, best_ours / best_curl);
    std::printf("peak RSS growth over idle   %.1f MiB (target <= 32 MiB)\n", peak_growth_kib / 1024.0);
    return 0;
}
