/*
 * Runs HTTP requests over one reused libcurl easy handle, reading the reply either whole into
 * memory or chunk by chunk through the caller's functions. Both paths reset the handle, set the
 * shared options, attach a Transfer living on the stack, apply the limits and then perform.
 * libcurl's callbacks work on that Transfer, which reads the reply's head once and notes why a
 * callback ended the transfer. After the perform, those notes are checked before libcurl's own
 * result code, which can't tell the reasons apart. A handle and its error buffer serve one request
 * at a time.
 */
#include "platform/http.h"

#include "platform/json_strict.h"
#include "platform/tls_trust.h"

#include <curl/curl.h>

#include <mutex>

namespace veltaris::http {
namespace {

// Runs libcurl's process-wide setup exactly once, even when several threads create their first
// Client together; later callers wait until it is done.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Joins libcurl's general text for the code with the detail left in the error buffer. The detail
// is dropped when it is empty or says the same, so the message never repeats itself, and trailing
// line breaks go to keep it on one line.
std::string describe(CURLcode code, const char* errbuf) {
    std::string text = curl_easy_strerror(code);
    if (errbuf && *errbuf) {
        std::string detail = errbuf;
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        if (detail != text) text += ": " + detail;
    }
    return "error sending request: " + text;
}

// Gives null for a status not listed, and status_error then prints the bare number.
const char* reason(long status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 410: return "Gone";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return nullptr;
    }
}

}  // namespace

struct Client::Impl {
    CURL* curl = nullptr;
    // libcurl keeps a pointer to this buffer, so it lives beside the handle and not in a single
    // request.
    char errbuf[CURL_ERROR_SIZE] = {};
};

// A failed curl_easy_init leaves the handle null; the constructor doesn't report it, but each
// request checks for it and returns an error.
Client::Client() : impl_(std::make_unique<Impl>()) {
    global_init();
    impl_->curl = curl_easy_init();
}

Client::~Client() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

namespace {

// "bytes <first>-<last>/<size>" (size may be "*"); anything else leaves the range unknown.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_content_range(std::string_view v) {
    // Takes digits off the front of `v`, at least one and at most 19: the largest 19-digit number
    // still fits in 64 bits, so the sum can't overflow. A 20th digit stays in `v` and makes the
    // next step refuse the text.
    auto number = [&v](std::uint64_t& out) {
        std::size_t n = 0;
        out = 0;
        while (n < v.size() && v[n] >= '0' && v[n] <= '9' && n < 19) out = out * 10 + static_cast<std::uint64_t>(v[n++] - '0');
        v.remove_prefix(n);
        return n > 0;
    };
    auto skip = [&v](std::string_view text) {
        if (!v.starts_with(text)) return false;
        v.remove_prefix(text.size());
        return true;
    };
    std::uint64_t first = 0, last = 0, size = 0;
    // For "bytes 100-199/1000" this reads first 100 and last 199, leaving "1000" for the size
    // below. A range that runs backwards, such as "200-199", is refused.
    if (!skip("bytes ") || !number(first) || !skip("-") || !number(last) || last < first || !skip("/")) return std::nullopt;
    if (skip("*")) return v.empty() ? std::optional(std::pair(first, std::optional<std::uint64_t>())) : std::nullopt;
    // Positions count from 0, so the last byte must lie below the size: "bytes 0-99/100" passes,
    // "bytes 0-100/100" does not.
    if (!number(size) || !v.empty() || last >= size) return std::nullopt;
    return std::pair(first, std::optional<std::uint64_t>(size));
}

// The state of one transfer, shared between the method that performs it and the callbacks libcurl
// runs meanwhile. The function pointers refer to the caller's objects, which must outlive the
// perform.
struct Transfer {
    long status = 0;
    bool response_seen = false;
    bool rejected = false;
    bool aborted = false;
    bool too_large = false;
    ReplyHead head;
    std::size_t max_body = 0;
    std::string body;
    CURL* curl = nullptr;
    const std::function<bool(const ReplyHead&)>* on_response = nullptr;
    const std::function<bool(std::string_view)>* on_chunk = nullptr;
    const std::function<bool()>* on_tick = nullptr;

