#include "support/auth_server.h"

#include "support/loopback.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace veltaris {
namespace {

using nlohmann::json;

// The cast to unsigned char matters, because std::tolower is undefined for negative values, which
// a plain char above 127 can have.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Returns two characters per byte, so 6 bytes give 12 digits; a byte 0xA7 becomes "a7". The
// generator is per thread, so pool threads need no lock here.
std::string random_hex(std::size_t bytes) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        auto b = static_cast<unsigned>(gen() & 0xFF);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Formats in UTC, as the trailing Z promises: 0 gives "1970-01-01T00:00:00Z". gmtime_r fills a
// local struct, so concurrent replies don't share a buffer.
std::string iso_time(std::uint64_t secs) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Gives the port in host byte order, to compare with httplib's port numbers. Other address
// families yield 0.
std::uint16_t port_of(const sockaddr_storage& sa) {
    if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(sa).sin_port);
    if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(sa).sin6_port);
    return 0;
}

// Closes the client's connection of a request being handled, before anything is sent.
// The socket's descriptor is found by its two port numbers and replaced by /dev/null, so
// the server's own later writes and reads on it go nowhere and end its keep-alive loop.
void drop_connection(const httplib::Request& req) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    int target = -1;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which don't parse as numbers, and the descriptor that opendir itself
        // is using for this listing.
        if (*end || fd < 0 || fd == dirfd(dir)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        // These two calls filter the list: getsockname fails on files and pipes, and getpeername
        // fails on the listening socket, which has no peer.
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        // The direction counts when the client lives in the same process. With the server on 8080
        // and the client on 50000, the server's end has local 8080 and peer 50000, while the
        // client's end has them swapped and must stay open.
        if (port_of(local) == req.local_port && port_of(peer) == req.remote_port) {
            target = static_cast<int>(fd);
            break;
        }
    }
    closedir(dir);
    if (target < 0) return;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    // dup2 closes the socket and reuses its number in one step. Closing it first would let another
    // thread be given that number, and the server's later close would then hit the wrong
    // descriptor.
    dup2(null_fd, target);
    close(null_fd);
}

// httplib puts these entries among the request headers itself, so they are not something the
// client sent. Expects the name already in lower case.
bool is_pseudo_header(const std::string& name) {
    return name == "remote_addr" || name == "remote_port" || name == "local_addr" || name == "local_port";
}

}  // namespace

AuthServer::Fault AuthServer::Fault::reply(int status, std::string body, std::string content_type) {
    Fault f;
    f.kind = Kind::reply;
    f.status = status;
    f.body = std::move(body);
    f.content_type = std::move(content_type);
    return f;
}

// The limit bounds the wait even if nobody releases it; when it runs out the request goes on to
// its normal answer.
AuthServer::Fault AuthServer::Fault::stall(std::chrono::milliseconds max) {
    Fault f;
    f.kind = Kind::stall;
    f.max_stall = max;
    return f;
}

AuthServer::Fault AuthServer::Fault::drop() {
    Fault f;
    f.kind = Kind::drop;
    return f;
}

