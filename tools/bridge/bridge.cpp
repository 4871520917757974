// veltaris-bridge: the launcher's commands and shell services over loopback HTTP, for the
// page's end-to-end tests and scripted checks. No GUI: it links the core and the embedded
// page, and is a Host whose dialogs and restarts are played from its options and output.
#include "platform/json_strict.h"
#include "app/app.h"
#include "bridge/dispatcher.h"
#include "content/install.h"
#include "settings/config.h"
#include "host/host.h"
#include "host/messages.h"
#include "host/services.h"
#include "page/page.h"
#include "platform/sha256.h"
#include "updater/updater.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdint>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

using namespace veltaris;

namespace {

struct Options {
    int port = 0;
    Endpoints endpoints = Endpoints::from_build();
    std::optional<std::string> pick_folder;
    std::filesystem::path install_unit = updater::current_install_unit();
    bool list_commands = false;
    // Room to report on every volume instead of the real one (end-to-end tests of the
    // disk-space check, which cannot shrink a disk).
    std::optional<std::uint64_t> free_space;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "veltaris-bridge: " << problem << "\n"
              << "usage: veltaris-bridge [--port N] [--auth-url U] [--auth-key K] [--site-url U] [--update-url U]\n"
              << "                       [--updater-pubkey B64] [--pick-folder PATH] [--install-unit PATH]\n"
              << "                       [--free-space BYTES]\n"
              << "       veltaris-bridge --list-commands\n";
    std::exit(2);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        if (arg == "--list-commands") {
            o.list_commands = true;
            continue;
        }
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
        } else if (arg.rfind("--", 0) == 0) {
            if (i + 1 >= argc) usage("missing value for " + arg);
            value = argv[++i];
        } else {
            usage("unexpected argument " + arg);
        }
        if (arg == "--port") {
            char* end = nullptr;
            long port = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end || port < 0 || port > 65535) usage("--port takes a number from 0 to 65535");
            o.port = static_cast<int>(port);
        } else if (arg == "--auth-url") o.endpoints.auth_url = value;
        else if (arg == "--auth-key") o.endpoints.auth_key = value;
        else if (arg == "--site-url") o.endpoints.site_url = value;
        else if (arg == "--update-url") o.endpoints.update_url = value;
        else if (arg == "--updater-pubkey") o.endpoints.updater_pubkey = value;
        else if (arg == "--pick-folder") o.pick_folder = value;
        else if (arg == "--install-unit") o.install_unit = value;
        else if (arg == "--free-space") {
            std::uint64_t bytes = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bytes);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size())
                usage("--free-space takes a byte count");
            o.free_space = bytes;
        } else usage("unknown option " + arg);
    }
    return o;
}

std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        std::cerr << "veltaris-bridge: no random source\n";
        std::exit(1);
    }
    return veltaris::platform::to_hex(bytes, sizeof bytes);
}

// Every connected /events stream gets each event in order.
class EventHub {
public:
    struct Subscriber {
        std::deque<std::string> queue;
    };

    void publish(const std::string& name, const Json& payload) {
        std::string text = "event: " + name + "\ndata: " + compact(payload) + "\n\n";
        std::lock_guard lock(mutex_);
        for (auto& s : subscribers_) s->queue.push_back(text);
        changed_.notify_all();
    }

    std::shared_ptr<Subscriber> subscribe() {
        auto s = std::make_shared<Subscriber>();
        std::lock_guard lock(mutex_);
        subscribers_.push_back(s);
        return s;
    }

    void unsubscribe(const std::shared_ptr<Subscriber>& s) {
        std::lock_guard lock(mutex_);
        subscribers_.remove(s);
    }

