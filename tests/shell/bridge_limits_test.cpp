// veltaris-bridge as a real process against requests no page sends: bodies over 1 MiB on
// every route (refused before they are held in memory), a Host that is not the bridge's
// own loopback name (a page on another site that rebinds its name to 127.0.0.1), and
// clients that send their requests too slowly.
#include "platform/json.h"
#include "support/bridge_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using veltaris::Json;
using veltaris::testing::Bridge;

namespace {

constexpr std::size_t kLimit = 1024 * 1024;

// Sends `head` and then a body of `body_size` bytes: `start`, then `fill` up to the size
// (as one Content-Length body, or in chunks of 64 KiB when `chunked`), on a connection
// that asks to stay open unless `close`. Gives the status of the answer, 0 when none came.
// The bridge may answer and close before the body is through; that is not a failure here.
int raw_request(int port, const std::string& head, std::size_t body_size, const std::string& start = "",
                char fill = ' ', bool chunked = false, bool close_after = true) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    auto send_all = [fd](const std::string& data) {
        for (std::size_t sent = 0; sent < data.size();) {
            ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::string headers = head;
    headers += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(body_size) + "\r\n";
    headers += close_after ? "Connection: close\r\n\r\n" : "\r\n";
    bool open = send_all(headers);
    const std::string block(64 * 1024, fill);
    for (std::size_t done = 0; open && done < body_size;) {
        std::size_t n = std::min(body_size - done, block.size());
        std::string piece = done == 0 && !start.empty() ? start.substr(0, n) : "";
        piece += block.substr(0, n - piece.size());
        if (chunked) {
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            piece = size_line + piece + "\r\n";
        }
        open = send_all(piece);
        done += n;
    }
    if (open && chunked) send_all("0\r\n\r\n");
    std::string answer;
    char buf[4096];
    ssize_t n;
    while (answer.find("\r\n") == std::string::npos && (n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
    close(fd);
    if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
}

// The largest resident size the process has had, in KiB.
long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string host_of(const Bridge& b) { return "Host: 127.0.0.1:" + std::to_string(b.port()) + "\r\n"; }

using Clock = std::chrono::steady_clock;

// A loopback connection to `port` that has sent `start`, or -1.
int open_connection(int port, const std::string& start) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
        close(fd);
        return -1;
    }
    return fd;
}

// A client that sends the rest of its request one byte a second, and notes what comes back
// and when the bridge closes the connection.
struct SlowClient {
    const char* kind;
    int fd = -1;
    std::string rest;
    Clock::time_point opened;
    std::string answer;
    std::optional<Clock::duration> closed_after;
};

// Feeds every client a byte a second and reads what comes back, until all are closed or
// `limit` has passed since `start`; then closes whatever is still open.
void dribble(std::vector<SlowClient>& clients, Clock::time_point start, Clock::duration limit) {
    auto next_byte = start;
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<SlowClient*> open;
        for (auto& c : clients)
            if (c.fd >= 0 && !c.closed_after) {
                fds.push_back({c.fd, POLLIN, 0});
                open.push_back(&c);
            }
        if (open.empty() || Clock::now() - start > limit) break;
        if (Clock::now() >= next_byte) {
            for (auto* c : open) {
                if (c->rest.empty()) continue;
                if (send(c->fd, c->rest.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) c->rest.erase(0, 1);
            }
            next_byte += std::chrono::seconds(1);
        }
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            char buf[512];
            ssize_t n = recv(open[i]->fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) open[i]->answer.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EAGAIN && errno != EINTR)) open[i]->closed_after = Clock::now() - open[i]->opened;
        }
    }
    for (auto& c : clients)
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
}

