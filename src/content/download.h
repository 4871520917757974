// Verified download: stream a file into a part file beside its destination, hash it on
// the way, report progress as "install-progress", check size and digest, then put it in
// place. The destination holds either its old content or the complete verified file.
#pragma once

#include "app/app.h"
#include "platform/http.h"
#include "settings/simulator.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltaris {

struct Progress {
    SimulatorId simulator;
    std::string phase;  // "download", "content", "install", "done"
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    // Events of a running transfer also carry its timing on the launcher's steady clock, so
    // the page can show the rate, the time left and a silent server: milliseconds since the
    // file's request was sent, and since its last byte arrived (or since the request).
    std::optional<std::uint64_t> elapsed_ms;
    std::optional<std::uint64_t> idle_ms;
    // Events of the "install" phase say which part of it runs: "unpack" (the pilot may still
    // cancel) or "swap" (the new game replaces the old one; too late to cancel).
    std::optional<std::string> step;
};
// The four members in order, then `elapsed_ms`, `idle_ms` and `step` when the event has them.
Json progress_json(const Progress& p);

void emit(const App& app, SimulatorId simulator, const std::string& phase, std::uint64_t downloaded,
          std::uint64_t total);
void emit(const App& app, const Progress& progress);

// Limits of package and content downloads: a connection that cannot be made, or a
// transfer that stalls, ends the download instead of leaving it hanging.
http::Limits download_limits();

// ---- the install engine's download loop (blocking; shared with the launcher's own update) ----

// What a streamed transfer reports after each chunk is written.
struct TransferProgress {
    std::uint64_t received = 0;
    std::uint64_t total = 0;  // the stated length, else the expected size, else 0
    std::size_t chunk = 0;
};

// One streamed GET into a part file (created, or emptied when it exists), hashed with
// SHA-256 on the way.
struct Transfer {
    std::string url;
    std::filesystem::path part;
    // Bytes at the start of the part file to keep: the rest is asked for with a Range
    // request. A 206 reply for exactly that rest is appended to them (their digest read
    // from the part file first); a 200 reply empties the part file and brings the whole
    // file; any other answer to the range fails as `range_refused`.
    std::uint64_t resume_from = 0;
    // Called when the part file has just been emptied for the whole file.
    std::function<void()> on_fresh_part;
    std::uint64_t expected_size = 0;  // 0: not known; a longer body is cut off as too_large
    std::uint64_t max_bytes = 0;      // 0: no cap beyond the expected size
    http::Limits limits = download_limits();
    // Sees the status and stated length before the part file is opened; a text refuses the
    // reply (kind `refused`, the text as message). Statuses 400-599 are refused before it.
    std::function<std::optional<std::string>(long status, std::optional<std::uint64_t> length)> on_response;
    std::function<void(const TransferProgress&)> on_progress;
    // Called often while the transfer runs and about once a second while nothing arrives.
    std::function<void()> on_tick;
    // Asked after every chunk and at every tick; true stops the transfer (kind `cancelled`)
    // within about a second, the part file keeping what arrived.
    std::function<bool()> cancelled;
    // The pilot's speed limit in bytes per second (0: none), asked at the start and about
    // once a second while the transfer runs, so a change applies within two seconds.
    std::function<std::uint64_t()> rate_limit;
};

// Holds a transfer to a rate: a token bucket refilled at the limit, holding at most a
// quarter of a second's bytes, and the receiving thread made to wait when it runs dry.
// The limit is read again about once a second.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimiter(std::function<std::uint64_t()> read_limit);
    // Accounts for `bytes` just received and waits while they run ahead of the limit, in
    // short naps that ask `stop` (true ends the wait at once; the caller stops then).
    void take(std::uint64_t bytes, const std::function<bool()>& stop);
    std::uint64_t limit() const { return limit_; }

private:
    void refill(Clock::time_point now);
    std::function<std::uint64_t()> read_;
    std::uint64_t limit_ = 0;
    double tokens_ = 0;
    Clock::time_point filled_at_, read_at_;
};
struct TransferDone {
    bool resumed = false;      // the kept bytes were taken up; `received` counts them too
    std::uint64_t received = 0;
    std::uint64_t total = 0;
    std::string sha256;  // 64 lowercase hex characters
};
struct TransferError {
    enum class Kind {
        refused,      // on_response said no
        no_response,  // no connection, no reply, or a status 400-599: the HTTP client's description
        interrupted,  // the body broke off: the HTTP client's description
        too_large,    // more bytes than expected_size or max_bytes
        file,         // the part file could not be opened or written: the OS description
        cancelled,    // `cancelled` said so
        range_refused,  // a resumed request got another range, a 416, or a part file too short
    };
    Kind kind;
    std::string message;
};
std::expected<TransferDone, TransferError> stream_to_file(http::Client& client, const Transfer& transfer);

