// Unpacks a 1 GiB zip of about 2,000 files with the launcher's secure extraction, side by
// side with `bsdtar -xf` on the same archive. Run by hand: build/<dir>/bench/bench_unpack
#include "platform/archive.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace veltaris;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    TempHome home;  // a fresh folder below /tmp, deleted at the end
    fs::path package = home.root() / "download.zip";

    // A game-like tree: 2,000 files of 512 KiB (already-compressed assets, so random
    // bytes) in 40 folders, deflated at the fastest level, plus executables and links.
    testing::ZipBuilder zip = testing::game_package();
    for (int i = 0; i < 2000; ++i) {
        std::string name = "VeltarisNext.app/Contents/Resources/pak" + std::to_string(i % 40) + "/asset" +
                           std::to_string(i) + ".bin";
        zip.generated_file(name, 512 * 1024, static_cast<std::uint64_t>(i));
    }
    zip.symlink("VeltarisNext.app/Contents/Resources/current", "pak0");
    zip.level(1);
    auto start = std::chrono::steady_clock::now();
    if (auto w = zip.write(package); !w) {
        std::fprintf(stderr, "%s\n", w.error().c_str());
        return 1;
    }
    std::printf("built %.0f MiB archive in %.1f s\n", fs::file_size(package) / 1048576.0, seconds_since(start));

    double best_ours = 1e9, best_bsdtar = 1e9;
    for (int round = 0; round < rounds; ++round) {
        fs::path ours = home.root() / "ours";
        fs::path theirs = home.root() / "theirs";
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(ours);
        fs::create_directories(theirs);
        std::system("sync");

        start = std::chrono::steady_clock::now();
        auto r = platform::unpack_zip(package, ours);
        double t = seconds_since(start);
        if (!r) {
            std::fprintf(stderr, "unpack failed: %s\n", r.error().message.c_str());
            return 1;
        }
        best_ours = std::min(best_ours, t);
        std::system("sync");

        std::string cmd = "bsdtar -xf \"" + package.string() + "\" -C \"" + theirs.string() + "\"";
        start = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return 1;
        double b = seconds_since(start);
        best_bsdtar = std::min(best_bsdtar, b);
        std::printf("round %d: launcher %.3f s, bsdtar %.3f s\n", round + 1, t, b);
    }
    std::printf("1 GiB zip, 2,000 files   launcher %.3f s   bsdtar -xf %.3f s   ratio %.3f (target <= 1.1)\n",
                best_ours, best_bsdtar, best_ours / best_bsdtar);
    return 0;
}
