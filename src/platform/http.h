// HTTP over libcurl. A Client owns one easy handle and may be reused for requests made
// one after another (one installation shares one client among its downloads). Every
// failure comes back as the client's own one-line description.
#pragma once

#include "platform/json.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris::http {

struct Response {
    long status = 0;
    std::optional<std::uint64_t> content_length;
    std::string body;
};

// Time and size limits. Zero means none.
struct Limits {
    long connect_timeout_ms = 0;
    // The transfer fails when it stays below low_speed_bytes per second for low_speed_seconds.
    long low_speed_bytes = 0;
    long low_speed_seconds = 0;
    long total_timeout_ms = 0;
    // Largest body read whole into memory; a longer one fails the request.
    std::size_t max_body_bytes = 0;
    // Whether redirects are followed. Requests that carry credentials turn this off, so a
    // redirect can never hand them to another host.
    bool follow_redirects = true;
    // Certificates (a PEM file) to trust instead of the system's; empty: the system's. Only
    // the tests set it, for their loopback TLS servers.
    std::string ca_file;
};

// What a streamed GET learns before its body: the status, the stated length, and for a 206
// reply the place of its body in the whole file (Content-Range "bytes <first>-<last>/<size>").
struct ReplyHead {
    long status = 0;
    std::optional<std::uint64_t> length;
    std::optional<std::uint64_t> range_first;
    std::optional<std::uint64_t> range_size;  // absent when the server writes "*"
};

struct StreamError {
    enum class Kind {
        no_response,  // could not connect, send, or receive the status line
        status,       // the reply status was rejected by on_response
        body,         // the connection failed while the body arrived
        aborted,      // on_chunk asked to stop
    };
    Kind kind;
    std::string message;
    // The transfer ended because it stayed below the low-speed limit for its whole period
    // (a silent server), not because the connection broke.
    bool stalled = false;
};

class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends a request and reads the whole body. Fails only when no complete response
    // arrived; any status is a response.
    std::expected<Response, std::string> request(std::string_view method, const std::string& url,
                                                 const std::vector<std::string>& headers = {},
                                                 std::string_view body = {}, const Limits& limits = {});

    // GET whose body is handed over chunk by chunk as it arrives. `on_response` sees the
    // reply's head first; returning false rejects the reply. `on_chunk`
    // returning false stops the transfer. `on_tick`, when given, is called often while the
    // transfer runs and about once a second while nothing arrives (before the reply too),
    // so a caller can tell the pilot how long the server has been silent; returning false
    // stops the transfer (kind `aborted`), within about a second even while nothing arrives.
    // A non-zero `range_from` asks for the file from that byte on ("Range: bytes=N-"); the
    // server may still send all of it (status 200), which `on_response` sees. With
    // `range_last` the request names one closed range instead ("Range: bytes=N-M"), from
    // byte 0 too.
    std::expected<void, StreamError> get_stream(
        const std::string& url, const std::function<bool(const ReplyHead& head)>& on_response,
        const std::function<bool(std::string_view chunk)>& on_chunk, const Limits& limits = {},
        const std::function<bool()>& on_tick = {}, std::uint64_t range_from = 0,
        std::optional<std::uint64_t> range_last = std::nullopt);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// "HTTP status 404 Not Found": the description of a rejected status.
std::string status_error(long status);

// Parses a reply body as JSON; on failure gives the client's decoding description.
std::expected<Json, std::string> decode_json(std::string_view body);

}  // namespace veltaris::http
