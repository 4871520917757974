#include "content/range_engine.h"

#include "content/download.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>

namespace veltaris {

std::vector<ByteRange> merge_ranges(std::vector<ByteRange> ranges) {
    std::erase_if(ranges, [](const ByteRange& r) { return r.length == 0; });
    std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.first < b.first; });
    std::vector<ByteRange> out;
    for (const ByteRange& r : ranges) {
        if (!out.empty() && r.first <= out.back().end()) {
            const std::uint64_t end = std::max(out.back().end(), r.end());
            out.back().length = end - out.back().first;
        } else {
            out.push_back(r);
        }
    }
    return out;
}

std::vector<ByteRange> missing_ranges(const std::vector<ByteRange>& have, std::uint64_t size) {
    std::vector<ByteRange> out;
    std::uint64_t at = 0;
    for (const ByteRange& r : merge_ranges(have)) {
        if (r.first >= size) break;
        if (r.first > at) out.push_back({at, r.first - at});
        at = std::max(at, std::min(r.end(), size));
    }
    if (at < size) out.push_back({at, size - at});
    return out;
}

class SharedLimiter {
public:
    explicit SharedLimiter(std::function<std::uint64_t()> read) : limiter_(std::move(read)) {}
    void take(std::uint64_t bytes, const std::function<bool()>& stop) {
        std::lock_guard lock(mutex_);
        limiter_.take(bytes, stop);
    }

private:
    std::mutex mutex_;
    RateLimiter limiter_;
};

namespace {

// A range that broke off after some bytes arrived is taken up from there; a server that
// keeps cutting its replies short still ends the download after this many.
constexpr int kFreeRetries = 16;
// A range that stalled, got no reply or brought nothing is asked once more; the second
// time ends the download.
constexpr int kStrikes = 2;
constexpr auto kRateWindow = std::chrono::seconds(1);
// Connections added per rate window while the rate grows, and the windows in a row without
// growth after which no more are added.
constexpr int kGrowStep = 2;
constexpr int kFlatWindows = 3;
// Towards the end pieces get shorter, down to this, so that the connections run out of
// work at about the same time instead of a few long pieces finishing alone.
constexpr std::uint64_t kShortestPiece = std::uint64_t{2} << 20;

}  // namespace

struct RangeEngine::Piece {
    std::uint64_t first = 0;
    std::uint64_t length = 0;
    std::uint64_t filled = 0;  // bytes written from `first` on
    bool running = false;
    bool done = false;
    int strikes = 0;
    int retries = 0;
    int failed_on = -1;  // the connection that last failed it: another one asks next
};

struct RangeEngine::Attempt {
    enum class Outcome { done, retry, strike, refused, write, cancelled, stopped } outcome;
    RangeError::Kind kind = RangeError::Kind::interrupted;
    std::string message;
};

RangeEngine::RangeEngine(RangeJob job) : job_(std::move(job)) {
    if (job_.rate_limit) limiter_ = std::make_unique<SharedLimiter>(job_.rate_limit);
    job_.start_connections = std::max(1, job_.start_connections);
    job_.max_connections = std::max(job_.start_connections, job_.max_connections);
    const std::uint64_t piece = std::max<std::uint64_t>(job_.piece_bytes, 64 * 1024);
    const std::uint64_t shortest = std::min(piece, kShortestPiece);
    std::uint64_t left = 0;
    for (const ByteRange& r : job_.ranges) left += r.length;
    // A piece is at most one connection's share of what is left from it on, so the last
    // ones are short.
    const auto share = static_cast<std::uint64_t>(job_.max_connections);
    for (const ByteRange& r : job_.ranges)
        for (std::uint64_t at = 0; at < r.length;) {
            const std::uint64_t length = std::min(std::clamp(left / share, shortest, piece), r.length - at);
            pieces_.push_back(Piece{r.first + at, length});
            at += length;
            left -= length;
        }
}

RangeEngine::~RangeEngine() {
    stop();
    for (std::thread& t : threads_)
        if (t.joinable()) t.join();
}

void RangeEngine::start() {
    const bool limited = job_.rate_limit && job_.rate_limit() > 0;
    {
        std::lock_guard lock(mutex_);
        probing_ = job_.probe;
        limited_ = limited;
        active_ = probing_ || limited_ ? 1 : job_.start_connections;
        peak_ = active_;
    }
    if (pieces_.empty()) return;
    const int workers = std::min<int>(job_.max_connections, static_cast<int>(pieces_.size()));
    try {
        for (int id = 0; id < workers; ++id) threads_.emplace_back([this, id] { work(id); });
        threads_.emplace_back([this] { supervise(); });
    } catch (const std::system_error&) {
        // The threads that started do the work; with none, the download cannot run.
        if (threads_.empty()) fail(RangeError{RangeError::Kind::write, "could not start the download's threads"});
    }
}

void RangeEngine::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    progress_.notify_all();
}

bool RangeEngine::stop_requested() const {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || failure_) return true;
    }
    return job_.cancelled && job_.cancelled();
}