    // Called at the first body byte (or at the end for an empty body).
    bool start() {
        // Later calls only repeat the first verdict, so on_response runs at most once per transfer
        // however many chunks arrive.
        if (response_seen) return !rejected;
        response_seen = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        head.status = status;
        // libcurl gives -1 when the reply states no length; `head.length` then stays empty, which
        // differs from a stated length of 0.
        curl_off_t cl = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
            head.length = static_cast<std::uint64_t>(cl);
        if (status == 206) read_content_range();
        if (on_response && !(*on_response)(head)) rejected = true;
        return !rejected;
    }

    void read_content_range() {
        curl_header* h = nullptr;
        // The -1 picks the last request of a redirect chain, so a header of an earlier hop is not
        // taken for the final reply's.
        if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h) return;
        if (auto range = parse_content_range(h->value)) {
            head.range_first = range->first;
            head.range_size = range->second;
        }
    }
};

// Returning the error value makes libcurl end the transfer with a general write error; `rejected`,
// `aborted` or `too_large` keeps the actual reason for the caller.
size_t write_cb(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (!t->start()) return CURL_WRITEFUNC_ERROR;
    if (t->on_chunk) {
        if (!(*t->on_chunk)(std::string_view(data, len))) {
            t->aborted = true;
            return CURL_WRITEFUNC_ERROR;
        }
        return len;
    }
    // Checked before appending, so the body held never exceeds the limit. With a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 end the transfer.
    if (t->max_body && t->body.size() + len > t->max_body) {
        t->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, len);
    return len;
}

// Returning the full size accepts the header line; any other count would make libcurl fail the
// transfer.
size_t header_cb(char*, size_t size, size_t n, void*) { return size * n; }

int tick_cb(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->on_tick && *t->on_tick && !(*t->on_tick)()) {
        t->aborted = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    return 0;
}

bool is_https(std::string_view url) {
    if (url.size() < 8) return false;
    for (std::size_t i = 0; i < 8; ++i) {
        char ch = url[i];
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        if (ch != "https://"[i]) return false;
    }
    return true;
}

// Options every request shares: only http and https, no signals from worker threads, and
// the error text written where describe() finds it. A request that starts over https
// follows redirects to https only, so a redirect can never take it (and what it carries)
// back to plain text; plain http is for the development services on loopback.
void set_common_options(CURL* c, const std::string& url, char* errbuf) {
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
    // The system's trust (a test's own CA file, from Limits, replaces it).
    const platform::TlsTrust trust = platform::tls_trust();
    if (trust.ssl_options != 0) curl_easy_setopt(c, CURLOPT_SSL_OPTIONS, trust.ssl_options);
    if (trust.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, trust.ca_file);
}

void set_transfer(CURL* c, Transfer& t) {
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
}

// Must run after set_common_options: it replaces the redirect setting and, when a CA file is
// given, the trust file set there.
void apply_limits(CURL* c, const Limits& l) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, l.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, l.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, l.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, l.low_speed_seconds);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, l.total_timeout_ms);
    if (!l.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, l.ca_file.c_str());
}

}  // namespace

std::expected<Response, std::string> Client::request(std::string_view method, const std::string& url,
                                                     const std::vector<std::string>& headers, std::string_view body,
                                                     const Limits& limits) {
    CURL* c = impl_->curl;
    if (!c) return std::unexpected(std::string("error sending request: could not create an HTTP client"));
    // Clears the options of the previous request, including pointers to its finished Transfer,
    // while open connections stay available for reuse.
    curl_easy_reset(c);
    impl_->errbuf[0] = 0;
    Transfer t;
    t.curl = c;
    t.max_body = limits.max_body_bytes;

    // libcurl doesn't copy this list, so it is freed only after the perform.
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    // libcurl adds "Expect: 100-continue" to larger POSTs; the services do not want it.
    list = curl_slist_append(list, "Expect:");

    std::string m(method);
    set_common_options(c, url, impl_->errbuf);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    set_transfer(c, t);
    if (m == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // The body is not copied either and must stay valid through the perform. Its size is given
        // separately because a string_view need not end in a zero byte.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (m != "GET") {
        // Replaces only the method word; setting the body fields below is what makes libcurl send
        // a body.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
        if (!body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        }
    }
    apply_limits(c, limits);

    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    if (t.too_large) return std::unexpected(std::string("error reading response body: the body is too large"));
    if (rc != CURLE_OK) return std::unexpected(describe(rc, impl_->errbuf));
    // With an empty body write_cb never ran, so the status and length are read here. There is no
    // on_response on this path, so nothing can be rejected.
    t.start();
    return Response{t.status, t.head.length, std::move(t.body)};
}

