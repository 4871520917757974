// The download loop (stream_to_file) against a loopback server that answers with the
// input's bytes: the reply's head (status, Content-Length, Content-Range, chunked or
// close-delimited bodies) as the HTTP client reads it, and the loop's decision to take up
// the part file's kept bytes or start it afresh. A finished transfer reports the length
// and digest of the part file on disk, keeps the kept bytes only for the exact rest of the
// file, and never takes more than it may; a refused reply leaves the part file as it was.
//
// Input: one byte of set-up, then the server's reply, sent as it is and the connection
// closed. Set-up bits 0-1: kept bytes (0, 10, 100, 4096); bit 2: the part file holds only
// half of them; bits 3-4: the expected size (0, 20, 110, 5000); bit 5: a cap of 64 bytes
// without an expected size; bit 6: the launcher update's answer to the head (only 200, at
// most 64 bytes stated).
#include "content/download.h"
#include "fuzz_support.h"
#include "platform/files.h"
#include "platform/sha256.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace veltaris;
namespace fs = std::filesystem;

constexpr std::array<std::uint64_t, 4> kKept{0, 10, 100, 4096};
constexpr std::array<std::uint64_t, 4> kExpected{0, 20, 110, 5000};
constexpr std::uint64_t kCap = 64;

// Answers every connection on 127.0.0.1 with the bytes of the current input: it reads the
// request's head, sends the reply and closes.
class ReplyServer {
public:
    ReplyServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            fuzz::fail("the loopback server could not listen");
        url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/package.zip";
        thread_ = std::thread([this] { run(); });
    }
    ~ReplyServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    const std::string& url() const { return url_; }
    void set_reply(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        reply_.assign(bytes);
    }

private:
    void run() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            serve(fd);
            ::close(fd);
        }
    }

    // Reads up to the blank line that ends the request's head (a GET has no body), so that
    // closing leaves nothing unread and the client sees the reply, not a reset.
    void serve(int fd) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            request.append(buf, static_cast<std::size_t>(n));
        }
        std::string reply;
        {
            std::lock_guard lock(mutex_);
            reply = reply_;
        }
        std::size_t sent = 0;
        while (sent < reply.size()) {
            ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client stopped reading and closed
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        // Until the client is done with the connection.
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
    }

    int listener_ = -1;
    std::string url_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::string reply_;
    std::thread thread_;
};

std::unique_ptr<fuzz::ScratchDir> scratch;
std::unique_ptr<ReplyServer> server;

std::optional<std::string> read_part(const fs::path& part) {
    std::error_code ec;
    if (!fs::exists(part, ec)) return std::nullopt;
    auto bytes = platform::read_file(part);
    if (!bytes) fuzz::fail("the part file cannot be read");
    return *bytes;
}

std::string kept_bytes(std::uint64_t n) {
    std::string out;
    out.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 26));
    return out;
}