void RangeEngine::fail(RangeError error) {
    {
        std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::move(error);
    }
    changed_.notify_all();
    progress_.notify_all();
}

std::uint64_t RangeEngine::frontier_locked() const {
    if (first_open_ >= pieces_.size()) return job_.file_size;
    return pieces_[first_open_].first + pieces_[first_open_].filled;
}

std::uint64_t RangeEngine::frontier() const {
    std::lock_guard lock(mutex_);
    return frontier_locked();
}

std::uint64_t RangeEngine::wait_beyond(std::uint64_t at, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    progress_.wait_for(lock, timeout, [&] {
        return frontier_locked() > at || failure_ || stopping_ || done_count_ == pieces_.size();
    });
    return frontier_locked();
}

bool RangeEngine::ended() const {
    std::lock_guard lock(mutex_);
    return failure_ || done_count_ == pieces_.size();
}

std::optional<RangeError> RangeEngine::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::uint64_t RangeEngine::fetched() const {
    std::lock_guard lock(mutex_);
    return fetched_;
}

std::vector<ByteRange> RangeEngine::written() const {
    std::vector<ByteRange> out;
    std::lock_guard lock(mutex_);
    for (const Piece& p : pieces_)
        if (p.filled != 0) out.push_back({p.first, p.filled});
    return merge_ranges(std::move(out));
}

int RangeEngine::peak_connections() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void RangeEngine::work(int id) {
    http::Client client;
    for (;;) {
        std::size_t index = 0;
        bool probing = false;
        {
            std::unique_lock lock(mutex_);
            auto pick = [&]() -> std::optional<std::size_t> {
                std::optional<std::size_t> any;
                for (std::size_t i = first_open_; i < pieces_.size(); ++i) {
                    const Piece& p = pieces_[i];
                    if (p.running || p.done) continue;
                    if (p.failed_on != id) return i;
                    if (!any) any = i;
                }
                return any;
            };
            std::optional<std::size_t> next;
            changed_.wait(lock, [&] {
                if (stopping_ || failure_ || done_count_ == pieces_.size()) return true;
                if (id >= active_) return false;
                next = pick();
                return next.has_value();
            });
            if (stopping_ || failure_ || done_count_ == pieces_.size()) return;
            index = *next;
            pieces_[index].running = true;
            probing = probing_;
        }
        Attempt a = fetch(client, index, probing);
        {
            std::lock_guard lock(mutex_);
            Piece& p = pieces_[index];
            p.running = false;
            switch (a.outcome) {
                case Attempt::Outcome::done:
                    p.done = true;
                    ++done_count_;
                    while (first_open_ < pieces_.size() && pieces_[first_open_].done) ++first_open_;
                    break;
                case Attempt::Outcome::retry:
                    if (++p.retries <= kFreeRetries) break;
                    [[fallthrough]];
                case Attempt::Outcome::strike:
                    p.failed_on = id;
                    if (++p.strikes >= kStrikes && !failure_) failure_ = RangeError{a.kind, a.message};
                    break;
                case Attempt::Outcome::refused:
                    if (!failure_) failure_ = RangeError{RangeError::Kind::refused, a.message};
                    break;
                case Attempt::Outcome::write:
                    if (!failure_) failure_ = RangeError{RangeError::Kind::write, a.message};
                    break;
                case Attempt::Outcome::cancelled:
                    if (!failure_) failure_ = RangeError{RangeError::Kind::cancelled, "the transfer was cancelled"};
                    break;
                case Attempt::Outcome::stopped: break;
            }
        }
        changed_.notify_all();
        progress_.notify_all();
    }
}