// Lookup ignores case because handle() stores the names in lower case.
std::optional<std::string> AuthServer::Recorded::header(const std::string& name) const {
    auto it = headers.find(lower(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// Starts with the system clock in whole seconds since 1970; set_clock() can replace it. A time
// before 1970 is clamped to 0 so that it doesn't wrap to a huge unsigned value.
AuthServer::AuthServer(std::string api_key) : api_key_(std::move(api_key)) {
    clock_ = [] {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
        return secs < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(secs);
    };
}

// The listening thread and the handlers use this object, so they must have ended before its
// members go.
AuthServer::~AuthServer() { stop(); }

// Returns once the server is accepting, or with an error if it is already running or can't bind.
// Port 0 lets the system choose a free one, which url() then reports. After stop() it can be
// started again, with users, tokens and queued faults still in place.
std::expected<void, std::string> AuthServer::start(int port) {
    if (server_) return std::unexpected(std::string("the auth server is already running"));
    // A client that goes away while its reply is written must not end the process.
    struct sigaction current {};
    // Only the default action is replaced, so a handler the process has installed for SIGPIPE
    // stays.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);

    {
        std::lock_guard lock(mutex_);
        // A previous stop() left this true, and hold() would then end every stall at once with a
        // 503.
        stopping_ = false;
    }
    server_ = std::make_unique<httplib::Server>();
    testing::own_port(*server_);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // The patterns match every path, so unknown ones also reach handle(), where they are recorded
    // and refused.
    server_->Post(".*", handler);
    server_->Get(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    // One request per connection, so an idle client doesn't keep a pool thread busy waiting for
    // its next request.
    server_->set_keep_alive_max_count(1);
    // Stalled replies each hold a thread; keep plenty for the requests that are not stalled.
    server_->new_task_queue = [] { return new httplib::ThreadPool(32); };

    // Both ways of binding come down to one number: the bound port on success, and -1 on failure.
    int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1") : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) {
        server_.reset();
        return std::unexpected("could not listen on 127.0.0.1:" + std::to_string(port));
    }
    port_ = bound;
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only works once the listening loop runs; a stop right after start would
    // otherwise leave the thread listening forever.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {};
}

// Can be called more than once, or without a start: each step is skipped or harmless when there is
// nothing to stop.
void AuthServer::stop() {
    // Close the listening socket before stalled replies are released: a client that
    // reacts to the 503 with a new request must find the port closed, not a server
    // still accepting.
    if (server_) server_->stop();
    {
        // Set under the mutex so that a handler in hold() can't check the flag, miss the change
        // and then sleep through the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Must follow the notification: the listening thread returns only after its pool has finished,
    // and a stalled handler would delay that until its own limit.
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::string AuthServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AuthServer::add_user(const std::string& email, const std::string& password, bool confirmed) {
    std::lock_guard lock(mutex_);
    auto key = lower(email);
    auto& u = users_[key];
    if (u.id.empty()) u.id = "00000000-0000-4000-8000-" + random_hex(6);
    u.email = key;
    u.password = password;
    u.confirmed = confirmed;
}

void AuthServer::confirm_user(const std::string& email) {
    std::lock_guard lock(mutex_);
    if (auto it = users_.find(lower(email)); it != users_.end()) it->second.confirmed = true;
}

// Returns a copy, which stays valid after the lock is released; later changes to the account don't
// show in it.
std::optional<AuthServer::User> AuthServer::user(const std::string& email) const {
    std::lock_guard lock(mutex_);
    auto it = users_.find(lower(email));
    if (it == users_.end()) return std::nullopt;
    return it->second;
}

void AuthServer::set_access_token_lifetime(std::uint64_t seconds) {
    std::lock_guard lock(mutex_);
    token_lifetime_ = seconds;
}

void AuthServer::set_clock(std::function<std::uint64_t()> clock) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
}

void AuthServer::set_signup_requires_confirmation(bool on) {
    std::lock_guard lock(mutex_);
    confirm_signups_ = on;
}

void AuthServer::set_error_shape(ErrorShape shape) {
    std::lock_guard lock(mutex_);
    error_shape_ = shape;
}

// Doesn't check that the account exists. A token for an unknown email counts as valid here, but a
// refresh with it is refused and uses it up.
std::string AuthServer::issue_refresh_token(const std::string& email) {
    std::lock_guard lock(mutex_);
    std::string token = "vrt_" + random_hex(16);
    refresh_tokens_[token] = lower(email);
    return token;
}

bool AuthServer::refresh_token_valid(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return refresh_tokens_.contains(token);
}

void AuthServer::revoke_refresh_tokens(const std::string& email) {
    std::lock_guard lock(mutex_);
    std::erase_if(refresh_tokens_, [&](const auto& entry) { return entry.second == lower(email); });
}

// Faults of a route are used in the order they were added. With times 2 the fault serves two
// requests and leaves the queue; with times 0 it never runs out and blocks those queued behind it
// until clear_faults().
void AuthServer::add_fault(Route route, Fault fault, std::size_t times) {
    std::lock_guard lock(mutex_);
    faults_[route].push_back(QueuedFault{std::move(fault), times});
}

void AuthServer::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::size_t AuthServer::stalled() const {
    std::lock_guard lock(mutex_);
    return stalled_;
}

// Returns true as soon as at least count requests are held, at once if they already are, and false
// when the timeout passes first.
bool AuthServer::wait_for_stalled(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return stalled_ >= count; });
}

// Releases just the requests held now. A counter is used rather than a flag, so a request that
// stalls later reads the new value and waits for the next release.
void AuthServer::release_stalled() {
    {
        std::lock_guard lock(mutex_);
        ++release_generation_;
    }
    changed_.notify_all();
}

std::vector<AuthServer::Recorded> AuthServer::requests() const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& [route, r] : requests_) out.push_back(r);
    return out;
}

