#include "support/update_server.h"

#include "support/loopback.h"

#include <httplib.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace veltaris::testing {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr const char* kReleaseUnavailable = R"({"error":"release_unavailable"})";

// The body being sent for one reply: the bytes in memory or an open file, and how far
// the reply has got.
struct BodyState {
    std::string bytes;
    int fd = -1;
    std::uint64_t size = 0;
    std::uint64_t sent = 0;   // the next byte of the file to send
    std::uint64_t first = 0;  // where this reply's body starts in the file
    std::uint64_t end = UINT64_MAX;  // where it stops: the end of the range asked for
    bool stalled = false;
    bool placed = false;     // `first` and `end` were set by the fault, not by the library
    bool head_sent = false;  // a multipart reply's part head is out
    std::chrono::steady_clock::time_point paced_until{};  // when the bytes so far may have gone out
    std::vector<char> buffer;

    // The handler's callbacks share this object by shared_ptr, so the file stays open until the
    // last of them is gone, after the handler itself has returned.
    ~BodyState() {
        if (fd >= 0) ::close(fd);
    }

    // Copies up to n bytes at `sent` into buffer; false on a read error.
    bool read(std::size_t n) {
        buffer.resize(n);
        if (fd < 0) {
            std::memcpy(buffer.data(), bytes.data() + sent, n);
            return true;
        }
        std::size_t got = 0;
        // pread may return fewer bytes than asked, so it is repeated. A result of 0 before n bytes
        // means the file has become shorter since its size was taken, and counts as a failure.
        while (got < n) {
            ssize_t r = ::pread(fd, buffer.data() + got, n - got, static_cast<off_t>(sent + got));
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
};

}  // namespace

UpdateServer::UpdateServer() = default;

UpdateServer::~UpdateServer() { stop(); }

bool UpdateServer::start(int port) {
    // Ends an earlier run first, so start() can be called again; the tables and faults stay as
    // they were set.
    stop();
    {
        std::lock_guard lock(stall_mutex_);
        // stop() leaves this true, and wait_stall() would then end every stall at once and drop
        // the reply.
        stopping_ = false;
    }
    server_ = std::make_unique<httplib::Server>();
    testing::own_port(*server_);
    // Idle kept-alive connections hold up stop() for this long at most.
    server_->set_keep_alive_timeout(1);

    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec{req.method, req.path, req.target, {}};
        for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
        std::string route;
        std::optional<Resource> resource;
        Fault fault;
        bool has_fault = false;
        std::chrono::milliseconds delay{0};
        {
            std::lock_guard lock(mutex_);
            // Recorded before the lookup, so requests that end in 404 are counted too.
            requests_.push_back(std::move(rec));
            resource = find(req.path, req.get_param_value("simulator"), req.get_param_value("platform"), route);
            if (auto it = faults_.find(req.path); it != faults_.end()) {
                fault = it->second;
                has_fault = !fault.ranges_only || !req.ranges.empty();
                // Takes the place of the ranges_only result. With ranges_before at 1000,
                // "bytes=999-" is touched, while "bytes=1000-", "bytes=-50" (its first is -1) and
                // a request for several ranges are not.
                if (fault.ranges_before)
                    has_fault = req.ranges.size() == 1 && req.ranges.front().first >= 0 &&
                                static_cast<std::uint64_t>(req.ranges.front().first) < *fault.ranges_before;
                // The count goes up only for requests that passed the tests above. With replies at
                // 2 it reads 0 and 1 for the first two, which are faulted, and 2 for the third,
                // which is served as it is.
                if (has_fault && fault.replies && fault_replies_[req.path]++ >= *fault.replies) has_fault = false;
                if (!has_fault) fault = Fault{};
            }
            if (route == "feed") delay = feed_delay_;
        }
        // Waits without mutex_, so other requests and the setters go on. The answer was looked up
        // before the wait, so a feed set meanwhile does not change it.
        if (delay.count() > 0) wait_stall(delay);
        if (!resource) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        auto state = std::make_shared<BodyState>();
        if (resource->file) {
            state->fd = ::open(resource->file->c_str(), O_RDONLY | O_CLOEXEC);
            if (state->fd < 0) {
                res.status = 404;
                res.set_content("not found", "text/plain");
                return;
            }
            off_t end = ::lseek(state->fd, 0, SEEK_END);
            state->size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
        } else {
            state->bytes = std::move(resource->bytes);
            state->size = state->bytes.size();
        }
        res.status = fault.status.value_or(resource->status);
        // The server library cuts a reply with a stated length to the requested range; this
        // says so in the status, unless the fault is a server that ignores ranges.
        const bool ranged = !req.ranges.empty() && !fault.ignore_range;
        if (ranged && !fault.status && res.status == 200) res.status = 206;
        if (fault.ignore_range) fault.chunked = true;
        if (ranged && fault.wrong_range) {
            res.set_header("Content-Range", "bytes 0-" + std::to_string(state->size - 1) + "/" + std::to_string(state->size));
            // The body is not placed here, so step() starts at byte 0 and sends the whole file;
            // chunked keeps the library from cutting it to the range.
            fault.chunked = true;
        }
        // The range asked for, as the library would serve it: "N-", "N-M" or the last N bytes.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> asked;
        if (ranged && req.ranges.size() == 1 && state->size > 0) {
            auto [a, b] = req.ranges.front();
            // The library gives "N-" as (N, -1) and "-N" as (-1, N). For a size of 1000, "-200"
            // becomes 800-999, "-5000" becomes 0-999 and "900-2000" becomes 900-999; "1000-" gives
            // first > last and leaves `asked` empty.
            std::uint64_t first = 0, last = state->size - 1;
            if (a < 0 && b >= 0) first = static_cast<std::uint64_t>(b) >= state->size ? 0 : state->size - static_cast<std::uint64_t>(b);
            else if (a >= 0) first = static_cast<std::uint64_t>(a);
            if (a >= 0 && b >= 0) last = std::min<std::uint64_t>(static_cast<std::uint64_t>(b), state->size - 1);
            if (first <= last) asked = std::pair(first, last);
        }
        std::string multipart_head, multipart_tail;
        if (asked && (fault.shift_range || fault.multipart) && !fault.wrong_range) {
            auto [first, last] = *asked;
            if (fault.shift_range) {
                // Both ends stop at the last byte. In a file of 1000 bytes, 100-199 shifted by 50
                // becomes 150-249, and 900-949 shifted by 100 shrinks to 999-999.
                first = std::min(first + *fault.shift_range, state->size - 1);
                last = std::min(last + *fault.shift_range, state->size - 1);
            }
            const std::string range =
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(state->size);
            if (fault.multipart) {
                multipart_head = "--VELTARISPART\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range +
                                 "\r\n\r\n";
                multipart_tail = "\r\n--VELTARISPART--\r\n";
                resource->content_type = "multipart/byteranges; boundary=VELTARISPART";
            } else {
                res.set_header("Content-Range", range);
            }
            // Starting both at `first` makes the byte count of this reply begin at 0. `end` is one
            // past the last byte, and `placed` makes step() finish there instead of at the end of
            // the file.
            state->sent = state->first = first;
            state->end = last + 1;
            state->placed = true;
            fault.chunked = true;
        }
        if (ranged && !fault.wrong_range && req.ranges.size() == 1 && state->size > 0) {
            // The range as the library will serve it: "N-", "N-M" or the last N bytes.
            auto [a, b] = req.ranges.front();
            std::uint64_t first = 0, last = state->size - 1;
            if (a < 0 && b >= 0) first = static_cast<std::uint64_t>(b) >= state->size ? 0 : state->size - static_cast<std::uint64_t>(b);
            else if (a >= 0) first = static_cast<std::uint64_t>(a);
            if (a >= 0 && b >= 0) last = std::min<std::uint64_t>(static_cast<std::uint64_t>(b), state->size - 1);
            if (first <= last) {
                std::function<void(const std::string&)> log;
                {
                    std::lock_guard lock(mutex_);
                    // Noted before any body byte goes out, so a reply that a fault cuts later is
                    // still listed with its full range.
                    served_.push_back(ServedRange{req.path, first, last});
                    log = range_log_;
                }
                // Called without mutex_, so the callback may itself call methods of this server
                // that take the lock.
                if (log)
                    log("range " + req.path + " " + std::to_string(first) + "-" + std::to_string(last) + " (" +
                        std::to_string(last - first + 1) + " bytes)");
            }
        }

        if (!ranged && !has_fault && !resource->file && state->size < kChunk) {
            res.set_content(state->bytes, resource->content_type);
            std::lock_guard lock(mutex_);
            sent_[req.path] += state->size;
            return;
        }

        // Sends the next piece of the body, honouring the faults. Returns false to drop
        // the connection.
        auto step = [this, state, fault, path = req.path, multipart_head, multipart_tail](httplib::DataSink& sink,
                                                                                      bool chunked) -> bool {
            // The library calls this repeatedly until the body is complete, and each call sends
            // one piece of at most kChunk bytes. The position is kept in the shared state from one
            // call to the next.
            auto& s = *state;
            const std::uint64_t done = s.sent - s.first;  // bytes of this reply so far
            // With cut_after at 300000 the first call sends 262144 bytes, the second is shortened
            // to 37856 below, and the third returns false here.
            if (fault.cut_after && done >= *fault.cut_after) return false;
            if (fault.cut_total_after) {
                std::lock_guard lock(mutex_);
                if (fault_sent_[path] >= *fault.cut_total_after) return false;
            }
            if (!s.head_sent) {
                s.head_sent = true;
                if (!multipart_head.empty() && !sink.write(multipart_head.data(), multipart_head.size())) return false;
            }
            // Comes before the end check, so a chunked reply with stall_after equal to its length
            // is held before its closing chunk. A false from wait_stall() means the server is
            // stopping.
            if (fault.stall_after && !s.stalled && done >= *fault.stall_after) {
                s.stalled = true;
                if (!wait_stall(fault.stall_timeout)) return false;
            }
            if (s.sent >= s.size || (s.placed && s.sent >= s.end)) {
                if (chunked) {
                    if (!multipart_tail.empty() && !sink.write(multipart_tail.data(), multipart_tail.size())) return false;
                    sink.done();
                    return true;
                }
                return false;  // stated length longer than the body: cut it
            }
            if (s.sent >= s.end) return true;  // the whole range is out
            std::uint64_t n = std::min<std::uint64_t>(kChunk, std::min(s.size, s.end) - s.sent);
            if (fault.cut_after) n = std::min(n, *fault.cut_after - done);
            // Ends the piece exactly at the stall point, so the next call finds done equal to
            // stall_after and waits there.
            if (fault.stall_after && !s.stalled) n = std::min(n, *fault.stall_after - done);
            if (n == 0) return true;
            if (fault.cut_total_after) {
                // The bytes are taken from what is left before they go out, so that replies
                // sent side by side never overrun it together.
                std::lock_guard lock(mutex_);
                n = std::min(n, *fault.cut_total_after - fault_sent_[path]);
                // Another reply can have taken the rest between the first check and this lock.
                if (n == 0) return false;
                fault_sent_[path] += n;
            }
            if (!s.read(static_cast<std::size_t>(n))) return false;
            // flip_at counts from the start of the file, not of the reply. At 300000, in a piece
            // that starts at 262144, it is buffer index 37856. Only the buffer is changed, so the
            // resource stays intact.
            if (fault.flip_at && *fault.flip_at >= s.sent && *fault.flip_at < s.sent + n)
                s.buffer[static_cast<std::size_t>(*fault.flip_at - s.sent)] ^= 0x5a;
            pace(n);
            if (fault.bytes_per_second > 0) {
                const auto now = std::chrono::steady_clock::now();
                // Time lost earlier is not made up in a burst. The deadline then moves on by the
                // piece's share: 262144 bytes at 1048576 per second add 250 ms.
                if (s.paced_until < now) s.paced_until = now;
                s.paced_until += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(fault.bytes_per_second)));
                std::this_thread::sleep_until(s.paced_until);
            }
            if (!sink.write(s.buffer.data(), static_cast<std::size_t>(n))) return false;
            s.sent += n;
            std::lock_guard lock(mutex_);
            sent_[path] += n;
            // With cut_total_after the piece was already counted before the write, and counting it
            // again would use up the limit twice as fast.
            if (!fault.cut_total_after) fault_sent_[path] += n;
            return true;
        };

        if (fault.chunked) {
            res.set_chunked_content_provider(resource->content_type,
                                             [step](std::size_t, httplib::DataSink& sink) { return step(sink, true); });
        } else {
            // A stated length above the real one makes step() run out of body and return false,
            // which drops the connection early.
            std::uint64_t stated = fault.stated_length.value_or(state->size);
            res.set_content_provider(static_cast<std::size_t>(stated), resource->content_type,
                                     [step, state](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         // The library asks for the body from `offset` on:
                                         // the range's start and length in the first call.
                                         if (state->sent == 0 && state->first == 0) {
                                             // For "bytes=100-199" the first call has offset 100
                                             // and length 100, giving first 100 and end 200. Later
                                             // calls find sent above 0 and leave `first` alone, so
                                             // cut_after and stall_after count this reply's bytes.
                                             state->sent = state->first = offset;
                                             state->end = offset + length;
                                         }
                                         return step(sink, false);
                                     });
        }
    });

    int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        server_.reset();
        return false;
    }
    port_ = bound;
    // The raw pointer stays valid because stop() joins the thread before it destroys the server.
    thread_ = std::thread([srv = server_.get()] { srv->listen_after_bind(); });
    // stop() only works once the listening loop runs; a stop right after start would
    // otherwise leave the thread listening forever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void UpdateServer::stop() {
    {
        // The flag is set under the lock so that a reply about to wait cannot miss the wake-up.
        // Stalled replies must be let go before the join, or their worker threads would hold it up
        // until the stall timeout.
        std::lock_guard lock(stall_mutex_);
        stopping_ = true;
    }
    stall_cv_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string UpdateServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string UpdateServer::url(const std::string& path) const { return base_url() + path; }

