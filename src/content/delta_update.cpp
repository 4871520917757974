/*
 * Builds a new package from pieces of an old one and byte ranges asked of a server, and puts it in
 * place once its digest matches. delta_download and estimate_delta both open the old package and
 * call make_plan, which reads both zip directories and checks the steps; only delta_download goes
 * on to assemble. There one loop walks the steps in file order while the range engine, a hash of
 * the old package and OrderedHasher run beside it. Assembly carries the first failure and the stop
 * flag between them. The engine and the old package's hash must have ended before the result is
 * judged.
 */
#include "content/delta_update.h"

#include "app/state.h"
#include "content/download.h"
#include "content/install_engine.h"
#include "content/manifest.h"
#include "content/range_engine.h"
#include "content/zip_directory.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

// The unit of copying, reading back and hashing: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kBlock = std::size_t{1} << 20;
// The new package's central directory is held in memory while the plan is made.
constexpr std::uint64_t kMaxDirectoryFetch = std::uint64_t{16} << 20;
// A range whose reply breaks off after some bytes arrived is asked for again from there.
constexpr int kRangeRetries = 3;

// For failures after which the full download should follow and the kept package is still good; a
// cancel or a failed write must build its DeltaFailure with false instead.
DeltaFailure fall_back(std::string why) { return DeltaFailure{true, std::move(why), false}; }

// Only the kind decides what the caller does: fetch_to_memory turns cancelled into a stop and
// everything else into a fallback.
struct RangeFailure {
    enum class Kind { refused, broken, write, cancelled } kind;
    std::string message;
};

// One single-range request for [first, first + length) of the new package, its bytes handed
// to `put` at their offsets. A reply that breaks off after some bytes arrived is taken up from
// there, as downloads resume, and a silent one is asked once more; any answer that is not
// exactly the range asked for refuses it.
std::expected<void, RangeFailure> fetch_range(http::Client& client, const DeltaRequest& r, std::uint64_t first,
                                              std::uint64_t length,
                                              const std::function<bool(std::uint64_t, std::string_view)>& put,
                                              const std::function<bool()>& stop) {
    // Counts the bytes accepted by `put` over all attempts, so it is also the point to resume
    // from. The two retry counters likewise span the whole call and are not reset by progress.
    std::uint64_t got = 0;
    int retries = 0;
    int stalls = 0;
    while (got < length) {
        const std::uint64_t from = first + got;
        // The last byte is inclusive, as in an HTTP Range header. With first 1000 and length 500
        // the first request is 1000 to 1499; if it breaks after 200 bytes, the next one is 1200 to
        // 1499.
        const std::uint64_t last = first + length - 1;
        const std::uint64_t before = got;
        // Set by the callbacks when they refuse a reply. It is looked at before the stream's own
        // error, which would only say that the transfer was ended early.
        std::optional<RangeFailure> failure;
        auto on_response = [&](const http::ReplyHead& h) {
            if (h.status != 206) {
                failure = RangeFailure{RangeFailure::Kind::refused,
                                       h.status == 200 ? "the server sent the whole package for a range"
                                                       : "the server answered a range with " + http::status_error(h.status)};
                return false;
            }
            // The total size in the reply must equal the manifest's as well, so a file of another
            // size behind the same URL is refused before any of its bytes are used. A missing
            // length is accepted; the byte count is checked below.
            if (h.range_first != from || h.range_size != r.size || (h.length && *h.length != last - from + 1)) {
                failure = RangeFailure{RangeFailure::Kind::refused, "the server sent another range than the one asked for"};
                return false;
            }
            return true;
        };
        auto on_chunk = [&](std::string_view chunk) {
            if (stop()) {
                failure = RangeFailure{RangeFailure::Kind::cancelled, {}};
                return false;
            }
            // got never passes length, so the subtraction cannot wrap. The check comes before
            // `put`, so no byte outside the range is ever handed over.
            if (chunk.size() > length - got) {
                failure = RangeFailure{RangeFailure::Kind::refused, "the server sent more than the range asked for"};
                return false;
            }
            if (!put(first + got, chunk)) {
                failure = RangeFailure{RangeFailure::Kind::write, platform::os_error(errno)};
                return false;
            }
            got += chunk.size();
            return true;
        };
        auto on_tick = [&] { return !stop(); };
        auto streamed = client.get_stream(r.url, on_response, on_chunk, r.limits, on_tick, from, last);
        if (failure) return std::unexpected(std::move(*failure));
        // A stop seen by on_tick leaves `failure` empty, so it is asked for again here; otherwise
        // a cancel would be reported as a network error or retried.
        if (stop()) return std::unexpected(RangeFailure{RangeFailure::Kind::cancelled, {}});
        if (!streamed) {
            const bool broken = streamed.error().kind == http::StreamError::Kind::body;
            if (broken && streamed.error().stalled) {
                // The first stall is tried again even if no byte arrived; the second ends the
                // call.
                if (++stalls < 2) continue;
            } else if (broken && got > before && ++retries <= kRangeRetries) {
                continue;
            }
            return std::unexpected(RangeFailure{broken ? RangeFailure::Kind::broken : RangeFailure::Kind::refused,
                                                "a range request failed: " + streamed.error().message});
        }
        if (got < length) {
            // The reply ended cleanly but short. It shares the retry count with broken replies and
            // also needs progress, so a server that keeps sending nothing cannot hold the loop.
            if (got > before && ++retries <= kRangeRetries) continue;
            return std::unexpected(RangeFailure{RangeFailure::Kind::refused, "the server sent less than the range asked for"});
        }
    }
    return {};
}