    // Waits for the subscriber's next events; empty after `wait` with nothing (the caller
    // sends a keep-alive) or when stopping.
    std::string next(const std::shared_ptr<Subscriber>& s, std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, wait, [&] { return stopping_ || !s->queue.empty(); });
        std::string out;
        while (!s->queue.empty()) {
            out += s->queue.front();
            s->queue.pop_front();
        }
        return out;
    }

    bool stopping() {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    void stop() {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Subscriber>> subscribers_;
    bool stopping_ = false;
};

void send_json(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(compact(body), "application/json");
}

// The front end's part: the folder "picked" is --pick-folder, a restart or an opened path
// is a line on standard output for whoever started the bridge, events go to /events.
class BridgeHost : public Host {
public:
    BridgeHost(EventHub& hub, std::optional<std::string> picked) : hub_(hub), picked_(std::move(picked)) {}

    void pick_folder(const std::string&, std::function<void(std::optional<std::string>)> done) override { done(picked_); }
    std::expected<void, std::string> restart(const std::vector<std::string>&) override { return say("RESTART"); }
    std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
        return say("OPEN " + path.string());
    }
    void deliver_event(const std::string& name, const Json& payload) override { hub_.publish(name, payload); }
    // One line each, so a test can read them: the notification as compact JSON.
    void notify(const std::string& title, const std::string& body) override {
        (void)say("NOTIFY " + compact(Json{{"title", title}, {"body", body}}));
    }
    void quit() override { (void)say("QUIT"); }

private:
    std::expected<void, std::string> say(const std::string& line) {
        std::lock_guard lock(out_mutex_);
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
        return {};
    }

    EventHub& hub_;
    std::optional<std::string> picked_;
    std::mutex out_mutex_;
};

// Hands a call to the services and waits for its one answer.
CommandResult answer_of(const std::function<void(ReplyFn)>& call) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    auto future = answer->get_future();
    call([answer](CommandResult r) { answer->set_value(std::move(r)); });
    return future.get();
}

// No request of the page or of a test comes near this.
constexpr std::size_t kMaxRequestBody = 1024 * 1024;

// Every route, the page's files too, before any of the body is read: a body larger than
// kMaxRequestBody (413) or one whose size is not given up front (411) is refused.
std::optional<httplib::Server::HandlerResponse> refuse_body(const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int status, const char* reason) {
        send_json(res, Json{{"error", reason}}, status);
        return httplib::Server::HandlerResponse::Handled;
    };
    if (req.has_header("Transfer-Encoding")) return refuse(411, "a request body needs its length");
    if (!req.has_header("Content-Length")) return std::nullopt;
    const std::string length = req.get_header_value("Content-Length");
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), size);
    if (ec != std::errc() || end != length.data() + length.size()) return refuse(400, "invalid Content-Length");
    if (size > kMaxRequestBody) return refuse(413, "the request body is larger than 1 MiB");
    return std::nullopt;
}

using Clock = std::chrono::steady_clock;

// A connection must deliver its whole request (request line, headers and body) within this
// time of being accepted, or it is answered 408 and closed: a client that sends slowly
// holds neither a connection nor a thread for long.
constexpr std::chrono::seconds kRequestDeadline{10};
// Connections served at once, each on a thread of its own, so that open event streams,
// long commands and slow clients never keep a command waiting; more wait for a free one.
constexpr std::size_t kMaxConnections = 512;

// What the connection threads and the server share; it outlives both.
struct Connections {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::deque<std::function<void()>> waiting;
    // Readable once the server stops: every wait for a request ends at once.
    int stop_pipe[2] = {-1, -1};
    std::once_flag stopped;

    Connections() {
        // pipe() and then close-on-exec: macOS has no pipe2. Children of the bridge get no
        // descriptors but the standard three either way (platform/process.h).
        if (::pipe(stop_pipe) != 0 || ::fcntl(stop_pipe[0], F_SETFD, FD_CLOEXEC) != 0 ||
            ::fcntl(stop_pipe[1], F_SETFD, FD_CLOEXEC) != 0) {
            std::cerr << "veltaris-bridge: " << std::strerror(errno) << "\n";
            std::exit(1);
        }
    }
    ~Connections() {
        ::close(stop_pipe[0]);
        ::close(stop_pipe[1]);
    }
    void stop() {
        std::call_once(stopped, [this] {
            const char byte = 0;
            (void)!::write(stop_pipe[1], &byte, 1);
        });
    }
};