void UpdateServer::set_manifest(const std::string& simulator, std::string body, int status) {
    std::lock_guard lock(mutex_);
    manifests_[simulator] = Resource{status, "application/json", std::move(body), std::nullopt};
}

void UpdateServer::set_release_unavailable(const std::string& simulator) {
    std::lock_guard lock(mutex_);
    manifests_.erase(simulator);
}

void UpdateServer::serve_bytes(const std::string& path, std::string bytes, std::string content_type) {
    std::lock_guard lock(mutex_);
    files_[path] = Resource{200, std::move(content_type), std::move(bytes), std::nullopt};
}

void UpdateServer::serve_file(const std::string& path, const std::filesystem::path& file, std::string content_type) {
    std::lock_guard lock(mutex_);
    // Only the path is kept. Each request opens the file anew, so later changes on disk are
    // served, and a file that is gone gives 404.
    files_[path] = Resource{200, std::move(content_type), {}, file};
}

void UpdateServer::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
}

void UpdateServer::set_update_feed(int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    feed_any_ = Resource{status, std::move(content_type), std::move(body), std::nullopt};
}

void UpdateServer::set_update_feed_for(const std::string& target, const std::string& arch, const std::string& version,
                                       int status, std::string body, std::string content_type) {
    std::lock_guard lock(mutex_);
    feed_exact_[target + "/" + arch + "/" + version] =
        Resource{status, std::move(content_type), std::move(body), std::nullopt};
}