std::expected<std::string, DeltaFailure> fetch_to_memory(http::Client& client, const DeltaRequest& r,
                                                         std::uint64_t first, std::uint64_t length) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(length));
    auto put = [&](std::uint64_t, std::string_view chunk) {
        bytes.append(chunk);
        return true;
    };
    auto stop = [&] { return r.cancelled && r.cancelled(); };
    auto fetched = fetch_range(client, r, first, length, put, stop);
    if (!fetched) {
        // `put` cannot fail here, so a cancel is the only kind that must not lead to the full
        // download.
        if (fetched.error().kind == RangeFailure::Kind::cancelled)
            return std::unexpected(DeltaFailure{false, kInstallCancelled, false});
        return std::unexpected(fall_back(fetched.error().message));
    }
    return bytes;
}

// The new package's end: its central directory and the bytes from its start to the end of
// the file, fetched with one or two range requests.
struct NextEnd {
    ZipDirectory directory;
    std::uint64_t start = 0;  // where `bytes` begins in the new package
    std::string bytes;
};

std::expected<NextEnd, DeltaFailure> fetch_next_end(http::Client& client, const DeltaRequest& r) {
    if (r.size == 0) return std::unexpected(fall_back("the package size is not known"));
    NextEnd end;
    // The guess at where the end records begin. The directory itself may start earlier, which is
    // known only after these bytes have been read.
    end.start = zip_tail_offset(r.size);
    auto tail = fetch_to_memory(client, r, end.start, r.size - end.start);
    if (!tail) return std::unexpected(tail.error());
    end.bytes = std::move(*tail);
    auto where = locate_central_directory(end.bytes, r.size);
    if (!where) return std::unexpected(fall_back("the new package's end records do not read: " + where.error()));
    // Testing the offset first keeps the subtraction from wrapping, and comparing without adding
    // the two keeps a huge cd_size from overflowing the sum.
    if (where->cd_offset > r.size || where->cd_size > r.size - where->cd_offset)
        return std::unexpected(fall_back("the new package's central directory lies outside the file"));
    // With a size of 1000, a tail from 900 and a directory at 850, bytes 850 to 899 are fetched
    // and put in front, and start becomes 850. With a directory at 920 nothing more is fetched.
    if (where->cd_offset < end.start) {
        if (end.start - where->cd_offset > kMaxDirectoryFetch)
            return std::unexpected(fall_back("the new package's central directory is too large"));
        auto head = fetch_to_memory(client, r, where->cd_offset, end.start - where->cd_offset);
        if (!head) return std::unexpected(head.error());
        end.bytes.insert(0, *head);
        end.start = where->cd_offset;
    }
    // The view is taken after the insert above, which may move the string's memory. In the example
    // with the directory at 920 it begins 20 bytes into `bytes`.
    const std::string_view cd =
        std::string_view(end.bytes).substr(static_cast<std::size_t>(where->cd_offset - end.start),
                                           static_cast<std::size_t>(where->cd_size));
    auto directory = read_central_directory(cd, *where, r.size);
    if (!directory) return std::unexpected(fall_back("the new package's central directory does not read: " + directory.error()));
    end.directory = std::move(*directory);
    return end;
}