std::expected<void, StreamError> Client::get_stream(
    const std::string& url, const std::function<bool(const ReplyHead&)>& on_response,
    const std::function<bool(std::string_view)>& on_chunk, const Limits& limits,
    const std::function<bool()>& on_tick, std::uint64_t range_from, std::optional<std::uint64_t> range_last) {
    CURL* c = impl_->curl;
    if (!c) return std::unexpected(StreamError{StreamError::Kind::no_response, "error sending request: could not create an HTTP client"});
    curl_easy_reset(c);
    impl_->errbuf[0] = 0;
    Transfer t;
    t.curl = c;
    // `on_response` and `on_chunk` must hold a callable, as only these pointers are tested before
    // the call; `on_tick` may be empty.
    t.on_response = &on_response;
    t.on_chunk = &on_chunk;
    t.on_tick = &on_tick;

    set_common_options(c, url, impl_->errbuf);
    set_transfer(c, t);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024L);
    // From 500 with no end gives "500-", and 0 to 99 gives "0-99". From 0 with no end asks for the
    // whole file, so no range is sent.
    const std::string range =
        std::to_string(range_from) + "-" + (range_last ? std::to_string(*range_last) : std::string());
    if (range_from != 0 || range_last) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    if (on_tick) {
        // libcurl calls this often while data flows and about once a second while it waits.
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, tick_cb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        // libcurl has progress calls switched off by default; without this tick_cb would never
        // run.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    apply_limits(c, limits);

    CURLcode rc = curl_easy_perform(c);
    if (t.rejected) return std::unexpected(StreamError{StreamError::Kind::status, status_error(t.status)});
    if (t.aborted) return std::unexpected(StreamError{StreamError::Kind::aborted, "the transfer was stopped"});
    if (rc != CURLE_OK) {
        // Once the status line has arrived, a failure is a broken body, not a missing reply.
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        auto kind = (t.response_seen || status != 0) ? StreamError::Kind::body : StreamError::Kind::no_response;
        // The reply broke off before its first body byte, so on_response hasn't seen the head yet.
        // Asking it now lets a refused 404 be reported as a status error, while an accepted 200
        // stays a body failure.
        if (kind == StreamError::Kind::body && !t.response_seen) {
            if (!t.start()) return std::unexpected(StreamError{StreamError::Kind::status, status_error(t.status)});
        }
        return std::unexpected(StreamError{kind, describe(rc, impl_->errbuf), rc == CURLE_OPERATION_TIMEDOUT});
    }
    // For an empty body this is where on_response first sees the head; otherwise it just repeats
    // the earlier verdict.
    if (!t.start()) return std::unexpected(StreamError{StreamError::Kind::status, status_error(t.status)});
    return {};
}

std::string status_error(long status) {
    std::string text = "HTTP status " + std::to_string(status);
    if (const char* r = reason(status)) text += std::string(" ") + r;
    return text;
}

std::expected<Json, std::string> decode_json(std::string_view body) {
    // The shared reader: one value, bounded nesting, and a description that names the place
    // and kind of a fault but never the text read (a reply may carry tokens).
    std::string error;
    // This is the lenient reader: of a repeated member the last value counts, so {"a":1,"a":2}
    // gives 2 for "a".
    auto value = json::parse(body, &error);
    if (!value) return std::unexpected("error decoding response body: " + error);
    return std::move(*value);
}

}  // namespace veltaris::http
