// What the benchmarks share: timing a piece of work with the growth of the peak resident
// size, and stopping the run at the first step that fails.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace veltaris::bench {

// A value of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key)) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

// Runs `work` and gives its seconds; `peak_mib` gets the growth of the peak resident size.
inline double timed(const std::function<void()>& work, double* peak_mib = nullptr) {
    long idle = status_kib("VmRSS:");
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // restart the peak from here
    auto start = std::chrono::steady_clock::now();
    work();
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (peak_mib) *peak_mib = std::max(*peak_mib, (status_kib("VmHWM:") - idle) / 1024.0);
    return t;
}

inline void must(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "failed: %s\n", what.c_str());
        std::exit(1);
    }
}

}  // namespace veltaris::bench
