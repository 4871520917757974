#include "content/download.h"

#include "content/manifest.h"
#include "content/range_engine.h"
#include "platform/json_strict.h"
#include "platform/files.h"
#include "settings/config.h"
#include "platform/sha256.h"
#include "platform/system.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kProgressStep = 2'000'000;
// A slow or silent transfer still reports this often, so its rate and its waiting show.
constexpr auto kProgressInterval = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

std::uint64_t millis(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
constexpr const char* kSizeMismatch = "The download size did not match its release manifest. Try again.";
constexpr const char* kDigestMismatch = "A downloaded file failed the integrity check. Try again.";

// A file beside the destination: its name with the extension replaced ("part" for the
// part file, "resume" for the record of what the part file holds).
fs::path beside(const fs::path& destination, const char* extension) {
    fs::path p = destination;
    p.replace_extension(extension);
    return p;
}

fs::path backup_path(const fs::path& destination) {
    std::string ext = destination.extension().string();
    if (!ext.empty()) ext.erase(0, 1);  // the leading dot
    if (ext.empty() || platform::lossy_utf8(ext) != ext) ext = "file";
    fs::path backup = destination;
    backup.replace_extension(ext + ".previous");
    return backup;
}

// Digests and writes a transfer's bytes on two threads of their own, one hashing and one
// writing the same blocks side by side, so that the receiving thread only copies them into
// blocks: where cores are free, verifying costs the transfer no time, and the slower of
// hashing and writing sets the pace rather than their sum. At most kBlocks blocks wait, so
// memory stays bounded however slow the disk.
class HashingWriter {
public:
    // `sha` has already taken in whatever the file holds before the new bytes.
    HashingWriter(int fd, platform::Sha256 sha) : fd_(fd), sha_(std::move(sha)) {
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        written_bytes_ = started_at_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
        filling_.reserve(kBlock);
        try {
            hasher_ = std::thread([this] { run(hashed_, [this](std::string_view b) { sha_.update(b); }); });
            writer_ = std::thread([this] { run(written_, [this](std::string_view b) { write(b); }); });
        } catch (const std::system_error&) {
            // No threads to spare: the receiving thread digests and writes itself.
            stop();
        }
    }
    ~HashingWriter() { stop(); }
    HashingWriter(const HashingWriter&) = delete;
    HashingWriter& operator=(const HashingWriter&) = delete;

    // Takes the bytes; false once a write has failed (`error()` says why).
    bool put(std::string_view bytes) {
        if (!threaded()) {
            sha_.update(bytes);
            return write(bytes);
        }
        last_put_ = Clock::now();
        while (!bytes.empty()) {
            std::size_t n = std::min(bytes.size(), kBlock - filling_.size());
            filling_.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            if (filling_.size() == kBlock && !hand_over()) return false;
        }
        return true;
    }

    // While the server is silent, the bytes already here go to disk rather than wait in a
    // block that is not full: the part file shows what has arrived.
    void settle() {
        if (threaded() && !filling_.empty() && Clock::now() - last_put_ >= kSettle) hand_over();
    }

    // Writes what is left and waits for it; the digest of every byte, or the write's sentence.
    std::expected<std::string, std::string> finish() {
        if (threaded() && !filling_.empty()) hand_over();
        stop();
        if (error_) return std::unexpected(*error_);
        return sha_.hex();
    }

    std::string error() {
        std::lock_guard lock(mutex_);
        return error_.value_or(std::string());
    }

private:
    static constexpr std::size_t kBlock = std::size_t{1} << 20;
    static constexpr std::size_t kBlocks = 8;
    static constexpr auto kSettle = std::chrono::milliseconds(200);

    bool threaded() const { return hasher_.joinable() && writer_.joinable(); }

    bool write(std::string_view bytes) {
        if (auto written = platform::write_all(fd_, bytes); !written) {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = written.error();
            return false;
        }
        // The written bytes start for the disk now, a few blocks at a time, rather than all
        // at once when the installed game is made durable: a package kept beside the game
        // would otherwise be written out in that step too.
        written_bytes_ += bytes.size();
        if (written_bytes_ - started_at_ >= kWritebackStep) {
            platform::start_writeback(fd_, started_at_, written_bytes_ - started_at_);
            started_at_ = written_bytes_;
        }
        return true;
    }

    bool hand_over() {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [this] { return waiting_.size() < kBlocks || error_; });
        if (error_) return false;
        waiting_.push_back(std::move(filling_));
        if (spare_.empty()) {
            filling_ = std::string();
            filling_.reserve(kBlock);
        } else {
            filling_ = std::move(spare_.back());
            spare_.pop_back();
        }
        work_.notify_all();
        return true;
    }

    // One consumer's loop: takes each waiting block in turn (its `done` counts them from the
    // first block ever handed over); a block is spare once both consumers are past it.
    // Blocks are only read here, and a deque's elements stay where they are while others
    // are added, so each consumer reads its block without the lock.
    template <typename Consume>
    void run(std::uint64_t& done, Consume consume) {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return done < first_ + waiting_.size() || closing_; });
            if (done >= first_ + waiting_.size()) return;
            const std::string& block = waiting_[done - first_];
            const bool failed = error_.has_value();
            lock.unlock();
            if (!failed) consume(block);  // a failed write ends the transfer: the rest is dropped
            lock.lock();
            ++done;
            while (!waiting_.empty() && hashed_ > first_ && written_ > first_) {
                std::string spare = std::move(waiting_.front());
                waiting_.pop_front();
                ++first_;
                spare.clear();
                spare_.push_back(std::move(spare));
            }
            room_.notify_one();
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        if (hasher_.joinable()) hasher_.join();
        if (writer_.joinable()) writer_.join();
    }

    int fd_;
    std::uint64_t written_bytes_ = 0;  // where the file ends, as written so far: the writing
    std::uint64_t started_at_ = 0;     // thread's alone, as is where its write-back was asked to
    platform::Sha256 sha_;  // the hashing thread's, read once it has ended
    std::string filling_;   // the receiving thread's, as is last_put_
    Clock::time_point last_put_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::string> waiting_;
    std::uint64_t first_ = 0;    // the number of the block at the front of `waiting_`
    std::uint64_t hashed_ = 0;   // blocks the hashing thread is past
    std::uint64_t written_ = 0;  // blocks the writing thread is past
    std::vector<std::string> spare_;
    std::optional<std::string> error_;
    bool closing_ = false;
    std::thread hasher_, writer_;
};