// When the library accepted the connection that this thread is serving.
thread_local Clock::time_point accepted_at;

// The library's task queue, one thread per connection instead of a fixed pool.
class ConnectionThreads : public httplib::TaskQueue {
public:
    explicit ConnectionThreads(std::shared_ptr<Connections> connections) : connections_(std::move(connections)) {}

    void enqueue(std::function<void()> fn) override {
        std::function<void()> job = [fn = std::move(fn), accepted = Clock::now()] {
            accepted_at = accepted;
            fn();
        };
        {
            std::lock_guard lock(connections_->mutex);
            if (connections_->running >= kMaxConnections) {
                connections_->waiting.push_back(std::move(job));
                return;
            }
            ++connections_->running;
        }
        try {
            std::thread(serve, connections_, job).detach();
        } catch (const std::system_error&) {
            // No thread to spare: served here, which holds up the next accept meanwhile.
            serve(connections_, std::move(job));
        }
    }

    // After the listening socket has closed: waits for the connections to end (those still
    // waiting for their request end at once).
    void shutdown() override {
        connections_->stop();
        std::unique_lock lock(connections_->mutex);
        connections_->changed.wait(lock, [this] { return connections_->running == 0 && connections_->waiting.empty(); });
    }

private:
    static void serve(std::shared_ptr<Connections> connections, std::function<void()> job) {
        for (;;) {
            job();
            std::lock_guard lock(connections->mutex);
            if (connections->waiting.empty()) {
                --connections->running;
                connections->changed.notify_all();
                return;
            }
            job = std::move(connections->waiting.front());
            connections->waiting.pop_front();
        }
    }

    std::shared_ptr<Connections> connections_;
};

// One connection's socket as the library reads and writes it. Every read gives up at the
// connection's deadline or when the server stops, and from then on nothing is written
// (the library would answer 400); writes wait at most `write_timeout`.
class RequestStream : public httplib::Stream {
public:
    RequestStream(int sock, int stop_fd, Clock::time_point deadline, std::chrono::microseconds write_timeout)
        : sock_(sock), stop_fd_(stop_fd), deadline_(deadline), write_timeout_(write_timeout) {}

    // False when no byte came before `until` (or the deadline), or the server stops.
    bool await_request(Clock::time_point until) const { return start_ < end_ || wait(POLLIN, std::min(until, deadline_), true); }

    bool is_readable() const override { return await_request(deadline_); }
    bool is_writable() const override { return !gave_up_ && wait(POLLOUT, Clock::now() + write_timeout_, false); }

    // The request did not arrive in time (the server did not stop meanwhile).
    bool timed_out() const { return gave_up_ && !stopping_; }

    ssize_t read(char* ptr, size_t size) override {
        if (start_ == end_) {
            if (!wait(POLLIN, deadline_, true)) return -1;
            ssize_t n;
            do n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, end_ - start_);
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // Waits until the socket is ready for `events` (or has failed), strictly before `until`.
    bool wait(short events, Clock::time_point until, bool reading) const {
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                if (reading && until >= deadline_) gave_up_ = true;
                return false;
            }
            std::array<pollfd, 2> fds{pollfd{sock_, events, 0}, pollfd{stop_fd_, POLLIN, 0}};
            int n = ::poll(fds.data(), reading ? 2 : 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
            if (n == 0 || (n < 0 && errno == EINTR)) continue;  // the time left is looked at again
            if (n < 0) return false;
            if (reading && fds[1].revents != 0) {
                gave_up_ = stopping_ = true;
                return false;
            }
            return fds[0].revents != 0;  // ready, or closed or failed: recv or send says which
        }
    }

