// How the launcher reads its update feed's reply when the reply is hostile or broken:
// nesting far past any real offer, bytes after a NUL, and secrets in the broken parts,
// which never reach the sentence.
#include "platform/json.h"
#include "updater/updater.h"

#include "support/update_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltaris::updater {
namespace {


// Tests compare whole sentences that begin with this text, so it must match the updater's wording
// to the letter, including the space at the end.
constexpr const char* kShape = "The launcher update feed sent a reply of the wrong shape: ";

// googletest builds a new fixture for each TEST_F, so every test has its own server on a free
// port, and the server's destructor stops it.
class FeedReading : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running against a server that is not
    // there.
    void SetUp() override { ASSERT_TRUE(server.start()); }

    // Serves the body with status 200 for any target, arch and version, then asks through a new
    // Updater, so no updater object is shared between calls. The version given is 1.1.0, which
    // makes 1.2.0 in the bodies a newer one.
    std::expected<std::optional<Offer>, std::string> check(const std::string& body) {
        server.set_update_feed(200, body);
        Settings s{server.url("/launcher/update/{{target}}/{{arch}}/{{current_version}}"), "", "1.1.0", "/nonexistent"};
        s.limits.connect_timeout_ms = 2000;
        s.limits.stall_seconds = 2;
        s.limits.check_timeout_ms = 10000;
        return Updater(s).check();
    }

    veltaris::testing::UpdateServer server;
};

TEST_F(FeedReading, DeepNestingAndBytesAfterANulAreTheWrongShape) {
    const std::string offer = R"({"version":"1.2.0","url":"http://127.0.0.1:9/a.tar.gz","signature":"c2ln"})";
    // True here means only that the reply gave no error. It shows that the refusals below come
    // from what each case adds or changes.
    ASSERT_TRUE(check(offer)) << "the plain offer must be read";
    // The columns can be counted. In the first case the 65th bracket is the first past 64 levels.
    // In the second the object is level 1 and 56 characters precede the brackets, so the 64th
    // bracket, at column 120, opens level 65. The offer in the third is 74 characters long, which
    // puts the NUL at column 75; its length is given explicitly, as the literal would otherwise
    // end at the NUL and add nothing.
    struct Case {
        const char* what;
        std::string body;
        std::string sentence;
    } cases[] = {
        {"30,000 levels (within the feed's size cap)", std::string(30000, '[') + std::string(30000, ']'),
         std::string(kShape) + "parse error at line 1, column 65: the value is nested deeper than 64 levels"},
        {"a deep member the updater does not read",
         R"({"version":"1.2.0","url":"u","signature":"c2ln","notes":)" + std::string(65, '[') + std::string(65, ']') + "}",
         std::string(kShape) + "parse error at line 1, column 120: the value is nested deeper than 64 levels"},
        {"a second offer after a NUL", offer + std::string("\0", 1) + R"({"version":"9.9.9"})",
         std::string(kShape) + "parse error at line 1, column 75: syntax error while parsing value - unexpected NUL "
                               "byte; expected end of input"},
    };
    for (const auto& c : cases) {
        auto r = check(c.body);
        // Fatal, because error() must not be read from a result that holds a value.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.sentence) << c.what;
    }
}

TEST_F(FeedReading, NoTextOfABrokenReplyReachesTheSentence) {
    const std::string marker = "FEED-SECRET-51c9";
    const std::string url = R"("url":"http://127.0.0.1:9/a.tar.gz")";
    // The marker sits in a different place each time: in a string cut off or broken by a raw line
    // break, in a bad version, in an array where text belongs, in a nested note, behind an ftp
    // scheme, after the end of the object, and after an oversized number. Both syntax errors and
    // wrong members are covered.
    const std::string bodies[] = {
        R"({"version":"1.2.0",)" + url + R"(,"signature":")" + marker,
        R"({"version":"1.2.0",)" + url + R"(,"signature":")" + marker + "\n\"}",
        R"({"version":")" + marker + R"(",)" + url + R"(,"signature":"c2ln"})",
        R"({"version":"1.2.0-)" + marker + R"(+!",)" + url + R"(,"signature":"c2ln"})",
        R"({"version":"1.2.0",)" + url + R"(,"signature":[")" + marker + R"("]})",
        R"({"version":"1.2.0",)" + url + R"(,"signature":"c2ln","notes":{"n":")" + marker + R"("}})",
        R"({"version":"1.2.0","url":"ftp://)" + marker + R"(","signature":"c2ln"})",
        R"({"version":"1.2.0",)" + url + R"(,"signature":"c2ln"} )" + marker,
        R"({"version":"1.2.0",)" + url + R"(,"signature":"c2ln","x":1e99999)" + marker + "}",
    };
    for (const auto& body : bodies) {
        auto r = check(body);
        ASSERT_FALSE(r) << body;
        EXPECT_TRUE(r.error().starts_with(kShape)) << r.error();
        // Looks for the middle of the marker only, so a sentence that quotes just part of it fails
        // as well.
        EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
    }
}

