// A loopback stand-in for the hosted authentication service: password and refresh
// grants, sign-up and recovery, answering as the service does, with every request
// recorded and faults (any status and body, a stalled reply, a dropped connection)
// chosen per route. Used by the tests and by the local demo services.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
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
struct Request;
struct Response;
}  // namespace httplib

namespace veltaris {

class AuthServer {
public:
    // The four requests the service answers.
    enum class Route { password, refresh, signup, recover };

    // How a refusal is worded: the OAuth shape {"error","error_description"} or the
    // newer API shape {"code","error_code","msg"}.
    enum class ErrorShape { oauth, api };

    // A fault replaces the normal answer of one request.
    struct Fault {
        enum class Kind { reply, stall, drop };
        Kind kind = Kind::reply;
        int status = 500;
        std::string body;
        std::string content_type = "application/json";
        // stall: how long the reply is held at most before it is sent normally.
        std::chrono::milliseconds max_stall{60'000};

        // Answers with exactly this status and body.
        static Fault reply(int status, std::string body, std::string content_type = "application/json");
        // Holds the reply until release_stalled() or `max` has passed, then answers
        // normally; stop() ends it with 503.
        static Fault stall(std::chrono::milliseconds max = std::chrono::milliseconds(60'000));
        // Closes the connection without sending a byte.
        static Fault drop();
    };

    struct Recorded {
        std::string method;
        std::string target;  // path and query, as sent
        std::multimap<std::string, std::string> headers;  // names in lower case
        std::string body;

        std::optional<std::string> header(const std::string& name) const;
    };

    struct User {
        std::string id;
        std::string email;
        std::string password;
        bool confirmed = true;
    };

    explicit AuthServer(std::string api_key);
    ~AuthServer();  // stops the server
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;

    // Binds 127.0.0.1 (port 0: a free one) and starts answering on a thread of its own.
    std::expected<void, std::string> start(int port = 0);
    // Releases every stalled request, stops listening and waits for the server thread.
    // Safe to call more than once.
    void stop();

    int port() const { return port_; }
    std::string url() const;  // "http://127.0.0.1:<port>"
    const std::string& api_key() const { return api_key_; }

    // Accounts. E-mails are kept in lower case, as the hosted service does.
    void add_user(const std::string& email, const std::string& password, bool confirmed = true);
    void confirm_user(const std::string& email);
    std::optional<User> user(const std::string& email) const;

    // Lifetime of issued access tokens ("expires_in"; "expires_at" is the clock plus it).
    void set_access_token_lifetime(std::uint64_t seconds);
    // The clock used for "expires_at" (default: the system clock).
    void set_clock(std::function<std::uint64_t()> clock);
    // When on, a sign-up answers with a bare user object and no session until confirmed.
    void set_signup_requires_confirmation(bool on);
    void set_error_shape(ErrorShape shape);

    // Issues a refresh token for a user as a password grant would (for seeding tests).
    std::string issue_refresh_token(const std::string& email);
    bool refresh_token_valid(const std::string& token) const;
    // Refuses every refresh token issued so far for this user.
    void revoke_refresh_tokens(const std::string& email);

    // Queues a fault for the route: it applies to the next `times` requests, or to every
    // one until clear_faults() when `times` is 0.
    void add_fault(Route route, Fault fault, std::size_t times = 1);
    void clear_faults();

    // Stalled requests.
    std::size_t stalled() const;
    bool wait_for_stalled(std::size_t count, std::chrono::milliseconds timeout) const;
    void release_stalled();

    // Every request received (rejected ones included), in order of arrival.
    std::vector<Recorded> requests() const;
    std::vector<Recorded> requests(Route route) const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_requests();

    static std::string path_of(Route route);

private:
    struct QueuedFault {
        Fault fault;
        std::size_t remaining;  // 0: until cleared
    };

    void handle(const httplib::Request& req, httplib::Response& res);
    void answer(Route route, const httplib::Request& req, httplib::Response& res);
    void refuse(httplib::Response& res, int status, const std::string& code, const std::string& message);
    void token_reply(httplib::Response& res, const User& user);
    std::optional<Fault> take_fault(Route route);
    bool hold(const Fault& fault);
    std::uint64_t clock_now() const;

    std::string api_key_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t release_generation_ = 0;
    std::size_t stalled_ = 0;
    std::uint64_t next_id_ = 1;
    std::map<std::string, User> users_;
    std::map<std::string, std::string> refresh_tokens_;  // token -> e-mail
    std::uint64_t token_lifetime_ = 3600;
    std::function<std::uint64_t()> clock_;
    bool confirm_signups_ = false;
    ErrorShape error_shape_ = ErrorShape::oauth;
    std::map<Route, std::deque<QueuedFault>> faults_;
    std::vector<std::pair<std::optional<Route>, Recorded>> requests_;
};

}  // namespace veltaris