RangeEngine::Attempt RangeEngine::fetch(http::Client& client, std::size_t index, bool probing) {
    std::uint64_t from = 0, last = 0;
    {
        std::lock_guard lock(mutex_);
        const Piece& p = pieces_[index];
        from = p.first + p.filled;
        last = p.first + p.length - 1;
    }
    const std::uint64_t wanted = last + 1 - from;
    std::uint64_t got = 0;
    std::optional<Attempt> verdict;
    auto halt = [&] {
        if (job_.cancelled && job_.cancelled()) verdict = Attempt{Attempt::Outcome::cancelled, RangeError::Kind::cancelled, {}};
        else if (stop_requested()) verdict = Attempt{Attempt::Outcome::stopped, RangeError::Kind::interrupted, {}};
        return verdict.has_value();
    };
    auto refuse = [&](std::string why) {
        verdict = Attempt{Attempt::Outcome::refused, RangeError::Kind::refused, std::move(why)};
        return false;
    };
    auto on_response = [&](const http::ReplyHead& h) {
        if (h.status >= 400 && h.status <= 599) {
            verdict = Attempt{Attempt::Outcome::strike, RangeError::Kind::no_response, http::status_error(h.status)};
            return false;
        }
        if (h.status == 200) return refuse("the server sent the whole file for a range");
        if (h.status != 206) return refuse("the server answered a range with " + http::status_error(h.status));
        // Exactly the bytes asked for, of a file of the size expected: a reply of several
        // parts, another range or another file's is not taken.
        if (h.range_first != from || h.range_size != job_.file_size || (h.length && *h.length != wanted))
            return refuse("the server sent another range than the one asked for");
        if (probing) {
            {
                std::lock_guard lock(mutex_);
                probing_ = false;
                // Under a speed limit the one connection goes on alone: the bytes then arrive
                // in order, and the rate the pilot sees is the rate of the download.
                if (!limited_) active_ = std::max(active_, job_.start_connections);
                peak_ = std::max(peak_, active_);
            }
            changed_.notify_all();
        }
        return true;
    };
    auto on_chunk = [&](std::string_view chunk) {
        if (halt()) return false;
        if (chunk.size() > wanted - got) return refuse("the server sent more than the range asked for");
        if (!platform::write_all_at(job_.fd, chunk, from + got)) {
            verdict = Attempt{Attempt::Outcome::write, RangeError::Kind::write, platform::os_error(errno)};
            return false;
        }
        got += chunk.size();
        {
            std::lock_guard lock(mutex_);
            pieces_[index].filled += chunk.size();
            fetched_ += chunk.size();
        }
        progress_.notify_all();
        if (limiter_) limiter_->take(chunk.size(), [&] { return stop_requested(); });
        return true;
    };
    auto on_tick = [&] { return !stop_requested(); };
    auto streamed = client.get_stream(job_.url, on_response, on_chunk, job_.limits, on_tick, from, last);
    if (verdict) return *verdict;
    if (halt()) return *verdict;
    if (!streamed) {
        const http::StreamError& e = streamed.error();
        if (e.kind == http::StreamError::Kind::no_response || e.kind == http::StreamError::Kind::status)
            return Attempt{Attempt::Outcome::strike, RangeError::Kind::no_response, e.message};
        // A silent server is asked once more; a cut after some bytes is taken up from there.
        const bool again = !e.stalled && got > 0;
        return Attempt{again ? Attempt::Outcome::retry : Attempt::Outcome::strike, RangeError::Kind::interrupted,
                       e.message};
    }
    if (got < wanted)
        return Attempt{got > 0 ? Attempt::Outcome::retry : Attempt::Outcome::strike, RangeError::Kind::interrupted,
                       "the server sent less than the range asked for"};
    return Attempt{Attempt::Outcome::done, RangeError::Kind::interrupted, {}};
}

void RangeEngine::supervise() {
    using Clock = std::chrono::steady_clock;
    auto window_start = Clock::now();
    auto limit_read = window_start;
    std::uint64_t window_bytes = 0;
    double smoothed = 0, best = 0;
    int flat = 0;
    bool settled = false;
    std::unique_lock lock(mutex_);
    bool limited = limited_;
    const int free_connections = limited ? job_.start_connections : active_;
    for (;;) {
        changed_.wait_for(lock, std::chrono::milliseconds(250),
                          [&] { return stopping_ || failure_ || done_count_ == pieces_.size(); });
        if (stopping_ || failure_ || done_count_ == pieces_.size()) return;
        const auto now = Clock::now();
        if (job_.rate_limit && now - limit_read >= std::chrono::seconds(1)) {
            limit_read = now;
            lock.unlock();
            const bool now_limited = job_.rate_limit() > 0;
            lock.lock();
            if (now_limited != limited) {
                limited = limited_ = now_limited;
                // Under a limit one connection carries it; lifted, the connections come back.
                active_ = limited ? 1 : std::max(free_connections, probing_ ? 1 : job_.start_connections);
                changed_.notify_all();
            }
        }
        if (now - window_start < kRateWindow) continue;
        const double rate = static_cast<double>(fetched_ - window_bytes) /
                            std::chrono::duration<double>(now - window_start).count();
        window_start = now;
        window_bytes = fetched_;
        std::size_t open = 0;
        for (std::size_t i = first_open_; i < pieces_.size(); ++i)
            if (!pieces_[i].done) ++open;
        if (settled || limited || probing_ || active_ >= job_.max_connections || open <= static_cast<std::size_t>(active_))
            continue;
        // More connections while the rate holds up. On a long, lossy link one second's rate
        // is noisy and every new connection needs many round trips to ramp up, so the rate
        // is smoothed and growth stops only after it has stayed below its best for several
        // seconds in a row: a link the connections already fill just stops gaining.
        smoothed = smoothed == 0 ? rate : 0.5 * smoothed + 0.5 * rate;
        if (smoothed > best * 1.02) {
            best = smoothed;
            flat = 0;
        } else if (++flat >= kFlatWindows) {
            settled = true;
            continue;
        }
        const int add = std::min(kGrowStep, job_.max_connections - active_);
        active_ += std::max(1, std::min<int>(add, static_cast<int>(open) - active_));
        peak_ = std::max(peak_, active_);
        changed_.notify_all();
    }
}

}  // namespace veltaris