    void endpoint(bool peer, std::string& ip, int& port) const {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        auto* sa = reinterpret_cast<sockaddr*>(&addr);
        if ((peer ? ::getpeername(sock_, sa, &len) : ::getsockname(sock_, sa, &len)) != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (addr.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            port = ntohs(in->sin_port);
        } else if (addr.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            port = ntohs(in6->sin6_port);
        }
        ip = text;
    }

    int sock_;
    int stop_fd_;
    Clock::time_point deadline_;
    std::chrono::microseconds write_timeout_;
    std::array<char, 4096> buffer_{};
    std::size_t start_ = 0, end_ = 0;
    mutable bool gave_up_ = false, stopping_ = false;
};

// The library's server with its connections served as above: each on its own thread, one
// request per connection, read within kRequestDeadline of its acceptance.
class BridgeServer : public httplib::Server {
public:
    BridgeServer() : connections_(std::make_shared<Connections>()) {
        new_task_queue = [connections = connections_] { return new ConnectionThreads(connections); };
    }

private:
    // Takes the place of the library's own connection loop.
    bool process_and_close_socket(socket_t sock) override {
        bool served = false;
        if (svr_sock_ != INVALID_SOCKET) {
            const auto write_timeout = std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
            RequestStream stream(sock, connections_->stop_pipe[0], accepted_at + kRequestDeadline, write_timeout);
            // A connection that says nothing within the keep-alive time is closed at once.
            if (stream.await_request(Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_))) {
                bool closed = false;
                try {
                    served = process_request(stream, /*close_connection=*/true, closed, nullptr);
                } catch (...) {
                    // The connection is closed below; nothing else is affected.
                }
                if (stream.timed_out()) {
                    static constexpr std::string_view kTooSlow =
                        "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
                    (void)::send(sock, kTooSlow.data(), kTooSlow.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                }
            }
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return served;
    }

    std::shared_ptr<Connections> connections_;
};

// "127.0.0.1:<port>" or "localhost:<port>" (the name in any letter case).
bool own_host(const std::string& host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    std::string name = host.substr(0, host.size() - suffix.size());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "127.0.0.1" || name == "localhost";
}

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);

    // SIGINT and SIGTERM end the bridge; a dedicated thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    const std::string token = random_token();
    Runtime runtime(4);
    App app(options.endpoints, runtime);
    if (options.free_space) {
        app.volume_space = [free = *options.free_space](const std::filesystem::path& p) {
            auto space = platform::volume_space(p);
            if (space) space->free_bytes = free;
            return space;
        };
    }
    Dispatcher dispatcher(app);
    register_commands(dispatcher);
    if (options.list_commands) {
        // The command table as the page must mirror it (ui/src/commands.ts).
        std::printf("%s\n", dispatcher.list().dump(2).c_str());
        std::fflush(stdout);
        std::_Exit(0);
    }
    // Before the first command: put back in order what a killed install or update left.
    recover_settings(app);
    recover_interrupted_installs(app);
    updater::recover_interrupted_update(options.install_unit);
    EventHub hub;
    BridgeHost host(hub, options.pick_folder);
    Services services(app, dispatcher, host, updater_settings(app.endpoints, options.install_unit));
    // As the launcher does: the page's first check finds this one under way.
    services.begin_check();