struct Planned {
    NextEnd end;
    DeltaPlan plan;
    std::uint64_t download = 0;  // every byte that comes over the line
};

// The plan, checked to put the new package together exactly: steps back to back over the
// whole file, copies inside the kept package, the tail inside the bytes in hand.
std::expected<Planned, DeltaFailure> make_plan(http::Client& client, const DeltaRequest& r, int kept_fd) {
    auto kept = read_zip_directory_fd(kept_fd);
    if (!kept) return std::unexpected(fall_back("the kept package's central directory does not read: " + kept.error()));
    auto end = fetch_next_end(client, r);
    if (!end) return std::unexpected(end.error());
    Planned p{std::move(*end), {}, 0};
    p.plan = plan_delta(*kept, p.end.directory, p.end.start);
    std::uint64_t at = 0;
    for (const PlanStep& s : p.plan.steps) {
        // `at` is the end of the steps accepted so far and never exceeds r.size. For a size of
        // 1000 with the tail at 900, steps covering 0 to 399, 400 to 899 and 900 to 999 pass; a
        // gap, an overlap or an empty step does not.
        bool fits = s.offset == at && s.length != 0 && s.length <= r.size - at;
        if (fits && s.source == PlanStep::Source::kept)
            fits = s.source_offset <= r.kept_size && s.length <= r.kept_size - s.source_offset;
        // assemble relies on these two bounds: a tail step is cut straight out of end.bytes, and a
        // fetched range must not reach into bytes already in hand. The sum cannot overflow because
        // the length was checked first.
        if (fits && s.source == PlanStep::Source::tail) fits = s.offset >= p.end.start;
        if (fits && s.source == PlanStep::Source::fetch) fits = s.offset + s.length <= p.end.start;
        if (!fits) return std::unexpected(fall_back("the plan does not make up the new package"));
        at += s.length;
    }
    if (at != r.size) return std::unexpected(fall_back("the plan does not make up the new package"));
    // The tail and directory are counted although they have already arrived, so the share and the
    // progress total cover the whole transfer. At a limit of 0.60, 59 of 100 MB passes and 61 is
    // turned down.
    p.download = p.plan.fetch_bytes + (r.size - p.end.start);
    if (static_cast<double>(p.download) > kDeltaMaxFetchShare * static_cast<double>(r.size))
        return std::unexpected(fall_back("the update changes too much of the package (" + std::to_string(p.download) +
                                         " of " + std::to_string(r.size) + " bytes)"));
    return p;
}

int open_kept(const DeltaRequest& r) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. Type and size are then
    // taken from the descriptor, not the path, so they belong to the very file that will be read.
    int fd = ::open(r.kept.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != r.kept_size) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Closes the descriptor on every way out. Code that closes it by hand must set fd to -1, or the