void UpdateServer::set_feed_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    feed_delay_ = delay;
}

void UpdateServer::set_fault(const std::string& path, Fault fault) {
    std::lock_guard lock(mutex_);
    // Replies already under way keep the fault they copied, though they share the counters reset
    // here.
    faults_[path] = fault;
    fault_sent_[path] = 0;
    fault_replies_[path] = 0;
}

void UpdateServer::clear_fault(const std::string& path) {
    std::lock_guard lock(mutex_);
    faults_.erase(path);
}

void UpdateServer::release_stalls() {
    {
        std::lock_guard lock(stall_mutex_);
        ++stall_generation_;
    }
    stall_cv_.notify_all();
}

bool UpdateServer::wait_stall(std::chrono::milliseconds timeout) {
    std::unique_lock lock(stall_mutex_);
    // Remembering the number at entry means a release frees only replies that are already waiting;
    // a stall that begins later waits for the next release.
    auto generation = stall_generation_;
    ++stalled_;
    // Wakes wait_until_stalled(), which waits on the same condition variable for stalled_ to grow.
    stall_cv_.notify_all();
    stall_cv_.wait_for(lock, timeout, [&] { return stopping_ || stall_generation_ != generation; });
    --stalled_;
    // A release and a timeout both give true, and the reply goes on; only stop() gives false.
    return !stopping_;
}