TEST(BridgeLimits, BodiesUpToOneMebibyteAreServedLargerOrUnsizedOnesRefusedOnEveryRoute) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0) << bridge.first_line();
    const std::string token = "X-Bridge-Token: " + bridge.token() + "\r\n";
    struct Case {
        const char* name;
        std::string head;
        int status_at_limit;
    } cases[] = {
        {"the page", "GET / HTTP/1.1\r\n" + host_of(bridge), 200},
        {"a page asset that is missing", "GET /assets/none.js HTTP/1.1\r\n" + host_of(bridge), 404},
        {"a command (spaces are not JSON)", "POST /invoke HTTP/1.1\r\n" + host_of(bridge) + token, 400},
        {"a shell operation", "POST /shell/pick-folder HTTP/1.1\r\n" + host_of(bridge) + token, 200},
        {"a command without the token", "POST /invoke HTTP/1.1\r\n" + host_of(bridge), 403},
        {"no route", "PUT /elsewhere HTTP/1.1\r\n" + host_of(bridge), 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(raw_request(bridge.port(), c.head, kLimit), c.status_at_limit);
        EXPECT_EQ(raw_request(bridge.port(), c.head, kLimit + 1), 413);
        // A body whose size is not given up front is not read at all.
        EXPECT_EQ(raw_request(bridge.port(), c.head, 10, "", ' ', true), 411);
    }
    // A command whose body is exactly at the limit still runs.
    std::string command = R"({"cmd":"auth_state"})";
    auto r = bridge.client().Post("/invoke", bridge.auth(), command + std::string(kLimit - command.size(), ' '),
                                  "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(Json::parse(r->body, nullptr, false).contains("ok")) << r->body;
}

TEST(BridgeLimits, AHugeBodyIsNeverHeldInMemory) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0) << bridge.first_line();
    constexpr std::size_t kHuge = 256 * kLimit;
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with a length");
        const int refused = chunked ? 411 : 413;
        // Kept-alive connections: what follows a refused body is never read as a request.
        EXPECT_EQ(raw_request(bridge.port(), "GET / HTTP/1.1\r\n" + host_of(bridge), kHuge, "", 'x', chunked, false),
                  refused);
        EXPECT_EQ(raw_request(bridge.port(),
                              "POST /invoke HTTP/1.1\r\n" + host_of(bridge) + "X-Bridge-Token: " + bridge.token() + "\r\n",
                              kHuge, "", 'x', chunked, false),
                  refused);
    }
    long peak = peak_kib(bridge.pid());
    ASSERT_GT(peak, 0);
    EXPECT_LT(peak, 64 * 1024) << "peak resident size " << peak << " KiB after 256 MiB bodies";
    // And it still answers.
    auto r = bridge.client().Post("/invoke", bridge.auth(), R"({"cmd":"auth_state"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// Slow clients (headers or a body sent a byte a second, 200 of them) and open event streams
// hold no command up, and each slow connection is closed about 10 s after it was opened;
// a request that takes a few seconds but arrives within them is still served.
TEST(BridgeLimits, SlowClientsAreClosedAfterTenSecondsAndHoldNoCommandUp) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0) << bridge.first_line();
    const std::string host = host_of(bridge);
    const std::string token = "X-Bridge-Token: " + bridge.token() + "\r\n";

    constexpr int kSlow = 200;
    std::vector<SlowClient> clients;
    clients.reserve(kSlow + 1);
    for (int i = 0; i < kSlow; ++i) {
        // Every tenth sends its headers whole and then its body slowly.
        bool slow_body = i % 10 == 0;
        SlowClient c{slow_body ? "slow body" : "slow headers"};
        std::string start = slow_body ? "POST /invoke HTTP/1.1\r\n" + host + token + "Content-Length: 200\r\n\r\n{"
                                      : "GET / HTTP/1.1\r\n" + host + "X-Slow: ";
        c.rest = std::string(199, ' ');
        c.fd = open_connection(bridge.port(), start);
        c.opened = Clock::now();
        clients.push_back(std::move(c));
        if (clients.back().fd < 0) {
            for (auto& opened : clients)
                if (opened.fd >= 0) close(opened.fd);
            FAIL() << "connection " << i << " could not be opened";
        }
        // Paced, so that the test does not outrun the bridge's accept queue.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Takes 5 s, well within the time allowed.
    SlowClient in_time{"in time"};
    in_time.fd = open_connection(bridge.port(), "GET / HTTP/1.1\r\n" + host + "X-A: b");
    in_time.opened = Clock::now();
    in_time.rest = "c\r\n\r\n";
    EXPECT_GE(in_time.fd, 0);
    clients.push_back(std::move(in_time));

    // Whatever happens below, the feeder ends (within its 20 s) and every socket is closed.
    std::thread feeder;
    std::vector<int> streams;
    struct Cleanup {
        std::thread& feeder;
        std::vector<SlowClient>& clients;
        std::vector<int>& streams;
        ~Cleanup() {
            if (feeder.joinable()) feeder.join();
            for (auto& c : clients)
                if (c.fd >= 0) close(c.fd);
            for (int fd : streams) close(fd);
        }
    } cleanup{feeder, clients, streams};
    const auto start = Clock::now();
    feeder = std::thread([&] { dribble(clients, start, std::chrono::seconds(20)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Event streams opened now are answered at once, and stay open.
    for (int i = 0; i < 4; ++i) {
        int fd = open_connection(bridge.port(), "GET /events HTTP/1.1\r\n" + host + token + "\r\n");
        if (fd >= 0) streams.push_back(fd);
    }
    EXPECT_EQ(streams.size(), 4u);
    std::vector<std::string> greeted(streams.size());
    const auto greeting_limit = Clock::now() + std::chrono::seconds(3);
    auto all_greeted = [&] {
        return std::all_of(greeted.begin(), greeted.end(),
                           [](const std::string& got) { return got.find(": connected") != std::string::npos; });
    };
    while (!all_greeted() && Clock::now() < greeting_limit) {
        std::vector<pollfd> fds;
        for (int fd : streams) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            char buf[512];
            ssize_t n = fds[i].revents ? recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT) : 0;
            if (n > 0) greeted[i].append(buf, static_cast<std::size_t>(n));
        }
    }
    for (std::size_t i = 0; i < greeted.size(); ++i)
        EXPECT_NE(greeted[i].find(": connected"), std::string::npos) << "event stream " << i << " not answered";

    // A command is answered while all of them are open. (The bound only tells "promptly"
    // from "after the slow clients": they hold on for 10 s or, unchecked, 20 s.)
    const auto asked = Clock::now();
    Json answer = bridge.invoke("auth_state", Json::object(), 60);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ASSERT_TRUE(answer.is_object()) << "no answer after " << waited.count() << " ms";
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_LT(waited, std::chrono::seconds(5)) << "auth_state waited " << waited.count() << " ms";

    feeder.join();

    for (const auto& c : clients) {
        SCOPED_TRACE(c.kind);
        ASSERT_TRUE(c.closed_after) << "still open after 20 s";
        auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*c.closed_after);
        if (std::string(c.kind) == "in time") {
            EXPECT_EQ(c.answer.rfind("HTTP/1.1 200 ", 0), 0u) << c.answer.substr(0, 200);
            EXPECT_LT(after, std::chrono::seconds(9));
            continue;
        }
        // Closed by the bridge at its deadline: an answer 408 at most, never a page or a result.
        EXPECT_GE(after, std::chrono::milliseconds(9500)) << after.count() << " ms";
        EXPECT_LT(after, std::chrono::seconds(13)) << after.count() << " ms";
        EXPECT_TRUE(c.answer.empty() || c.answer.rfind("HTTP/1.1 408 ", 0) == 0) << c.answer.substr(0, 200);
    }

    // The bridge carries on.
    EXPECT_TRUE(bridge.invoke("auth_state").contains("ok"));
}

