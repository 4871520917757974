// Credentials never follow a redirect: a password grant answered with a redirect to
// another host ends there, and the other host hears nothing.
#include "auth/client.h"
#include "support/loopback.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace veltaris {
namespace {

using testing::Listening;

TEST(AuthRedirects, CredentialsAreNotSentToTheRedirectTarget) {
    std::atomic<int> elsewhere_hits{0};
    httplib::Server elsewhere_server;
    // The pattern matches every path, so a POST that lands here is counted whatever its URL. The
    // counter is atomic because the handler runs on the server's own threads while the test reads
    // it.
    elsewhere_server.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++elsewhere_hits;
        res.set_content(R"({"access_token":"stolen"})", "application/json");
    });
    Listening elsewhere(elsewhere_server);
    // 307 and 308 ask a client to repeat the POST with its body, so following either would hand
    // the password to the other host.
    for (int status : {301, 302, 307, 308}) {
        httplib::Server service_server;
        service_server.Post(".*", [&, status](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", elsewhere.url() + "/auth/v1/token?grant_type=password");
            res.set_content("{}", "application/json");
        });
        Listening service(service_server);
        Endpoints e;
        e.auth_url = service.url();
        e.auth_key = "sb_publishable_test_key_0123456789abcdefghijkl";
        auto reply = password_grant(e, "pilot@veltaris.example", "secret-password");
        EXPECT_FALSE(reply.has_value()) << status;
        // The counter is shared by all four rounds and never reset, so one hit also fails the
        // rounds after it.
        EXPECT_EQ(elsewhere_hits.load(), 0) << status;
    }
}

}  // namespace
}  // namespace veltaris