// Only a file whose size and digest are known can be resumed: the digest at the end is
// what proves that the kept bytes and the new ones make up the file.
bool resumable(const DownloadRequest& r) { return r.expected_size != 0 && r.expected_digest.has_value(); }

// The record beside the part file: which file it holds bytes of and, for a download taken
// in ranges, which of its bytes are written ("done": [first, length] pairs). Without
// "done" the part file holds the file's start, as a plain stream writes it.
std::string record_text(const DownloadRequest& r, const std::vector<ByteRange>* done = nullptr) {
    Json j = Json::object();
    j["url"] = r.url;
    j["size"] = r.expected_size;
    j["sha256"] = *r.expected_digest;
    if (done) {
        Json list = Json::array();
        for (const ByteRange& b : *done) list.push_back(Json::array({b.first, b.length}));
        j["done"] = std::move(list);
    }
    return j.dump();
}

// The bytes of the part file that an earlier attempt left for this request: none unless
// the record names this file, and never a byte beyond the part file's end. A record that
// does not read is no record.
std::vector<ByteRange> resumable_ranges(const DownloadRequest& r, const fs::path& part, const fs::path& record) {
    if (!resumable(r)) return {};
    auto text = platform::read_file(record);
    if (!text) return {};
    auto j = json::parse(*text);
    if (!j || !j->is_object()) return {};
    auto member = [&](const char* key) { return j->contains(key) ? (*j)[key] : Json(); };
    if (member("url") != Json(r.url) || member("size") != Json(r.expected_size) ||
        member("sha256") != Json(*r.expected_digest))
        return {};
    std::error_code ec;
    const std::uint64_t length = fs::file_size(part, ec);
    if (ec) return {};
    if (!j->contains("done")) {
        if (length >= r.expected_size) return {};
        return {ByteRange{0, length}};
    }
    const Json& done = (*j)["done"];
    if (!done.is_array()) return {};
    std::vector<ByteRange> out;
    const std::uint64_t limit = std::min(length, r.expected_size);
    for (const Json& pair : done) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_unsigned() || !pair[1].is_number_unsigned())
            return {};
        const std::uint64_t first = pair[0].get<std::uint64_t>(), len = pair[1].get<std::uint64_t>();
        if (first > limit || len > limit - first) return {};
        out.push_back({first, len});
    }
    return merge_ranges(std::move(out));
}