const char* kind_name(TransferError::Kind kind) {
    switch (kind) {
        case TransferError::Kind::refused: return "refused";
        case TransferError::Kind::no_response: return "no_response";
        case TransferError::Kind::interrupted: return "interrupted";
        case TransferError::Kind::too_large: return "too_large";
        case TransferError::Kind::file: return "file";
        case TransferError::Kind::cancelled: return "cancelled";
        case TransferError::Kind::range_refused: return "range_refused";
    }
    return "?";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Loopback only, whatever the environment says about proxies.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(name);
    ::setenv("no_proxy", "*", 1);
    if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    scratch = std::make_unique<fuzz::ScratchDir>("download");
    server = std::make_unique<ReplyServer>();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t setup = data[0];
    const std::uint64_t keep = kKept[setup & 3];
    const bool short_part = setup & 4;
    const std::uint64_t expected = kExpected[(setup >> 3) & 3];
    const std::uint64_t max_bytes = expected == 0 && (setup & 32) ? kCap : 0;
    const bool update = setup & 64;
    server->set_reply(fuzz::text(data + 1, size - 1));

    // The part file as an earlier attempt left it: the kept bytes (or half of them), or
    // another file's bytes when none are kept.
    const fs::path part = scratch->path() / "package.part";
    const std::string kept = kept_bytes(keep);
    fuzz::write_bytes(part, keep == 0 ? std::string("stale bytes of another file") : short_part ? kept.substr(0, keep / 2) : kept);
    const std::optional<std::string> before = read_part(part);

    Transfer t;
    t.url = server->url();
    t.part = part;
    t.resume_from = keep;
    int fresh = 0;
    t.on_fresh_part = [&] { ++fresh; };
    t.expected_size = expected;
    t.max_bytes = max_bytes;
    t.limits = download_limits();
    t.limits.connect_timeout_ms = 5000;
    t.limits.total_timeout_ms = 20000;
    // A Location header must not send the loop anywhere but this server.
    t.limits.follow_redirects = false;
    std::optional<long> status;
    std::optional<std::uint64_t> length;
    bool we_refused = false;
    t.on_response = [&](long s, std::optional<std::uint64_t> l) -> std::optional<std::string> {
        FUZZ_CHECK(!status, "the head was judged twice");
        status = s;
        length = l;
        if (update && (s != 200 || (l && *l > kCap))) {
            we_refused = true;
            return "refused by the caller";
        }
        return std::nullopt;
    };
    std::uint64_t last_received = 0;
    t.on_progress = [&](const TransferProgress& p) {
        FUZZ_CHECK(p.received >= last_received + p.chunk, "progress went back");
        last_received = p.received;
    };

    http::Client client;
    auto done = stream_to_file(client, t);
    const std::optional<std::string> after = read_part(part);

    if (!done) {
        const TransferError& e = done.error();
        const std::string what = std::string(kind_name(e.kind)) + ": " + e.message;
        FUZZ_CHECK(!e.message.empty(), what);
        FUZZ_CHECK(e.kind != TransferError::Kind::cancelled, what);
        if (e.kind == TransferError::Kind::refused) FUZZ_CHECK(we_refused, what);
        if (e.kind == TransferError::Kind::range_refused) FUZZ_CHECK(keep != 0, what);
        // A reply refused at its head leaves the part file, kept bytes and all, untouched.
        if (e.kind == TransferError::Kind::refused || e.kind == TransferError::Kind::range_refused ||
            e.kind == TransferError::Kind::no_response) {
            FUZZ_CHECK(after == before, "a refused reply changed the part file (" + what + ")");
            FUZZ_CHECK(fresh == 0, "a refused reply started the part file afresh (" + what + ")");
        }
        return 0;
    }

    FUZZ_CHECK(status.has_value(), "a transfer finished without a head");
    FUZZ_CHECK(*status < 400 || *status > 599, "a transfer finished with status " + std::to_string(*status));
    if (update) FUZZ_CHECK(*status == 200, "the caller's refusal was not heard");
    // What the loop reports is what the part file holds.
    FUZZ_CHECK(after.has_value(), "a finished transfer left no part file");
    FUZZ_CHECK(after->size() == done->received, "the reported length is not the part file's: " +
                                                     std::to_string(done->received) + " reported, " +
                                                     std::to_string(after->size()) + " on disk");
    FUZZ_CHECK(platform::sha256_hex(*after) == done->sha256, "the reported digest is not the part file's");
    if (expected != 0) FUZZ_CHECK(done->received <= expected, "more than the expected size was taken");
    if (max_bytes != 0) FUZZ_CHECK(done->received <= max_bytes, "more than the cap was taken");

    if (done->resumed) {
        // Kept bytes are taken up only for a 206 that starts exactly after them.
        FUZZ_CHECK(keep != 0 && *status == 206, "kept bytes were taken up for status " + std::to_string(*status));
        FUZZ_CHECK(!short_part, "kept bytes were taken up from a part file that lost some of them");
        FUZZ_CHECK(after->compare(0, keep, kept) == 0, "the kept bytes changed");
        FUZZ_CHECK(fresh == 0, "a resumed transfer also started afresh");
    } else {
        FUZZ_CHECK(fresh == 1, "the part file was started afresh " + std::to_string(fresh) + " times");
        // Asked for the rest of the file, only the whole file (200) starts it afresh.
        if (keep != 0) FUZZ_CHECK(*status == 200, "status " + std::to_string(*status) + " to a range request emptied the kept bytes");
    }
    const std::uint64_t total = length ? *length + (done->resumed ? keep : 0) : expected;
    FUZZ_CHECK(done->total == total, "the total for progress is not the stated length");
    return 0;
}