// destructor would close a number that may by then belong to another file; for the same reason an
// Fd must not be copied.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The new package's digest, taken on a thread of its own from blocks handed over in the
// package's order, so that hashing runs beside the reading and writing. At most kQueued
// blocks wait; they come back for reuse.
class OrderedHasher {
public:
    OrderedHasher() {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // No thread to spare: the blocks are hashed as they are handed over.
        }
    }
    // An assembly that fails leaves without calling finish, and a std::thread destroyed while
    // joinable ends the process.
    ~OrderedHasher() { stop(); }
    OrderedHasher(const OrderedHasher&) = delete;
    OrderedHasher& operator=(const OrderedHasher&) = delete;

    // An empty block with room for kBlock bytes.
    std::string block() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) {
            std::string b;
            b.reserve(kBlock);
            return b;
        }
        // Reusing blocks keeps their memory: with the thread running at most six exist, four
        // queued, one being hashed and one being filled.
        std::string b = std::move(spare_.back());
        spare_.pop_back();
        b.clear();
        return b;
    }
    // The digest follows the order of the calls, so a single thread must hand over the blocks,
    // each exactly once and in file order.
    void put(std::string block) {
        if (!thread_.joinable()) {
            sha_.update(block);
            return;
        }
        std::unique_lock lock(mutex_);
        // Holds the caller back when hashing is slower than the disk, which bounds the memory in
        // use.
        room_.wait(lock, [this] { return queue_.size() < kQueued; });
        queue_.push_back(std::move(block));
        work_.notify_one();
    }
    // The thread is joined first, so every queued block is in the digest. Call it once, after the
    // last put.
    std::string finish() {
        stop();
        return sha_.hex();
    }

private:
    static constexpr std::size_t kQueued = 4;
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [this] { return !queue_.empty() || closing_; });
            // An empty queue after the wait means closing. Blocks still queued at that moment are
            // hashed before the thread ends.
            if (queue_.empty()) return;
            std::string b = std::move(queue_.front());
            queue_.pop_front();
            room_.notify_one();
            // Hashing runs without the lock so that the caller can go on queueing. sha_ needs no
            // lock: while the thread lives only it touches sha_, and the others do so after the
            // join or when there is no thread.
            lock.unlock();
            sha_.update(b);
            lock.lock();
            spare_.push_back(std::move(b));
        }
    }
    void stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_one();
        thread_.join();
    }
    platform::Sha256 sha_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::string> queue_;
    std::vector<std::string> spare_;
    bool closing_ = false;
    std::thread thread_;
};

// Everything the threads of one assembly share.
struct Assembly {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<DeltaFailure> failure;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> fetched{0};

    // The first failure is kept and later ones are dropped. When the kept package proves damaged,
    // for example, the stop makes the engine end as cancelled, and that must not hide the real
    // reason. The failure is stored before the flag is raised, so whoever sees stop finds it set.
    void fail(DeltaFailure f) {
        {
            std::lock_guard lock(mutex);
            if (!failure) failure = std::move(f);
        }
        stop = true;
        changed.notify_all();
    }
};