// The start of the file that the part file holds for a plain stream to append to.
std::uint64_t resumable_bytes(const DownloadRequest& r, const fs::path& part, const fs::path& record) {
    auto ranges = resumable_ranges(r, part, record);
    if (ranges.empty() || ranges.front().first != 0 || ranges.front().length >= r.expected_size) return 0;
    return ranges.front().length;
}

}  // namespace

http::Limits download_limits() {
    http::Limits limits;
    limits.connect_timeout_ms = 30'000;
    // Less than 1 KiB/s for a whole minute counts as a stalled transfer.
    limits.low_speed_bytes = 1024;
    limits.low_speed_seconds = 60;
    return limits;
}

Json progress_json(const Progress& p) {
    Json j = Json::object();
    j["simulator"] = std::string(to_string(p.simulator));
    j["phase"] = p.phase;
    j["downloaded"] = p.downloaded;
    j["total"] = p.total;
    if (p.elapsed_ms) j["elapsed_ms"] = *p.elapsed_ms;
    if (p.idle_ms) j["idle_ms"] = *p.idle_ms;
    if (p.step) j["step"] = *p.step;
    return j;
}

void emit(const App& app, SimulatorId simulator, const std::string& phase, std::uint64_t downloaded,
          std::uint64_t total) {
    emit(app, Progress{simulator, phase, downloaded, total, std::nullopt, std::nullopt, std::nullopt});
}

void emit(const App& app, const Progress& progress) {
    try {
        app.emit("install-progress", progress_json(progress));
    } catch (...) {
        // Progress is best effort: a listener that cannot take it changes nothing.
    }
}

RateLimiter::RateLimiter(std::function<std::uint64_t()> read_limit) : read_(std::move(read_limit)) {
    const auto now = Clock::now();
    limit_ = read_ ? read_() : 0;
    filled_at_ = read_at_ = now;
}

void RateLimiter::refill(Clock::time_point now) {
    if (read_ && now - read_at_ >= std::chrono::seconds(1)) {
        read_at_ = now;
        limit_ = read_();
    }
    const double seconds = std::chrono::duration<double>(now - filled_at_).count();
    filled_at_ = now;
    if (limit_ == 0) {
        tokens_ = 0;
        return;
    }
    const double burst = std::max(65536.0, static_cast<double>(limit_) / 4);
    tokens_ = std::min(burst, tokens_ + seconds * static_cast<double>(limit_));
}

void RateLimiter::take(std::uint64_t bytes, const std::function<bool()>& stop) {
    refill(Clock::now());
    if (limit_ == 0) return;
    tokens_ -= static_cast<double>(bytes);
    while (tokens_ < 0) {
        const double wait = -tokens_ / static_cast<double>(limit_);
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(wait, 0.1)));
        if (stop && stop()) return;
        refill(Clock::now());
        if (limit_ == 0) return;  // the limit was lifted
    }
}

