// An update by changed entries: the new package is put together in its part file from the
// entries it shares with the kept package of the installed release and the byte ranges
// fetched from the update server, in order, its SHA-256 taken as it is written and checked
// against the manifest as every download is. The plan comes from the two packages' zip
// central directories (zip_directory.h); the new package's arrives through Range requests.
// Anything that does not add up is a reason to take the full download instead.
#pragma once

#include "app/app.h"
#include "platform/http.h"
#include "settings/simulator.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace veltaris {

// Ranges fetched at once at first, each with a request of its own, and at most.
inline constexpr int kDeltaConnections = 4;
inline constexpr int kDeltaMaxConnections = 8;
// A plan that fetches more than this share of the package takes the full download.
inline constexpr double kDeltaMaxFetchShare = 0.60;

struct DeltaRequest {
    std::string url;                    // the new package
    std::uint64_t size = 0;             // its size and digest from the manifest
    std::string sha256;
    std::filesystem::path kept;         // the kept package of the installed release
    std::uint64_t kept_size = 0;        // and what its claim says it is
    std::string kept_sha256;
    std::filesystem::path destination;  // where the verified new package goes ("download.zip")
    SimulatorId simulator = SimulatorId::next;
    http::Limits limits;
    // The pilot's cancel; the update then fails with "Installation cancelled.".
    std::function<bool()> cancelled;
    // The speed limit in bytes per second (0: none), shared by the ranges fetched at once.
    std::function<std::uint64_t()> rate_limit;
    // Sees the bytes fetched so far and the plan's total, often while the ranges arrive.
    std::function<void(std::uint64_t fetched, std::uint64_t total)> on_progress;
};

struct DeltaFailure {
    // true: the full download should follow, `message` says why for the log; false: the
    // installation stops with `message` for the pilot (a cancel, a part file that cannot be
    // written).
    bool fall_back = true;
    std::string message;
    // The kept package did not match its claim: it is of no use any more.
    bool kept_damaged = false;
};

struct DeltaDone {
    std::uint64_t fetched = 0;  // bytes of the new package that came over the line
    std::uint64_t copied = 0;   // bytes copied from the kept package
};

// Blocking. The part file beside `destination` ("download.part") is written and moved onto
// `destination` once verified; on any failure it is deleted.
std::expected<DeltaDone, DeltaFailure> delta_download(const DeltaRequest& request);

// What an update by changed entries would fetch: the new package's end records and
// central directory are asked for and the plan made, without copying or hashing anything.
struct DeltaEstimate {
    std::uint64_t download = 0;
    std::uint64_t total = 0;
};
std::expected<DeltaEstimate, std::string> estimate_delta(const DeltaRequest& request);

}  // namespace veltaris
