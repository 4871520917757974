// Credentials never follow a redirect: a password grant answered with a redirect to
// another host ends there, and the other host hears nothing.
#include "auth/client.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltaris {
namespace {

struct Listening {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    explicit Listening(const std::function<void(httplib::Server&)>& routes) {
        routes(server);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Listening() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

TEST(AuthRedirects, CredentialsAreNotSentToTheRedirectTarget) {
    std::atomic<int> elsewhere_hits{0};
    Listening elsewhere([&](httplib::Server& s) {
        s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
            ++elsewhere_hits;
            res.set_content(R"({"access_token":"stolen"})", "application/json");
        });
    });
    for (int status : {301, 302, 307, 308}) {
        Listening service([&](httplib::Server& s) {
            s.Post(".*", [&, status](const httplib::Request&, httplib::Response& res) {
                res.status = status;
                res.set_header("Location", elsewhere.url() + "/auth/v1/token?grant_type=password");
                res.set_content("{}", "application/json");
            });
        });
        Endpoints e;
        e.auth_url = service.url();
        e.auth_key = "sb_publishable_test_key_0123456789abcdefghijkl";
        auto reply = password_grant(e, "pilot@veltaris.example", "secret-password");
        EXPECT_FALSE(reply.has_value()) << status;
        EXPECT_EQ(elsewhere_hits.load(), 0) << status;
    }
}

}  // namespace
}  // namespace veltaris