// Leaves out requests without a route, such as a GET or an unknown path; the overload without an
// argument includes them.
std::vector<AuthServer::Recorded> AuthServer::requests(Route route) const {
    std::lock_guard lock(mutex_);
    std::vector<Recorded> out;
    for (const auto& [r_route, r] : requests_)
        if (r_route == route) out.push_back(r);
    return out;
}

// Counts all recorded requests since the last clear_requests(), with or without a route.
bool AuthServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void AuthServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// The paths must agree with the ones handle() recognises.
std::string AuthServer::path_of(Route route) {
    switch (route) {
        case Route::password: return "/auth/v1/token?grant_type=password";
        case Route::refresh: return "/auth/v1/token?grant_type=refresh_token";
        case Route::signup: return "/auth/v1/signup";
        case Route::recover: return "/auth/v1/recover";
    }
    return {};
}

// Copies the function out and calls it unlocked, so a test's clock may itself use this object
// without deadlocking.
std::uint64_t AuthServer::clock_now() const {
    std::function<std::uint64_t()> clock;
    {
        std::lock_guard lock(mutex_);
        clock = clock_;
    }
    return clock();
}

std::optional<AuthServer::Fault> AuthServer::take_fault(Route route) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(route);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    auto& queued = it->second.front();
    // Copied before the pop below, which destroys the queued entry that the reference points to.
    Fault fault = queued.fault;
    // A count of 0 skips the decrement and so means no limit; otherwise the entry goes when its
    // last use is taken.
    if (queued.remaining != 0 && --queued.remaining == 0) it->second.pop_front();
    return fault;
}

// Blocks the handler's thread until a release, a shutdown or the fault's limit. True means the
// request should now be answered normally, false that the server is stopping.
bool AuthServer::hold(const Fault& fault) {
    std::unique_lock lock(mutex_);
    ++stalled_;
    changed_.notify_all();
    // Read under the same lock that raised the count, so a test that sees the stall through
    // wait_for_stalled() and then calls release_stalled() is certain to release it.
    auto generation = release_generation_;
    changed_.wait_for(lock, fault.max_stall, [&] { return stopping_ || release_generation_ != generation; });
    --stalled_;
    changed_.notify_all();
    return !stopping_;
}