ReplyDecision decide_reply(const http::ReplyHead& head, std::uint64_t keep, std::uint64_t expected_size) {
    if (keep != 0 && head.status == 416)
        return {ReplyDecision::Take::range_refused, "the server cannot send the rest of the file"};
    if (head.status >= 400 && head.status <= 599) return {ReplyDecision::Take::status, {}};
    // Asked for the rest, a server answers with the rest (206) or with the whole file (200);
    // any other answer (204, a redirect not followed, ...) is neither, and must not cost
    // the kept bytes.
    if (keep != 0 && head.status != 200 && head.status != 206)
        return {ReplyDecision::Take::range_refused, "the server did not answer the request for the rest of the file"};
    // The rest of the file, exactly from the kept bytes on; a 200 brings all of it instead.
    const bool append = keep != 0 && head.status == 206;
    if (append && (head.range_first != keep || (expected_size != 0 && head.range_size && *head.range_size != expected_size)))
        return {ReplyDecision::Take::range_refused, "the server sent another part of the file"};
    const std::uint64_t total = head.length ? *head.length + (append ? keep : 0) : expected_size;
    return {append ? ReplyDecision::Take::rest : ReplyDecision::Take::whole, {}, total};
}

std::expected<TransferDone, TransferError> stream_to_file(http::Client& client, const Transfer& transfer) {
    std::optional<RateLimiter> limiter;
    if (transfer.rate_limit) limiter.emplace(transfer.rate_limit);
    TransferDone done;
    std::optional<TransferError> failure;
    int fd = -1;
    std::optional<HashingWriter> writer;
    const std::uint64_t cap = transfer.expected_size != 0 ? transfer.expected_size : transfer.max_bytes;
    const std::uint64_t keep = transfer.resume_from;

    auto refuse_range = [&](std::string why) {
        failure = TransferError{TransferError::Kind::range_refused, std::move(why)};
        return false;
    };
    auto on_response = [&](const http::ReplyHead& head) -> bool {
        ReplyDecision decision = decide_reply(head, keep, transfer.expected_size);
        if (decision.take == ReplyDecision::Take::range_refused) return refuse_range(std::move(decision.why));
        if (decision.take == ReplyDecision::Take::status) return false;
        const bool append = decision.take == ReplyDecision::Take::rest;
        if (transfer.on_response) {
            if (auto refusal = transfer.on_response(head.status, head.length)) {
                failure = TransferError{TransferError::Kind::refused, std::move(*refusal)};
                return false;
            }
        }
        done.total = decision.total;
        // Never through a link planted where the part file belongs.
        fd = ::open(transfer.part.c_str(),
                    (append ? O_RDWR : O_WRONLY | O_CREAT | O_TRUNC) | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (append) return refuse_range("the part file is gone");
            failure = TransferError{TransferError::Kind::file, platform::os_error(errno)};
            return false;
        }
        platform::Sha256 sha;
        if (append) {
            // The kept bytes count towards the digest; the part file must still hold them all.
            auto read = platform::digest_fd(fd, sha, keep);
            if (!read) {
                failure = TransferError{TransferError::Kind::file, read.error()};
                return false;
            }
            if (*read != keep) return refuse_range("the part file is shorter than it was");
            if (::ftruncate(fd, static_cast<off_t>(keep)) != 0 || ::lseek(fd, 0, SEEK_END) < 0) {
                failure = TransferError{TransferError::Kind::file, platform::os_error(errno)};
                return false;
            }
            done.resumed = true;
            done.received = keep;
        } else if (transfer.on_fresh_part) {
            transfer.on_fresh_part();
        }
        writer.emplace(fd, std::move(sha));
        return true;
    };
    auto stop_requested = [&] {
        if (!transfer.cancelled || !transfer.cancelled()) return false;
        failure = TransferError{TransferError::Kind::cancelled, "the transfer was cancelled"};
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) -> bool {
        if (stop_requested()) return false;
        // A server that sends more than it may is not allowed to fill the disk.
        if (cap != 0 && done.received + chunk.size() > cap) {
            failure = TransferError{TransferError::Kind::too_large,
                                    "the server sent more than the expected " + std::to_string(cap) + " bytes"};
            return false;
        }
        if (!writer->put(chunk)) {
            failure = TransferError{TransferError::Kind::file, writer->error()};
            return false;
        }
        done.received += chunk.size();
        if (transfer.on_progress) transfer.on_progress(TransferProgress{done.received, done.total, chunk.size()});
        if (limiter) {
            // The wait hears the pilot's cancel; it also keeps the bytes flowing to disk.
            limiter->take(chunk.size(), [&] {
                if (writer) writer->settle();
                if (transfer.on_tick) transfer.on_tick();
                return transfer.cancelled && transfer.cancelled();
            });
            if (stop_requested()) return false;
        }
        return true;
    };

    // Always ticking: while the server is silent the received bytes still reach the disk.
    std::function<bool()> on_tick = [&] {
        if (writer) writer->settle();
        if (transfer.on_tick) transfer.on_tick();
        return !stop_requested();
    };
    auto streamed = client.get_stream(transfer.url, on_response, on_chunk, transfer.limits, on_tick, keep);
    std::optional<std::expected<std::string, std::string>> digest;
    if (writer) digest = writer->finish();
    int close_rc = fd >= 0 ? ::close(fd) : 0;
    int close_errno = errno;

    if (failure) return std::unexpected(std::move(*failure));
    if (digest && !*digest) return std::unexpected(TransferError{TransferError::Kind::file, digest->error()});
    if (!streamed) {
        const auto& e = streamed.error();
        bool broken_body = e.kind == http::StreamError::Kind::body || e.kind == http::StreamError::Kind::aborted;
        return std::unexpected(TransferError{
            broken_body ? TransferError::Kind::interrupted : TransferError::Kind::no_response, e.message});
    }
    if (close_rc != 0) return std::unexpected(TransferError{TransferError::Kind::file, platform::os_error(close_errno)});
    done.sha256 = digest ? **digest : platform::Sha256().hex();
    return done;
}