// The reply as the check reads it, whatever carried it: a feed read over https offers only
// an https address (the update never travels in plain text when the feed did not), while
// the development feed on loopback http may offer either; a member of the wrong type is
// named by its type, never by its value.
TEST(FeedReply, AnHttpsFeedOffersOnlyHttpsAndNoValueReachesTheSentence) {
    // Joins the values in without escaping, so they must not contain quotes or backslashes.
    auto offer = [](const std::string& version, const std::string& url) {
        return R"({"version":")" + version + R"(","url":")" + url + R"(","signature":"c2ln"})";
    };
    // Two rows show that the status is judged before the body: 204 gives no offer and no refusal
    // although "anything" is not JSON, and 503 is refused although its body is a good offer. The
    // row offering 1.1.0 equals the running version, so it gives neither an offer nor an error.
    struct Case {
        const char* what;
        long status;
        std::string body;
        bool https_feed;
        std::optional<std::string> offered;  // the version on offer
        std::string sentence;                // else the refusal; empty: no offer, no refusal
    } cases[] = {
        {"https feed, https update", 200, offer("1.2.0", "https://updates.example/l.tar.gz"), true, "1.2.0", ""},
        {"https feed, upper-case scheme", 200, offer("1.2.0", "HTTPS://updates.example/l.tar.gz"), true, "1.2.0", ""},
        {"https feed, plain http update", 200, offer("1.2.0", "http://updates.example/l.tar.gz"), true, std::nullopt,
         std::string(kShape) + "\"url\" is not an https address"},
        {"http feed, plain http update", 200, offer("1.2.0", "http://127.0.0.1:9/l.tar.gz"), false, "1.2.0", ""},
        {"https feed, not newer", 200, offer("1.1.0", "https://updates.example/l.tar.gz"), true, std::nullopt, ""},
        {"a number for the version", 200, R"({"version":120456,"url":"https://u.example/l","signature":"c2ln"})", true,
         std::nullopt, std::string(kShape) + "\"version\" is a number, not a non-empty text"},
        {"true for the signature", 200, R"({"version":"1.2.0","url":"https://u.example/l","signature":true})", true,
         std::nullopt, std::string(kShape) + "\"signature\" is a boolean, not a non-empty text"},
        {"a number for the notes", 200, R"({"version":"1.2.0","url":"https://u.example/l","signature":"c2ln","notes":1e5})",
         true, std::nullopt, std::string(kShape) + "\"notes\" is a number, not text"},
        {"current", 204, "anything", true, std::nullopt, ""},
        {"server error", 503, offer("1.2.0", "https://updates.example/l.tar.gz"), true, std::nullopt,
         "Could not check for a launcher update: HTTP status 503 Service Unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Calls the reader directly, so the https rows need neither a server nor a certificate.
        auto read = read_feed_reply(c.status, c.body, "1.1.0", c.https_feed);
        if (!c.sentence.empty()) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.sentence);
            // A refused reply holds no offer to look at, so the checks below are skipped.
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error();
        // There are two layers: the outer value says the reply was readable, the inner one that it
        // holds an offer. This must be fatal, since the next line reads the version through both.
        ASSERT_EQ(read->has_value(), c.offered.has_value());
        if (c.offered) EXPECT_EQ((*read)->version, *c.offered);
    }
}

}  // namespace
}  // namespace veltaris::updater