// Runs on a pool thread, possibly several at once. The order is fixed: recording comes first so
// that faulted and refused requests are seen too, and faults come before the key check, so a
// request with a wrong key also uses one up.
void AuthServer::handle(const httplib::Request& req, httplib::Response& res) {
    std::optional<Route> route;
    bool known_path = true;
    if (req.path == "/auth/v1/token") {
        auto grant = req.has_param("grant_type") ? req.get_param_value("grant_type") : std::string();
        if (grant == "password") route = Route::password;
        else if (grant == "refresh_token") route = Route::refresh;
    } else if (req.path == "/auth/v1/signup") {
        route = Route::signup;
    } else if (req.path == "/auth/v1/recover") {
        route = Route::recover;
    } else {
        known_path = false;
    }
    // Without a route the request takes no fault; known_path stays true so that it can get a 405
    // below.
    if (req.method != "POST") route.reset();

    Recorded recorded{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) {
        auto key = lower(name);
        if (!is_pseudo_header(key)) recorded.headers.emplace(key, value);
    }
    {
        std::lock_guard lock(mutex_);
        requests_.emplace_back(route, std::move(recorded));
    }
    // Announced before any fault is applied, so wait_for_requests() sees a request that is then
    // stalled or dropped.
    changed_.notify_all();

    if (route) {
        if (auto fault = take_fault(*route)) {
            switch (fault->kind) {
                case Fault::Kind::reply:
                    res.status = fault->status;
                    res.set_content(fault->body, fault->content_type.c_str());
                    return;
                case Fault::Kind::drop:
                    drop_connection(req);
                    // Normally written to /dev/null; the client sees this status only if its
                    // socket could not be found.
                    res.status = 500;
                    return;
                case Fault::Kind::stall:
                    if (!hold(*fault)) {
                        res.status = 503;
                        res.set_content(R"({"message":"The server is shutting down"})", "application/json");
                        return;
                    }
                    // A released or timed-out stall goes on to the key check and the usual answer.
                    break;
            }
        }
    }

    // The service's gateway turns away requests without the project's key.
    if (!req.has_header("apikey") || req.get_header_value("apikey") != api_key_) {
        res.status = 401;
        res.set_content(req.has_header("apikey") ? R"({"message":"Invalid API key"})"
                                                 : R"({"message":"No API key found in request"})",
                        "application/json");
        return;
    }
    if (!route) {
        // A GET on the signup path gets 405. A POST to the token path with an unknown grant_type
        // gets 404, as does any unknown path.
        if (known_path && req.method != "POST") {
            res.status = 405;
            res.set_content(R"({"code":405,"error_code":"method_not_allowed","msg":"Method Not Allowed"})",
                            "application/json");
        } else {
            res.status = 404;
            res.set_content(R"({"code":404,"error_code":"not_found","msg":"Not Found"})", "application/json");
        }
        return;
    }
    answer(*route, req, res);
}

