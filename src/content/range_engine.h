// The range engine behind every package download: the bytes a download still needs, fetched
// as single-range requests on several connections at once (a few at first, more while the
// rate grows), each written at its offset in the part file. The caller reads the file back
// in order as the bytes become contiguous (the frontier) and hashes it there; a silent
// range is asked again on another connection after one low-speed period, and a server that
// does not answer ranges exactly as asked ends the engine so the caller takes one plain
// stream instead.
#pragma once

#include "platform/http.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace veltaris {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    std::uint64_t end() const { return first + length; }
    bool operator==(const ByteRange&) const = default;
};

// Sorted, with touching and overlapping ranges merged and empty ones dropped.
std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges);
// What [0, size) holds beyond `have` (merged).
std::vector<ByteRange> missing_ranges(const std::vector<ByteRange>& have, std::uint64_t size);

// The pilot's speed limit over every connection of one download together.
class SharedLimiter;

struct RangeJob {
    std::string url;
    std::uint64_t file_size = 0;    // every reply must name this size in its Content-Range
    std::vector<ByteRange> ranges;  // the bytes to fetch; sorted, disjoint
    int fd = -1;                    // they are written here at their offsets
    // A transfer below the low-speed limit for the low-speed period counts as stalled.
    http::Limits limits;
    std::function<bool()> cancelled;
    // Bytes per second over all connections (0: none), asked about once a second. While a
    // limit holds, one connection is enough: the others finish what they have and rest.
    std::function<std::uint64_t()> rate_limit;
    std::uint64_t piece_bytes = std::uint64_t{8} << 20;  // the longest single request
    int start_connections = 2;
    int max_connections = 8;
    // The first reply alone decides whether the server serves ranges: the other
    // connections start only once it has answered with exactly the range asked for.
    bool probe = false;
};

struct RangeError {
    enum class Kind {
        refused,      // the server does not answer ranges exactly as asked (or at all)
        interrupted,  // a range broke off or stalled again after being asked once more
        no_response,  // a range got no reply, or a status 400-599, again after being asked once more
        write,        // the part file could not be written: the OS description
        cancelled,
    };
    Kind kind;
    std::string message;
};

class RangeEngine {
public:
    explicit RangeEngine(RangeJob job);
    ~RangeEngine();  // stops the connections and waits for them
    RangeEngine(const RangeEngine&) = delete;
    RangeEngine& operator=(const RangeEngine&) = delete;

    void start();
    // Ends every transfer soon; the bytes written so far stay.
    void stop();

    // The offset below which every byte to fetch is written (bytes outside the job's ranges
    // count as there): file_size once all are in.
    std::uint64_t frontier() const;
    // Waits until the frontier passes `at`, the engine ends, or `timeout` passes; gives the
    // frontier.
    std::uint64_t wait_beyond(std::uint64_t at, std::chrono::milliseconds timeout);
    // Every range written, or a failure; the connections may still be winding down.
    bool ended() const;
    std::optional<RangeError> failure() const;
    // Bytes received over the line so far.
    std::uint64_t fetched() const;
    // The bytes of the job's ranges written so far, for a record a later run can take up.
    std::vector<ByteRange> written() const;
    // How many connections were allowed at most (for tests and benchmarks).
    int peak_connections() const;

private:
    struct Piece;
    struct Attempt;
    void work(int id);
    void supervise();
    Attempt fetch(http::Client& client, std::size_t index, bool probing);
    bool stop_requested() const;
    void fail(RangeError error);
    std::uint64_t frontier_locked() const;

    RangeJob job_;
    std::unique_ptr<SharedLimiter> limiter_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;   // pieces, connections and the end: the connections wait here
    std::condition_variable progress_;  // bytes written: the reader of the frontier waits here
    std::vector<Piece> pieces_;
    std::size_t first_open_ = 0;  // the first piece not yet complete
    std::size_t done_count_ = 0;
    int active_ = 0;  // connections allowed to take pieces
    int peak_ = 0;
    bool probing_ = false;
    bool limited_ = false;  // a speed limit is in force: one connection carries it
    bool stopping_ = false;
    std::optional<RangeError> failure_;
    std::uint64_t fetched_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace veltaris