TEST(BridgeHost, OnlyItsOwnLoopbackNameIsServed) {
    Bridge bridge;
    ASSERT_GT(bridge.port(), 0) << bridge.first_line();
    const std::string port = std::to_string(bridge.port());
    const std::string other_port = std::to_string(bridge.port() == 65535 ? 1 : bridge.port() + 1);
    struct Case {
        std::string host_line;  // the whole header line, or none
        bool served;
    } cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", true},
        {"Host: localhost:" + port + "\r\n", true},
        {"Host: LocalHost:" + port + "\r\n", true},
        {"Host: rebound.example:" + port + "\r\n", false},
        {"Host: rebound.example\r\n", false},
        {"Host: 127.0.0.1\r\n", false},
        {"Host: localhost\r\n", false},
        {"Host: 127.0.0.1:" + other_port + "\r\n", false},
        {"Host: 127.0.0.1:" + port + ".rebound.example:" + port + "\r\n", false},
        {"Host: localhost.rebound.example:" + port + "\r\n", false},
        {"Host: [::1]:" + port + "\r\n", false},
        {"Host: 127.0.0.2:" + port + "\r\n", false},
        {"Host: \r\n", false},
        {"", false},
    };
    fs::path would_create = bridge.home() / "games";
    const std::string install =
        Json{{"cmd", "set_install_location"}, {"args", {{"parent", would_create.string()}}}}.dump();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_line.empty() ? "no Host" : c.host_line);
        EXPECT_EQ(raw_request(bridge.port(), "GET / HTTP/1.1\r\n" + c.host_line, 0), c.served ? 200 : 403);
        EXPECT_EQ(raw_request(bridge.port(), "GET /events?token=" + bridge.token() + " HTTP/1.1\r\n" + c.host_line, 0),
                  c.served ? 200 : 403);
        if (!c.served) {
            // With the right token, a command that would create a folder and a restart:
            // nothing runs.
            const std::string token = "X-Bridge-Token: " + bridge.token() + "\r\n";
            EXPECT_EQ(raw_request(bridge.port(), "POST /invoke HTTP/1.1\r\n" + c.host_line + token, install.size(), install),
                      403);
            EXPECT_EQ(raw_request(bridge.port(), "POST /shell/restart HTTP/1.1\r\n" + c.host_line + token, 2, "{}"), 403);
        }
    }
    EXPECT_FALSE(fs::exists(would_create));
    EXPECT_EQ(bridge.lines().size(), 1u);  // no RESTART either
}

}  // namespace