namespace {

// Why one attempt of a verified download failed: the pilot's sentence, whether starting
// over from zero could help (the kept bytes were refused or did not make up the file), and
// whether the part file was deleted.
struct AttemptFailure {
    std::string message;
    bool start_over = false;
    bool part_dropped = false;
};

// One transfer into the part file, from byte `keep` on, with its progress events and its
// size and digest checks. A resumable request's record is written when the part file
// starts from zero.
awaitable<std::expected<void, AttemptFailure>> transfer_once(http::Client& client, App& app,
                                                            const DownloadRequest& request, const fs::path& part,
                                                            const fs::path& record, std::uint64_t keep) {
    // The transfer's clock: when the request went out, and when the last byte arrived.
    const auto started = Clock::now();
    auto last_byte = started;
    auto timed = [&](std::uint64_t received, std::uint64_t total, Clock::time_point now) {
        return Progress{request.simulator, request.phase, received, total, millis(now - started), millis(now - last_byte), std::nullopt};
    };
    auto transfer = co_await blocking([&]() {
        std::uint64_t last_reported = keep;
        std::uint64_t received = keep;
        std::uint64_t total = request.expected_size;
        auto last_event = started;
        auto send = [&](Clock::time_point now) {
            emit(app, timed(received, total, now));
            last_reported = received;
            last_event = now;
        };
        // A resumed download shows where it takes up at once.
        if (keep != 0) send(started);
        Transfer t;
        t.cancelled = request.cancelled;
        if (request.limited)
            t.rate_limit = [&app] { return read_config(app).download_speed_limit.value_or(0); };
        t.url = request.url;
        t.part = part;
        t.resume_from = keep;
        if (resumable(request))
            t.on_fresh_part = [&] { (void)platform::write_file_atomic(record, record_text(request), 0644); };
        t.expected_size = request.expected_size;
        t.limits = request.limits;
        t.on_progress = [&](const TransferProgress& p) {
            const auto now = Clock::now();
            received = p.received;
            total = p.total;
            last_byte = now;
            if (p.received - last_reported > kProgressStep || now - last_event >= kProgressInterval) send(now);
        };
        // While the server is silent no chunk comes: the page still hears every second how
        // long it has been waiting.
        t.on_tick = [&] {
            const auto now = Clock::now();
            if (now - last_event >= kProgressInterval) send(now);
        };
        return stream_to_file(client, t);
    });
    auto drop_part = [&](const char* sentence) {
        std::error_code ec;
        fs::remove(part, ec);
        return std::unexpected(AttemptFailure{sentence, transfer && transfer->resumed, true});
    };
    if (!transfer) {
        const TransferError& e = transfer.error();
        switch (e.kind) {
            case TransferError::Kind::refused:
            case TransferError::Kind::no_response: co_return std::unexpected(AttemptFailure{"download failed: " + e.message});
            case TransferError::Kind::interrupted:
            case TransferError::Kind::too_large:
                co_return std::unexpected(AttemptFailure{"download interrupted: " + e.message});
            case TransferError::Kind::file: co_return std::unexpected(AttemptFailure{e.message});
            // What arrived stays in the part file.
            case TransferError::Kind::cancelled: co_return std::unexpected(AttemptFailure{kInstallCancelled});
            case TransferError::Kind::range_refused:
                co_return std::unexpected(AttemptFailure{"download failed: " + e.message, true});
        }
    }

    if (request.expected_size != 0 && transfer->received != request.expected_size) co_return drop_part(kSizeMismatch);
    emit(app, timed(transfer->received, transfer->total, Clock::now()));

    if (request.expected_digest && !digest_matches(transfer->sha256, *request.expected_digest))
        co_return drop_part(kDigestMismatch);
    co_return std::expected<void, AttemptFailure>{};
}

// How a download in ranges ended: put together and verified, failed with the pilot's
// sentence, or handed to one plain stream (the server does not serve ranges as asked),
// which takes up the first `prefix` bytes of the part file.
struct RangedOutcome {
    std::optional<AttemptFailure> failure;
    bool plain = false;
    std::uint64_t prefix = 0;
};

// The file fetched in ranges on several connections into the part file, `keep` already
// there from an earlier attempt; read back in order as the bytes become contiguous and
// hashed there, with the progress events of the plain stream counting those bytes. The
// record of written ranges is replaced about once a second and at the end, so a kill at
// any moment leaves a record that names only bytes that are in the part file.
RangedOutcome ranged_once(App& app, const DownloadRequest& request, const fs::path& part, const fs::path& record,
                          const std::vector<ByteRange>& keep) {
    const std::uint64_t size = request.expected_size;
    const auto started = Clock::now();
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (keep.empty() ? O_TRUNC : 0), 0666);
    if (fd < 0) return {AttemptFailure{platform::os_error(errno)}};
    auto write_record = [&](const std::vector<ByteRange>& done) {
        (void)platform::write_file_atomic(record, record_text(request, &done), 0644);
    };
    if (keep.empty()) write_record({});