// What the loop makes of a reply's head before the part file is touched, when the first
// `keep` bytes of the part file are to be kept (0: none) and the file is `expected_size`
// bytes long (0: not known). `Transfer::on_response` is asked only after a `whole` or
// `rest` decision.
struct ReplyDecision {
    enum class Take {
        whole,          // empty the part file; the body is the whole file
        rest,           // the body is the rest of the file, appended to the kept bytes
        status,         // a status 400-599 (kind no_response)
        range_refused,  // the answer to the range does not fit the kept bytes; `why` says how
    };
    Take take;
    std::string why;
    std::uint64_t total = 0;  // whole and rest: the file's length for progress, 0 when not known
};
ReplyDecision decide_reply(const http::ReplyHead& head, std::uint64_t keep, std::uint64_t expected_size);

// ---- the verified download of game files ----

// Below this size one stream is as fast as several.
inline constexpr std::uint64_t kRangesFrom = std::uint64_t{64} << 20;

// One file to download: where from, where to, what it must be, and how its progress events
// are labelled.
struct DownloadRequest {
    std::string url;
    std::filesystem::path destination;
    std::uint64_t expected_size = 0;              // 0: no size check
    std::optional<std::string> expected_digest;   // absent: no digest check
    std::string phase;                            // "download" or "content"
    SimulatorId simulator = SimulatorId::next;
    http::Limits limits = download_limits();
    // The pilot's cancel (Transfer::cancelled); the download then fails with "Installation
    // cancelled." and keeps its part file.
    std::function<bool()> cancelled;
    // Whether the pilot's download speed limit (config.json) applies; game and content
    // downloads take it.
    bool limited = true;
    // A package ("download" phase) of at least this many bytes, with a size and digest to
    // check, is fetched in ranges of at most `piece_bytes` on up to `max_connections`
    // connections at once; smaller files and content files come in one plain stream.
    std::uint64_t ranges_from = kRangesFrom;
    std::uint64_t piece_bytes = std::uint64_t{8} << 20;
    int max_connections = 8;
};

// Streams the request's file into the part file beside its destination (the destination
// with its extension replaced by "part") through the engine's loop, sending `phase`
// progress every time more than 2,000,000 bytes arrived or a second passed without an
// event (also while the server sends nothing), plus once at the end; checks the
// size (when non-zero) and the digest (when given), then moves the file into place. A body
// that grows beyond a non-zero expected size is cut off as an interrupted download.
//
// A download with an expected size and digest can be resumed: beside the part file a small
// record (the destination with its extension replaced by "resume") names the file the part
// file holds the start of (address, size, digest). When the record names this request's
// file and the part file is shorter than it, only the rest is asked for and the whole
// file's digest is checked at the end as always. A changed release, a server that sends
// the whole file again, or a part file that does not fit its record starts from zero; so
// does a resumed download whose digest fails, once, before the failure is given.
//
// A package of at least `ranges_from` bytes comes through the range engine instead
// (range_engine.h): single ranges on several connections, written at their offsets and
// hashed in order as they become contiguous, `downloaded` counting those bytes. Its record
// also names the ranges written ("done"), so a kill or a cut is taken up from them. A
// server that does not answer the ranges exactly as asked gets one plain stream, from as
// far as the file's start is written.
awaitable<std::expected<void, std::string>> download_verified(http::Client& client, App& app,
                                                              const DownloadRequest& request);

// SHA-256 of a whole file (streamed), 64 lowercase hex characters; nothing if unreadable.
std::optional<std::string> hash_file(const std::filesystem::path& path);

// Moves a finished file onto `destination`. An existing destination is first renamed to
// its backup name (extension + ".previous", or "file.previous" without a usable
// extension) and restored if the move fails; the backup is removed on success.
std::expected<void, std::string> replace_file(const std::filesystem::path& source,
                                              const std::filesystem::path& destination);

}  // namespace veltaris
