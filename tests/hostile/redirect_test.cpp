// A request that starts over https never follows a redirect to plain http (where anything
// it carries could be read on the way); https to https is still followed, and the
// development services on loopback keep http.
#include "support/files.h"
#include "support/loopback.h"
#include "platform/http.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

namespace veltaris::hostile {
namespace {

using testing::Listening;
using testing::TempFolder;

// Runs a program found on PATH with its output thrown away and returns its exit code. It gives 127
// when the program cannot be executed, and -1 when it ended by a signal, so a comparison with 0
// fails in both cases.
int run(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char*> argv;
        // The strdup copies are never freed: a successful execvp replaces the whole process image,
        // and a failed one goes straight to _exit.
        for (auto a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // _exit, not exit, so that the child does not run the test process's exit handlers or
        // flush its copied stdio buffers a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Redirects, HttpsNeverFollowsARedirectToPlainHttp) {
    TempFolder dir;
    const auto cert = dir.path() / "cert.pem";
    const auto key = dir.path() / "key.pem";
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
                   cert.string(), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
              0);

    // Atomic because the server's own threads count while the test thread reads.
    std::atomic<int> plain_hits{0};
    httplib::Server plain;
    plain.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
        ++plain_hits;
        res.set_content("plain", "text/plain");
    });
    Listening plain_listening(plain);
    const std::string plain_url = plain_listening.url();

    httplib::SSLServer tls(cert.c_str(), key.c_str());
    ASSERT_TRUE(tls.is_valid());
    int tls_port = 0;
    // Both redirect handlers capture by reference. tls_port is still 0 here and gets its value
    // once the server listens, before the first request is sent.
    tls.Get("/to-plain", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_url + "/x"); });
    tls.Get("/to-tls", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("https://127.0.0.1:" + std::to_string(tls_port) + "/final");
    });
    tls.Get("/final", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
    Listening tls_listening(tls);
    tls_port = tls_listening.port();
    const std::string tls_url = tls_listening.url("https");

    http::Limits limits;
    limits.connect_timeout_ms = 5000;
    limits.total_timeout_ms = 20000;
    // Naming the self-signed certificate as the CA file lets verification stay on for these
    // requests.
    limits.ca_file = cert.string();

    http::Client client;
    // This request comes first as a control: it shows that TLS works and redirects are followed,
    // so the refusals below cannot be put down to a bad certificate.
    auto followed = client.request("GET", tls_url + "/to-tls", {}, {}, limits);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(followed->body, "tls");

    // Schemes are case-insensitive, so a check that compares only with lower-case "https" would
    // let the second spelling through.
    for (std::string scheme_case : {"https://", "HTTPS://"}) {
        std::string url = scheme_case + "127.0.0.1:" + std::to_string(tls_port) + "/to-plain";
        auto refused = client.request("GET", url, {}, {}, limits);
        ASSERT_FALSE(refused) << url << " was followed to " << refused->body;
        EXPECT_TRUE(refused.error().starts_with("error sending request: ")) << refused.error();
        std::string seen;
        // The streaming call is tried as well as the buffered one. Both callbacks return true, so
        // a failure cannot come from the caller having cancelled.
        auto streamed = client.get_stream(url, [](const http::ReplyHead&) { return true; },
                                          [&](std::string_view chunk) {
                                              seen.append(chunk);
                                              return true;
                                          },
                                          limits);
        EXPECT_FALSE(streamed) << url;
    }
    // The decisive check: no request reached the plain server at all, not even one whose reply was
    // then dropped.
    EXPECT_EQ(plain_hits.load(), 0);

    // Development: http on loopback still redirects within http.
    httplib::Server dev;
    dev.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_url + "/y"); });
    Listening dev_listening(dev);
    auto dev_reply = client.request("GET", dev_listening.url() + "/moved", {}, {}, limits);
    ASSERT_TRUE(dev_reply) << dev_reply.error();
    EXPECT_EQ(dev_reply->body, "plain");
    // The count goes from 0 to 1, so the body really came through the redirect to the plain
    // server.
    EXPECT_EQ(plain_hits.load(), 1);
}

}  // namespace
}  // namespace veltaris::hostile