    RangeJob job;
    job.url = request.url;
    job.file_size = size;
    job.ranges = missing_ranges(keep, size);
    job.fd = fd;
    job.limits = request.limits;
    job.cancelled = request.cancelled;
    if (request.limited) job.rate_limit = [&app] { return read_config(app).download_speed_limit.value_or(0); };
    job.piece_bytes = request.piece_bytes;
    job.start_connections = 4;
    job.max_connections = request.max_connections;
    job.probe = true;
    auto engine = std::make_unique<RangeEngine>(std::move(job));
    engine->start();

    platform::Sha256 sha;
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t hashed = 0, last_reported = 0, last_fetched = 0;
    auto last_event = started, last_byte = started, last_record = started;
    // Kept bytes at the file's start count as downloaded from the first event on, as a
    // plain stream's do; `downloaded` never goes back while they are read again.
    const std::uint64_t floor = !keep.empty() && keep.front().first == 0 ? keep.front().length : 0;
    auto send = [&](Clock::time_point now) {
        last_reported = std::max(hashed, floor);
        emit(app, Progress{request.simulator, request.phase, last_reported, size, millis(now - started),
                           millis(now - last_byte), std::nullopt});
        last_event = now;
    };
    if (floor != 0) send(started);
    std::optional<std::string> read_error;
    std::uint64_t written_back = 0;
    for (;;) {
        const std::uint64_t frontier = std::min(engine->wait_beyond(hashed, std::chrono::milliseconds(200)), size);
        while (hashed < frontier && !read_error) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), frontier - hashed));
            if (int err = platform::read_exactly_at(fd, buffer.data(), n, hashed))
                read_error = err > 0 ? platform::os_error(err) : std::string("the part file is shorter than it was");
            else {
                sha.update(std::string_view(buffer.data(), n));
                hashed += n;
                // The bytes read back start for the disk now, a few blocks at a time, rather
                // than all at once when the installed game is made durable; here, not on
                // the connections' threads, whose pace the request queue must not set.
                if (hashed - written_back >= kWritebackStep) {
                    platform::start_writeback(fd, written_back, hashed - written_back);
                    written_back = hashed;
                }
                if (hashed > last_reported && hashed - last_reported > kProgressStep) send(Clock::now());
            }
        }
        const auto now = Clock::now();
        const std::uint64_t fetched = engine->fetched();
        if (fetched != last_fetched) {
            last_fetched = fetched;
            last_byte = now;
        }
        if (now - last_event >= kProgressInterval) send(now);
        if (read_error) break;
        if (now - last_record >= std::chrono::seconds(1)) {
            last_record = now;
            auto done = keep;
            for (const ByteRange& b : engine->written()) done.push_back(b);
            write_record(merge_ranges(std::move(done)));
        }
        if (engine->ended() && (engine->failure() || hashed >= size)) break;
    }
    engine->stop();
    std::optional<RangeError> failure = engine->failure();
    std::vector<ByteRange> done = keep;
    for (const ByteRange& b : engine->written()) done.push_back(b);
    done = merge_ranges(std::move(done));
    engine.reset();  // every connection has ended: nothing writes the part file any more
    write_record(done);

    if (read_error) {
        ::close(fd);
        return {AttemptFailure{*read_error}};
    }
    if (failure && failure->kind != RangeError::Kind::refused && done.empty()) {
        // Nothing arrived: no part file is left for a request that got no bytes.
        ::close(fd);
        platform::remove_quietly(part);
        platform::remove_quietly(record);
        fd = -1;
    }
    if (failure) {
        if (failure->kind == RangeError::Kind::refused) {
            // One plain stream appends to the file's start as far as it is written; the record
            // says so in the plain stream's terms, and nothing beyond that start is kept.
            const std::uint64_t prefix = !done.empty() && done.front().first == 0 ? done.front().length : 0;
            const bool cut = ::ftruncate(fd, static_cast<off_t>(prefix)) == 0;
            ::close(fd);
            if (!cut) return {AttemptFailure{platform::os_error(errno)}};
            (void)platform::write_file_atomic(record, record_text(request), 0644);
            return {std::nullopt, true, prefix};
        }
        if (fd >= 0) ::close(fd);
        switch (failure->kind) {
            case RangeError::Kind::interrupted: return {AttemptFailure{"download interrupted: " + failure->message}};
            case RangeError::Kind::no_response: return {AttemptFailure{"download failed: " + failure->message}};
            case RangeError::Kind::cancelled: return {AttemptFailure{kInstallCancelled}};
            default: return {AttemptFailure{failure->message}};
        }
    }
    struct stat st {};
    const bool sized = ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_size) == size;
    if (::close(fd) != 0) return {AttemptFailure{platform::os_error(errno)}};
    auto drop_part = [&](const char* sentence) {
        platform::remove_quietly(part);
        return RangedOutcome{AttemptFailure{sentence, !keep.empty(), true}};
    };
    if (!sized || hashed != size) return drop_part(kSizeMismatch);
    send(Clock::now());
    if (!digest_matches(sha.hex(), *request.expected_digest)) return drop_part(kDigestMismatch);
    return {};
}

}  // namespace

