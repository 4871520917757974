// A loopback stand-in for the maker's update server: release manifests per simulator,
// packages and content files at any path (with faults chosen per path), and the launcher
// update feed. Used by the test suites, the benchmarks and veltaris-devstack.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace veltaris::testing {

// What goes wrong while a path is served. Faults combine: for example a stated length with
// a cut, or chunked with a stall.
struct Fault {
    // Reply with this status instead of 200 (the body is still sent).
    std::optional<int> status;
    // Send the body without a stated length (chunked transfer encoding).
    bool chunked = false;
    // State this Content-Length instead of the real one; a shorter real body is then cut.
    std::optional<std::uint64_t> stated_length;
    // Close the connection after this many body bytes.
    std::optional<std::uint64_t> cut_after;
    // Stop sending after this many body bytes until release_stalls(), stop(), or
    // stall_timeout has passed; then go on with the rest.
    std::optional<std::uint64_t> stall_after;
    std::chrono::milliseconds stall_timeout{30000};
    // Answer a Range request with 200 and the whole body, as a server without range support
    // does (sent chunked: the HTTP library would otherwise cut a stated length to the range).
    bool ignore_range = false;
    // Answer a Range request with 206 but the whole file, its Content-Range naming byte 0 on.
    bool wrong_range = false;
    // Answer a Range request with another range: the bytes and the Content-Range both moved
    // this far into the file (cut at its end).
    std::optional<std::uint64_t> shift_range;
    // Answer a Range request with 206 as multipart/byteranges: one part holding the range,
    // its Content-Range inside the body and none in the reply's head.
    bool multipart = false;
    // Send the byte at this offset of the file flipped in every reply that carries it.
    std::optional<std::uint64_t> flip_at;
    // After this many body bytes of the path in all replies together (counted from
    // set_fault), every reply is cut where it stands.
    std::optional<std::uint64_t> cut_total_after;
    // The fault touches only requests that ask for a range; a request for the whole file is
    // served as it is.
    bool ranges_only = false;
    // The fault touches only requests for a range that starts before this offset.
    std::optional<std::uint64_t> ranges_before;
    // The fault touches only this many replies (counted from set_fault); later ones are
    // served as they are.
    std::optional<int> replies;
    // Send each reply's body at most this many bytes per second, apart from set_pace()
    // (0: as fast as loopback goes).
    std::uint64_t bytes_per_second = 0;
};

struct RecordedRequest {
    std::string method;
    std::string path;    // without the query
    std::string target;  // path and query as sent
    std::map<std::string, std::string> headers;
};

// One range a reply carried: bytes first..last of the file at `path`, both included.
struct ServedRange {
    std::string path;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const ServedRange&) const = default;
};

class UpdateServer {
public:
    UpdateServer();
    ~UpdateServer();  // stops the server
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // Listens on 127.0.0.1; port 0 picks a free port. Returns false when it cannot listen.
    bool start(int port = 0);
    // Releases stalled replies, stops listening and waits for the server thread.
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>", no trailing slash.
    std::string base_url() const;
    // base_url() followed by path (which starts with "/").
    std::string url(const std::string& path) const;

    // GET /launcher/manifest?platform=macos&simulator=<simulator>: the raw body and status.
    // A simulator without a manifest (or a platform other than "macos") gets
    // 404 {"error":"release_unavailable"}.
    void set_manifest(const std::string& simulator, std::string body, int status = 200);
    void set_release_unavailable(const std::string& simulator);

    // GET <path> serves these bytes, or a file on disk streamed in chunks. A request with
    // one range ("Range: bytes=N-", "bytes=N-M" or "bytes=-N") gets 206 and those bytes
    // (cut_after and stall_after then count the bytes of that reply); every range served is
    // logged (ranges_served()).
    void serve_bytes(const std::string& path, std::string bytes,
                     std::string content_type = "application/octet-stream");
    void serve_file(const std::string& path, const std::filesystem::path& file,
                    std::string content_type = "application/octet-stream");
    void remove(const std::string& path);

    // GET /launcher/update/<target>/<arch>/<version>. A reply set for the exact triple wins
    // over the one set for any triple; with neither the feed answers 204.
    void set_update_feed(int status, std::string body, std::string content_type = "application/json");
    void set_update_feed_for(const std::string& target, const std::string& arch, const std::string& version,
                             int status, std::string body, std::string content_type = "application/json");

    // Holds every feed request this long before it answers anything (a feed that accepts the
    // connection and stays silent); release_stalls() and stop() end the wait early. 0: none.
    void set_feed_delay(std::chrono::milliseconds delay);

    // Faults for one path (files, manifest or feed path without the query).
    void set_fault(const std::string& path, Fault fault);
    void clear_fault(const std::string& path);
    // Lets every stalled reply go on.
    void release_stalls();
    // Waits until at least `count` replies are held by a stall or the feed delay at once;
    // false when the timeout passes first. A test that releases a stall calls this first, so
    // the release cannot come before the stall it means.
    bool wait_until_stalled(std::chrono::milliseconds timeout, std::size_t count = 1);

    // Sends at most this many body bytes per second over all replies together, as one line
    // would (0: as fast as loopback goes).
    void set_pace(std::uint64_t bytes_per_second);
    // Called with a line naming each range served ("range /pkg/a.zip 100-199 (100 bytes)").
    void set_range_log(std::function<void(const std::string&)> log);

    std::vector<RecordedRequest> requests() const;
    // The ranges served since the start or the last clear_requests(), in the order asked.
    std::vector<ServedRange> ranges_served() const;
    std::size_t count(const std::string& path) const;
    // Requests for the path that asked for no range: downloads of the whole file.
    std::size_t count_whole(const std::string& path) const;
    // Body bytes sent for the path since the start or the last clear_requests().
    std::uint64_t bytes_sent(const std::string& path) const;
    void clear_requests();

private:
    void pace(std::uint64_t bytes);
    struct Resource {
        int status = 200;
        std::string content_type;
        std::string bytes;
        std::optional<std::filesystem::path> file;
    };
    struct Reply;

    std::optional<Resource> find(const std::string& path, const std::string& query_simulator,
                                 const std::string& query_platform, std::string& route) const;
    bool wait_stall(std::chrono::milliseconds timeout);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    std::map<std::string, Resource> files_;
    std::map<std::string, Resource> manifests_;  // by simulator
    std::optional<Resource> feed_any_;
    std::map<std::string, Resource> feed_exact_;  // "<target>/<arch>/<version>"
    std::map<std::string, Fault> faults_;
    std::map<std::string, std::uint64_t> fault_sent_;  // body bytes since the path's fault was set
    std::map<std::string, int> fault_replies_;         // replies the path's fault has touched
    std::chrono::milliseconds feed_delay_{0};
    std::vector<RecordedRequest> requests_;
    std::map<std::string, std::uint64_t> sent_;
    std::vector<ServedRange> served_;
    std::function<void(const std::string&)> range_log_;
    std::uint64_t pace_ = 0;
    std::chrono::steady_clock::time_point pace_next_{};

    std::mutex stall_mutex_;
    std::condition_variable stall_cv_;
    std::uint64_t stall_generation_ = 0;
    std::size_t stalled_ = 0;  // replies waiting in wait_stall() now
    bool stopping_ = false;
};

}  // namespace veltaris::testing