std::expected<DeltaDone, DeltaFailure> assemble(const DeltaRequest& r, http::Client& client) {
    Fd kept{open_kept(r)};
    if (kept.fd < 0) return std::unexpected(DeltaFailure{true, "the kept package is not the size its claim says", true});

    auto cancelled = [&r] { return r.cancelled && r.cancelled(); };
    // Nothing on disk has been touched yet: if the plan fails, an earlier part file and its resume
    // record stay as they were.
    auto planned = make_plan(client, r, kept.fd);
    if (!planned) return std::unexpected(planned.error());
    const DeltaPlan& plan = planned->plan;
    const NextEnd& end = planned->end;

    fs::path part = r.destination;
    part.replace_extension("part");
    fs::path record = r.destination;
    record.replace_extension("resume");
    // The part file will not be the start of the package: no record may say it is.
    platform::remove_quietly(record);
    // Opened for reading too, because fetched ranges are read back through this descriptor for the
    // digest.
    Fd out{::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)};
    if (out.fd < 0) return std::unexpected(DeltaFailure{false, platform::os_error(errno), false});

    transaction_point("delta-planned");
    Assembly a;
    a.fetched = r.size - end.start;
    // Ascending and free of overlaps, because make_plan accepted only steps that lie back to back.
    std::vector<ByteRange> ranges;
    for (const PlanStep& s : plan.steps)
        if (s.source == PlanStep::Source::fetch) ranges.push_back({s.offset, s.length});

    // The kept package is hashed again in one sequential read beside the assembly: a package
    // damaged since it was kept is not used.
    std::thread kept_check([&] {
        platform::Sha256 sha;
        std::vector<char> buffer(kBlock);
        std::uint64_t at = 0;
        while (at < r.kept_size) {
            // Asked once per block, so a failure elsewhere ends this read within about 1 MiB.
            if (a.stop) return;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, r.kept_size - at));
            if (platform::read_exactly_at(kept.fd, buffer.data(), n, at)) {
                a.fail(DeltaFailure{true, "the kept package could not be read", true});
                return;
            }
            sha.update(std::string_view(buffer.data(), n));
            at += n;
        }
        if (!digest_matches(sha.hex(), r.kept_sha256))
            a.fail(DeltaFailure{true, "the kept package does not match the release it claims to be", true});
    });

    // The changed entries, fetched by the range engine into the part file at their offsets.
    RangeJob job;
    job.url = r.url;
    job.file_size = r.size;
    job.ranges = std::move(ranges);
    job.fd = out.fd;
    job.limits = r.limits;
    // Combines both reasons to end, so any failure in the assembly also stops the requests.
    job.cancelled = [&] { return a.stop.load() || cancelled(); };
    job.rate_limit = r.rate_limit;
    job.start_connections = kDeltaConnections;
    job.max_connections = kDeltaMaxConnections;
    auto engine = std::make_unique<RangeEngine>(std::move(job));
    engine->start();
    const std::uint64_t tail_bytes = a.fetched.load();
    auto engine_failed = [&]() -> bool {
        auto e = engine->failure();
        if (!e) return false;
        if (e->kind == RangeError::Kind::cancelled) a.fail(DeltaFailure{false, kInstallCancelled, false});
        else if (e->kind == RangeError::Kind::write) a.fail(DeltaFailure{false, e->message, false});
        else a.fail(fall_back("a range request failed: " + e->message));
        return true;
    };

    // The new package in order: copies and the tail written here, fetched ranges read back
    // once they are in, every byte into the digest as it comes.
    const std::uint64_t total = planned->download;
    auto report = [&] {
        a.fetched = tail_bytes + engine->fetched();
        if (r.on_progress) r.on_progress(a.fetched.load(), total);
    };
    report();
    OrderedHasher sha;
    // Failures in the loop go through halt and leave by break, never by return: the engine must be
    // stopped and kept_check joined first.
    auto halt = [&](DeltaFailure f) { a.fail(std::move(f)); };
    std::uint64_t reported_at = 0;
    for (std::size_t i = 0; i < plan.steps.size() && !a.stop; ++i) {
        const PlanStep& s = plan.steps[i];
        if (cancelled()) {
            halt(DeltaFailure{false, kInstallCancelled, false});
            break;
        }
        if (s.source == PlanStep::Source::tail) {
            const std::string_view bytes = std::string_view(end.bytes).substr(
                static_cast<std::size_t>(s.offset - end.start), static_cast<std::size_t>(s.length));
            // substr shortens the last piece by itself: 2.5 MiB goes to the hasher as 1, 1 and 0.5
            // MiB.
            for (std::size_t at = 0; at < bytes.size(); at += kBlock) {
                std::string b = sha.block();
                b.append(bytes.substr(at, kBlock));
                sha.put(std::move(b));
            }
            if (!platform::write_all_at(out.fd, bytes, s.offset)) halt(DeltaFailure{false, platform::os_error(errno), false});
            continue;
        }
        if (s.source == PlanStep::Source::fetch) {
            // wait_beyond is called in slices of 250 ms, so that progress, a cancel and an engine
            // failure are noticed while bytes are slow. For a range at 100 of length 50 the loop
            // goes on until the value returned reaches 150.
            while (!a.stop && engine->wait_beyond(s.offset + s.length - 1, std::chrono::milliseconds(250)) <
                                  s.offset + s.length) {
                report();
                if (cancelled()) halt(DeltaFailure{false, kInstallCancelled, false});
                else engine_failed();
            }
            if (a.stop) break;
        }
        for (std::uint64_t done = 0; done < s.length && !a.stop;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, s.length - done));
            std::string block = sha.block();
            block.resize(n);
            char* buffer = block.data();
            if (s.source == PlanStep::Source::kept) {
                // read_exactly_at gives a true value on failure, while write_all_at gives true on
                // success; hence the opposite tests.
                if (platform::read_exactly_at(kept.fd, buffer, n, s.source_offset + done)) {
                    halt(DeltaFailure{true, "the kept package could not be read", true});
                    break;
                }
                if (!platform::write_all_at(out.fd, std::string_view(buffer, n), s.offset + done)) {
                    halt(DeltaFailure{false, platform::os_error(errno), false});
                    break;
                }
            } else if (platform::read_exactly_at(out.fd, buffer, n, s.offset + done)) {
                // This file is our own, so an error reading it back stops the installation and
                // does not blame the kept package.
                halt(DeltaFailure{false, platform::os_error(errno), false});
                break;
            }
            sha.put(std::move(block));
            done += n;
            // Offsets are those of the new package, so this fires about every 8 MiB of it, whether
            // the bytes were copied or fetched.
            if (s.offset + done - reported_at >= (std::uint64_t{8} << 20)) {
                // The written bytes start for the disk now, while the rest is put together,
                // instead of all at once when the unpacked game is made durable.
                platform::start_writeback(out.fd, reported_at, s.offset + done - reported_at);
                reported_at = s.offset + done;
                report();
            }
        }
    }
    // Picks up an engine failure that no wait in the loop has reported.
    if (!a.stop) engine_failed();
    // The last count must be taken while the engine exists, since report asks it for its total.
    report();
    engine->stop();
    const std::uint64_t fetched = a.fetched.load();
    engine.reset();  // every connection has ended: nothing writes the part file any more
    // The check may still be reading after the last step was written, and it can still fail the
    // assembly, so it must finish before the verdict.
    kept_check.join();

    auto give_up = [&](DeltaFailure f) {
        ::close(out.fd);
        out.fd = -1;
        platform::remove_quietly(part);
        return std::unexpected(std::move(f));
    };
    // Read without the mutex because the threads that could set it have ended. It comes before the
    // digest test so that a damaged kept package is reported as such and not as a plain mismatch.
    if (a.failure) return give_up(std::move(*a.failure));
    struct stat st {};
    if (::fstat(out.fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != r.size)
        return give_up(fall_back("the assembled package is not the size of the release"));
    if (!digest_matches(sha.finish(), r.sha256)) return give_up(fall_back("the assembled package failed the integrity check"));
    // Some file systems report a failed write only at close, so the result is checked before the
    // file is moved into place.
    if (::close(out.fd) != 0) {
        out.fd = -1;
        return give_up(DeltaFailure{false, platform::os_error(errno), false});
    }
    out.fd = -1;
    transaction_point("delta-assembled");
    if (auto placed = replace_file(part, r.destination); !placed) return give_up(DeltaFailure{false, placed.error(), false});
    return DeltaDone{fetched, plan.copy_bytes};
}