bool UpdateServer::wait_until_stalled(std::chrono::milliseconds timeout, std::size_t count) {
    std::unique_lock lock(stall_mutex_);
    return stall_cv_.wait_for(lock, timeout, [&] { return stalled_ >= count; });
}

void UpdateServer::set_pace(std::uint64_t bytes_per_second) {
    std::lock_guard lock(mutex_);
    pace_ = bytes_per_second;
    pace_next_ = std::chrono::steady_clock::now();
}

void UpdateServer::set_range_log(std::function<void(const std::string&)> log) {
    std::lock_guard lock(mutex_);
    range_log_ = std::move(log);
}

// Every reply takes its turn on one line of the paced rate.
void UpdateServer::pace(std::uint64_t bytes) {
    std::chrono::steady_clock::time_point when;
    {
        std::lock_guard lock(mutex_);
        if (pace_ == 0) return;
        const auto now = std::chrono::steady_clock::now();
        if (pace_next_ < now) pace_next_ = now;
        // Reserves this piece's turn under the lock and sleeps after it. At 1048576 bytes per
        // second, two pieces of 262144 bytes that arrive together leave after 250 ms and 500 ms.
        pace_next_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(pace_)));
        when = pace_next_;
    }
    std::this_thread::sleep_until(when);
}

std::vector<ServedRange> UpdateServer::ranges_served() const {
    std::lock_guard lock(mutex_);
    return served_;
}