    BridgeServer server;
    // Own the port: the library's default SO_REUSEPORT would let a second bridge share it.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    auto authorised = [&token](const httplib::Request& req, bool query_allowed) {
        std::string given = req.get_header_value("X-Bridge-Token");
        if (given.empty() && query_allowed && req.has_param("token")) given = req.get_param_value("token");
        return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
    };
    // Only requests addressed to this bridge by its loopback name are served: a page on
    // another site that rebinds its own name to 127.0.0.1 still sends that name as Host.
    // The token guards everything that runs something. Both refuse before any handler runs.
    int port = options.port;
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (!own_host(req.get_header_value("Host"), port)) {
            send_json(res, Json{{"error", "forbidden"}}, 403);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (auto refused = refuse_body(req, res)) return *refused;
        const std::string& path = req.path;
        bool guarded = path == "/invoke" || path == "/events" || path.rfind("/shell/", 0) == 0;
        if (!guarded || authorised(req, path == "/events")) return httplib::Server::HandlerResponse::Unhandled;
        send_json(res, Json{{"error", "forbidden"}}, 403);
        return httplib::Server::HandlerResponse::Handled;
    });

    server.Post("/invoke", [&](const httplib::Request& req, httplib::Response& res) {
        Json body = json::parse(req.body).value_or(Json());
        if (!body.is_object()) {
            send_json(res, Json{{"error", "invalid request: the body must be a JSON object {\"cmd\", \"args\"}"}}, 400);
            return;
        }
        auto cmd = body.find("cmd");
        if (cmd == body.end() || !cmd->is_string()) {
            send_json(res, Json{{"error", "invalid request: \"cmd\" must be a command name"}}, 400);
            return;
        }
        std::string name = cmd->get<std::string>();
        Json args = body.contains("args") ? body["args"] : Json::object();
        send_json(res, reply_object(answer_of([&](ReplyFn reply) {
                      services.invoke(std::move(name), std::move(args), std::move(reply));
                  })));
    });

    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        auto subscriber = hub.subscribe();
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [&hub, subscriber, first = true](size_t, httplib::DataSink& sink) mutable {
                if (first) {
                    first = false;
                    const std::string hello = ": connected\n\n";
                    return sink.write(hello.data(), hello.size());
                }
                if (hub.stopping()) {
                    sink.done();
                    return true;
                }
                std::string text = hub.next(subscriber, std::chrono::seconds(15));
                if (text.empty()) text = ": keep-alive\n\n";
                return sink.write(text.data(), text.size());
            },
            [&hub, subscriber](bool) { hub.unsubscribe(subscriber); });
    });

    // The window's close button: answered the way the window decides, "closed" (and QUIT on
    // standard output) when nothing would be lost, "asked" when the page was sent the close
    // question. Not a page operation: only whoever drives the bridge presses it.
    server.Post("/shell/close", [&](const httplib::Request&, httplib::Response& res) {
        if (services.request_close() == CloseDecision::asked) return send_json(res, Json{{"ok", "asked"}});
        host.quit();
        send_json(res, Json{{"ok", "closed"}});
    });

    server.Post(R"(/shell/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        std::string op = req.matches[1];
        Json args = json::parse(req.body).value_or(Json::object());
        send_json(res, reply_object(answer_of([&](ReplyFn reply) { services.shell(op, args, std::move(reply)); })));
    });

    // The page's own files: public, no token.
    server.Get(R"(/.*)", [](const httplib::Request& req, httplib::Response& res) {
        auto file = page::find(req.path);
        if (!file) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_content(std::move(file->body), file->mime.c_str());
    });

    // A connection that has sent nothing after 1 s is closed (a browser's spare one).
    server.set_keep_alive_timeout(1);
    // One request per connection (BridgeServer serves no more): the library would read a
    // body it did not take (a GET's, or one refused above) as the next request, and hold all
    // of it while looking for the end of that line.
    server.set_keep_alive_max_count(1);
    if (port == 0) port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port)) port = -1;
    if (port <= 0) {
        std::cerr << "veltaris-bridge: cannot listen on 127.0.0.1:" << options.port << "\n";
        return 1;
    }
    std::printf("BRIDGE http://127.0.0.1:%d %s\n", port, token.c_str());
    std::fflush(stdout);

    std::thread([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        hub.stop();
        // A stop that comes before the listening loop has started would be lost.
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        server.stop();
    }).detach();

    server.listen_after_bind();
    // Commands still running are abandoned with the process, as in the launcher.
    std::fflush(nullptr);
    std::_Exit(0);
}