// A package so small that its end records alone are most of it is fetched whole at once.
bool too_small(std::uint64_t size) {
    // If the tail of a 100,000-byte package began at 30,000, its 70,000 bytes alone would pass the
    // 60,000 allowed, and no plan could be accepted.
    return static_cast<double>(size - zip_tail_offset(size)) > kDeltaMaxFetchShare * static_cast<double>(size);
}

}  // namespace

std::expected<DeltaDone, DeltaFailure> delta_download(const DeltaRequest& request) {
    if (request.cancelled && request.cancelled()) return std::unexpected(DeltaFailure{false, kInstallCancelled, false});
    // Decided from the size alone, before any file is opened or any request is sent.
    if (too_small(request.size)) return std::unexpected(fall_back("the package is too small to update by changed entries"));
    http::Client client;
    return assemble(request, client);
}

std::expected<DeltaEstimate, std::string> estimate_delta(const DeltaRequest& request) {
    // Not an error here: the answer is simply that the whole package would be fetched.
    if (too_small(request.size)) return DeltaEstimate{request.size, request.size};
    Fd kept{open_kept(request)};
    if (kept.fd < 0) return std::unexpected(std::string("the kept package is not the size its claim says"));
    http::Client client;
    auto planned = make_plan(client, request, kept.fd);
    // A plan over the allowed share also ends here, as an error text and not as an estimate.
    if (!planned) return std::unexpected(planned.error().message);
    return DeltaEstimate{planned->download, request.size};
}

}  // namespace veltaris