std::vector<RecordedRequest> UpdateServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t UpdateServer::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) { return r.path == path; }));
}

std::size_t UpdateServer::count_whole(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
        return r.path == path && !r.headers.contains("Range");
    }));
}

std::uint64_t UpdateServer::bytes_sent(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(path);
    return it == sent_.end() ? 0 : it->second;
}

void UpdateServer::clear_requests() {
    std::lock_guard lock(mutex_);
    // Faults and their counters stay, so a fault limited to some replies goes on from where it
    // was.
    requests_.clear();
    sent_.clear();
    served_.clear();
}

std::optional<UpdateServer::Resource> UpdateServer::find(const std::string& path, const std::string& query_simulator,
                                                         const std::string& query_platform, std::string& route) const {
    // Takes no lock: the handler already holds mutex_, and locking it twice would deadlock. The
    // resource is returned by value, so the reply can use it after the lock is gone.
    if (path == "/launcher/manifest") {
        route = "manifest";
        if (query_platform == "macos") {
            if (auto it = manifests_.find(query_simulator); it != manifests_.end()) return it->second;
        }
        return Resource{404, "application/json", kReleaseUnavailable, std::nullopt};
    }
    static constexpr std::string_view kFeed = "/launcher/update/";
    if (path.starts_with(kFeed)) {
        route = "feed";
        std::string triple = path.substr(kFeed.size());
        // Exactly three parts, as in "darwin/aarch64/1.0.0". Any other count falls through to the
        // files, and with route "file" the feed delay does not apply.
        if (std::count(triple.begin(), triple.end(), '/') == 2) {
            if (auto it = feed_exact_.find(triple); it != feed_exact_.end()) return it->second;
            if (feed_any_) return *feed_any_;
            return Resource{204, "application/json", {}, std::nullopt};
        }
    }
    route = "file";
    if (auto it = files_.find(path); it != files_.end()) return it->second;
    return std::nullopt;
}

}  // namespace veltaris::testing