awaitable<std::expected<void, std::string>> download_verified(http::Client& client, App& app,
                                                              const DownloadRequest& request) {
    if (request.destination.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(request.destination.parent_path(), ec);
        if (ec) co_return std::unexpected(platform::os_error(ec));
    }
    const fs::path part = beside(request.destination, "part");
    const fs::path record = beside(request.destination, "resume");
    if (request.cancelled && request.cancelled()) co_return std::unexpected(std::string(kInstallCancelled));
    // A link or a folder where the part file or its record belongs is removed (the entry
    // itself): nothing is written through it.
    for (const fs::path& beside_file : {part, record}) {
        struct stat st {};
        if (::lstat(beside_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) platform::remove_quietly(beside_file);
    }

    // A package big enough to gain from several connections is fetched in ranges; a server
    // that does not serve them as asked gets one plain stream instead, from as far as the
    // ranges had come.
    std::optional<std::uint64_t> plain_from;
    if (resumable(request) && request.phase == "download" && request.expected_size >= request.ranges_from) {
        auto kept = co_await blocking([&] { return resumable_ranges(request, part, record); });
        for (;;) {
            if (kept.empty()) platform::remove_quietly(record);
            auto done = co_await blocking([&] { return ranged_once(app, request, part, record, kept); });
            if (done.plain) {
                plain_from = done.prefix;
                break;
            }
            if (!done.failure) {
                platform::remove_quietly(record);
                co_return replace_file(part, request.destination);
            }
            if (done.failure->start_over && !kept.empty()) {
                kept.clear();
                continue;
            }
            if (done.failure->part_dropped) platform::remove_quietly(record);
            co_return std::unexpected(std::move(done.failure->message));
        }
    }

    std::uint64_t keep = plain_from ? *plain_from : co_await blocking([&] { return resumable_bytes(request, part, record); });
    for (;;) {
        // From zero, the part file may hold another file's bytes: its record goes first, and
        // the new one is written once the part file has been emptied.
        if (keep == 0) platform::remove_quietly(record);
        auto done = co_await transfer_once(client, app, request, part, record, keep);
        if (done) {
            platform::remove_quietly(record);
            co_return replace_file(part, request.destination);
        }
        // The kept bytes did not lead to the file: once more, all of it.
        if (done.error().start_over && keep != 0) {
            keep = 0;
            continue;
        }
        if (done.error().part_dropped) platform::remove_quietly(record);
        co_return std::unexpected(std::move(done.error().message));
    }
}

std::optional<std::string> hash_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    platform::Sha256 sha;
    auto read = platform::digest_fd(fd, sha);
    ::close(fd);
    if (!read) return std::nullopt;
    return sha.hex();
}

std::expected<void, std::string> replace_file(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (!fs::exists(destination, ec)) {
        fs::rename(source, destination, ec);
        if (ec) return std::unexpected(platform::os_error(ec));
        return {};
    }
    const fs::path backup = backup_path(destination);
    fs::remove(backup, ec);
    fs::rename(destination, backup, ec);
    if (ec) return std::unexpected(platform::os_error(ec));
    fs::rename(source, destination, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(backup, destination, ignored);
        return std::unexpected(platform::os_error(ec));
    }
    fs::remove(backup, ec);
    return {};
}

}  // namespace veltaris