// Writes the error in the shape chosen by set_error_shape(). In the oauth shape the status appears
// only in the HTTP response, while the other shape repeats it as "code".
void AuthServer::refuse(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    ErrorShape shape;
    {
        std::lock_guard lock(mutex_);
        shape = error_shape_;
    }
    json body;
    if (shape == ErrorShape::oauth) {
        body = json{{"error", code}, {"error_description", message}};
    } else {
        body = json{{"code", status}, {"error_code", code}, {"msg", message}};
    }
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// Answers with a new session and stores its refresh token under the user's email. With a clock at
// 1000 and a lifetime of 3600, expires_at is 4600.
void AuthServer::token_reply(httplib::Response& res, const User& user) {
    // The clock is read before the lock below, since clock_now() takes the same mutex.
    std::uint64_t lifetime, issued = clock_now();
    std::string refresh = "vrt_" + random_hex(16);
    {
        std::lock_guard lock(mutex_);
        lifetime = token_lifetime_;
        refresh_tokens_[refresh] = user.email;
    }
    json body = json::object();
    body["access_token"] = "vat_" + random_hex(24);
    body["token_type"] = "bearer";
    body["expires_in"] = lifetime;
    body["expires_at"] = issued + lifetime;
    body["refresh_token"] = refresh;
    body["user"] = json{{"id", user.id},
                        {"aud", "authenticated"},
                        {"role", "authenticated"},
                        {"email", user.email},
                        {"email_confirmed_at", iso_time(issued)},
                        {"app_metadata", json{{"provider", "email"}, {"providers", json::array({"email"})}}},
                        {"user_metadata", json::object()}};
    res.status = 200;
    res.set_content(body.dump(), "application/json");
}

// Answers a routed request that has passed the key check. Each case takes the lock only for short
// steps, because user(), add_user(), refuse() and token_reply() lock for themselves.
void AuthServer::answer(Route route, const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, bad JSON gives a discarded value, which is tested below.
    json body = json::parse(req.body, nullptr, false);
    // Treats a missing field and one of another type alike: {"email": 5} gives nothing, as {}
    // does.
    auto text = [&](const char* key) -> std::optional<std::string> {
        if (!body.is_object()) return std::nullopt;
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    if (body.is_discarded() || !body.is_object()) {
        refuse(res, 400, "bad_json", "Could not parse request body as JSON");
        return;
    }

    switch (route) {
        case Route::password: {
            auto email = text("email");
            auto password = text("password");
            if (!email || !password) {
                refuse(res, 400, "validation_failed", "missing email or phone");
                return;
            }
            auto u = user(*email);
            // An unknown email and a wrong password get the same reply. The confirmed state is
            // looked at afterwards, so it shows only to a caller with the right password.
            if (!u || u->password != *password) {
                refuse(res, 400, "invalid_credentials", "Invalid login credentials");
                return;
            }
            if (!u->confirmed) {
                refuse(res, 400, "email_not_confirmed", "Email not confirmed");
                return;
            }
            token_reply(res, *u);
            return;
        }
        case Route::refresh: {
            auto token = text("refresh_token");
            std::optional<User> owner;
            if (token) {
                // Finding and erasing happen under one lock, so of two simultaneous requests with
                // the same token only one gets an owner. users_ is read directly because user()
                // would lock again.
                std::lock_guard lock(mutex_);
                auto it = refresh_tokens_.find(*token);
                if (it != refresh_tokens_.end()) {
                    // Refresh tokens rotate: each is good for one use only.
                    auto u = users_.find(it->second);
                    if (u != users_.end()) owner = u->second;
                    refresh_tokens_.erase(it);
                }
            }
            // Covers a missing, unknown or already used token, and one whose account doesn't
            // exist.
            if (!owner) {
                refuse(res, 400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
                return;
            }
            token_reply(res, *owner);
            return;
        }
        case Route::signup: {
            auto email = text("email");
            auto password = text("password");
            // "a@b" passes, while "@b" and "a@" don't. The search for '@' comes first and also
            // rejects an empty string, on which front() and back() would be undefined.
            if (!email || email->find('@') == std::string::npos || email->front() == '@' || email->back() == '@') {
                refuse(res, 400, "validation_failed", "Unable to validate email address: invalid format");
                return;
            }
            // The size is in bytes: "12345" is refused and "123456" accepted.
            if (!password || password->size() < 6) {
                refuse(res, 422, "weak_password", "Password should be at least 6 characters.");
                return;
            }
            // An unconfirmed account may sign up again; add_user() then keeps its id and takes the
            // new password.
            if (auto existing = user(*email); existing && existing->confirmed) {
                refuse(res, 422, "user_already_exists", "User already registered");
                return;
            }
            bool needs_confirmation;
            {
                // Read once, so the stored account and the form of the reply agree even if a test
                // changes the setting meanwhile.
                std::lock_guard lock(mutex_);
                needs_confirmation = confirm_signups_;
            }
            add_user(*email, *password, !needs_confirmation);
            auto u = *user(*email);
            if (needs_confirmation) {
                auto issued = clock_now();
                // Without confirmation there is no session yet: the reply is the user object
                // itself, with no tokens.
                json bare{{"id", u.id},
                          {"aud", "authenticated"},
                          {"role", "authenticated"},
                          {"email", u.email},
                          {"confirmation_sent_at", iso_time(issued)},
                          {"created_at", iso_time(issued)},
                          {"app_metadata", json{{"provider", "email"}, {"providers", json::array({"email"})}}},
                          {"user_metadata", json::object()}};
                res.status = 200;
                res.set_content(bare.dump(), "application/json");
                return;
            }
            token_reply(res, u);
            return;
        }
        // The email isn't read at all, though a body that is not a JSON object has already been
        // refused above.
        case Route::recover: {
            // The same answer for known and unknown addresses, so it tells nobody which exist.
            res.status = 200;
            res.set_content("{}", "application/json");
            return;
        }
    }
}

}  // namespace veltaris
