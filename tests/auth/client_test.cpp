// The four requests to the authentication service: what goes on the wire, and how each
// kind of reply becomes a value or a sentence.
#include "auth_fixture.h"

#include <set>

namespace veltaris {
namespace {

using Route = AuthServer::Route;
using Fault = AuthServer::Fault;

// Sends each of the four kinds of request to the loopback server and compares plain strings. A
// test first queues a scripted reply for a route, then calls send, then looks either at the
// request the server recorded or at the text that came back. Because send folds values and
// failures into one string, the wire table and the reply table can hold their expectations as
// data. Trimming and the choice of an error sentence are also checked directly, without a server.
class ClientTest : public AuthFixture {
protected:
    // Sends one request of the given route; the outcome as text ("ok:<compact json>" or
    // the failure sentence).
    std::string send(Route route, const std::string& a, const std::string& b = {},
                     const http::Limits& limits = auth_request_limits()) {
        // The endpoints are read anew on each call, so a test that changes the key between two
        // sends sees the change in the second one.
        const Endpoints& e = app().endpoints;
        CommandResult reply;
        // The meaning of a and b depends on the route: refresh takes the token first and then the
        // e-mail, which serves for the expiry sentence. Recover takes an e-mail and ignores b.
        switch (route) {
            case Route::password: reply = password_grant(e, a, b, limits); break;
            case Route::refresh: reply = refresh_grant(e, a, b, limits); break;
            case Route::signup: reply = sign_up_request(e, a, b, limits); break;
            // A recovery request yields no JSON value, so success is the bare "ok" without a colon
            // and can't be mistaken for "ok:null".
            case Route::recover: {
                auto sent = recovery_request(e, a, limits);
                return sent ? std::string("ok") : sent.error();
            }
        }
        return reply ? "ok:" + reply->dump() : reply.error();
    }
};

// --- request bytes ---

struct WireCase {
    const char* name;
    Route route;
    std::string first, second;  // e-mail and password, or refresh token and e-mail
    // Path and query exactly as sent, so a change in encoding fails the comparison.
    std::string target;
    // Compared byte for byte: member order, escaping and spacing all count.
    std::string body;
};

class RequestBytes : public ClientTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(RequestBytes, SendsExactlyTheRequest) {
    const auto& c = GetParam();
    // The reply must be queued before the request goes out. Its content is of no interest here,
    // and the outcome of send is dropped.
    server.add_fault(c.route, Fault::reply(200, "{}"));
    send(c.route, c.first, c.second);

    auto seen = server.requests();
    // Stops the test unless there was exactly one request, since seen[0] is read next; a silent
    // retry would also show up here.
    ASSERT_EQ(seen.size(), 1u);
    const auto& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.target);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("apikey"), kTestKey);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // Nothing beyond the two headers and the client's own defaults.
    const std::set<std::string> allowed{"host", "accept", "content-length", "content-type", "apikey"};
    // The set holds lower-case names and the lookup is exact, so this relies on the server
    // recording header names in lower case.
    for (const auto& [name, value] : r.headers) EXPECT_TRUE(allowed.contains(name)) << "unexpected header " << name;
    // The loop above would accept a repeated allowed name; the count is what rules out a key sent
    // twice.
    EXPECT_EQ(r.headers.count("apikey"), 1u);
}

// White space at the ends shows which values are trimmed: the e-mail is, while passwords and
// refresh tokens go out as given. " pass word\t" keeps its leading space and its tab, which JSON
// writes as \t. The refresh body leaves out the e-mail passed with it. In the recover target the
// colon and slashes of the site address stay unescaped. The case name becomes part of the test
// name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    AuthRequests, RequestBytes,
    ::testing::Values(
        WireCase{"password_trims_email_not_password", Route::password, "  \tpilot@example.com\u3000\u00a0",
                 " pass word\t", "/auth/v1/token?grant_type=password",
                 R"({"email":"pilot@example.com","password":" pass word\t"})"},
        WireCase{"password_keeps_case_and_utf8", Route::password, "\u2003Pilot@Example.COM\n", "p\u00e4ssw\u00f6rd\"\\",
                 "/auth/v1/token?grant_type=password",
                 "{\"email\":\"Pilot@Example.COM\",\"password\":\"p\u00e4ssw\u00f6rd\\\"\\\\\"}"},
        WireCase{"refresh_token_untouched", Route::refresh, " rt-1 ", "pilot@example.com",
                 "/auth/v1/token?grant_type=refresh_token", R"({"refresh_token":" rt-1 "})"},
        WireCase{"signup_trims_email", Route::signup, "\u0085new@example.com\u2028", "  secret  ", "/auth/v1/signup",
                 R"({"email":"new@example.com","password":"  secret  "})"},
        WireCase{"recover_target_not_encoded", Route::recover, " \u00a0lost@example.com\r\n", "",
                 "/auth/v1/recover?redirect_to=https://veltaris.example/reset-password", R"({"email":"lost@example.com"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- trimming ---

TEST(TrimWhiteSpace, RemovesOnlyWhiteSpaceAtTheEnds) {
    // Trimming has to work on whole UTF-8 sequences. U+00A0 is the two bytes c2 a0, so a lone a0
    // or a lone c2 must stay, while e3 80 80 (U+3000) goes as one unit. Comparing single bytes
    // would damage the last few inputs.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u3000a@b\u3000", "a@b"},
        {"\u00a0\u1680\u2000\u200a\u202f\u205f\u2029a b\u0085", "a b"},  // inner space kept
        {"\u200ba@b\u200b", "\u200ba@b\u200b"},                            // zero width space is not White_Space
        {"\ufeffa@b", "\ufeffa@b"},                                        // nor is the byte order mark
        {"A@B.C", "A@B.C"},                                                // no case folding
        {"\xa0" "a", "\xa0" "a"},                                          // a stray byte is not a space
        {"a\xc2", "a\xc2"},                                                // nor a cut sequence
        {" \xe3\x80\x80", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << "input: " << c.in;
}

// --- auth_error ---

TEST(AuthError, TakesTheFirstPresentMember) {
    // The order is error_description, then msg, then error, and presence decides, not usefulness.
    // With error_description null and msg "m" the result is the status sentence, not "m". An empty
    // msg is still a string and is given back empty.
    struct Case {
        const char* reply;
        std::uint16_t status;
        std::string sentence;
    } cases[] = {
        {R"({"error":"e","msg":"m","error_description":"d"})", 400, "d"},
        {R"({"error":"e","msg":"m"})", 400, "m"},
        {R"({"error":"e"})", 400, "e"},
        {R"({"msg":"Invalid login credentials"})", 400, "Invalid login credentials"},
        {R"({"error_description":null,"msg":"m"})", 400, "Authentication failed (400)."},
        {R"({"msg":5,"error":"e"})", 422, "Authentication failed (422)."},
        {R"({"msg":""})", 400, ""},
        {R"({"code":400,"error_code":"x"})", 400, "Authentication failed (400)."},
        {R"([{"msg":"m"}])", 500, "Authentication failed (500)."},
        {R"("text")", 503, "Authentication failed (503)."},
        {R"(null)", 65535, "Authentication failed (65535)."},
    };
    // Members count only in an object at the top level: the array holding {"msg":"m"} falls back
    // to the sentence with status 500.
    for (const auto& c : cases) EXPECT_EQ(auth_error(Json::parse(c.reply), c.status), c.sentence) << c.reply;
}

// --- reply outcomes ---

struct OutcomeCase {
    const char* name;
    Route route;
    int status;
    std::string body;
    std::string content_type;
    std::string outcome;  // "ok:<json>", an exact sentence, or "prefix:<start of sentence>"
};

class ReplyOutcome : public ClientTest, public ::testing::WithParamInterface<OutcomeCase> {};

// One scripted reply goes in and one string comes out, which is compared in full or, for parser
// messages, by its start.
TEST_P(ReplyOutcome, GivesTheValueOrTheSentence) {
    const auto& c = GetParam();
    server.add_fault(c.route, Fault::reply(c.status, c.body, c.content_type));
    // Refresh wants the token first and the e-mail second; the other routes take the e-mail first.
    // The second value for refresh must match the address in kExpired.
    std::string first = c.route == Route::refresh ? "rt" : "pilot@example.com";
    std::string second = c.route == Route::refresh ? "pilot@example.com" : "secret";
    std::string got = send(c.route, first, second);
    // The marker "prefix:" is 7 characters long, so substr(7) leaves the expected start.
    if (c.outcome.starts_with("prefix:")) EXPECT_TRUE(got.starts_with(c.outcome.substr(7))) << got;
    else EXPECT_EQ(got, c.outcome);
}

const std::string kHtml = "<html><body><h1>502 Bad Gateway</h1></body></html>";
// Fixes just the start of the sentence, because what follows is the parser's own wording for the
// input.
const std::string kDecode = "prefix:error decoding response body: ";
const std::string kExpired = "The session for pilot@example.com expired. Please sign in again.";

// Success ends at 299: a 300 fails for password, refresh and recover. Password, sign-up and
// refresh decode the body before judging the status, so an HTML 502 gives the decode error;
// recover goes by the status alone. Sixty-four open brackets are accepted and the 65th is refused,
// hence column 65 for both 70 and 100000 of them. In the NUL case the JSON takes 20 characters,
// the NUL is the 21st and x the 22nd, so the explicit length 22 keeps both in the string.
INSTANTIATE_TEST_SUITE_P(
    AuthReplies, ReplyOutcome,
    ::testing::Values(
        OutcomeCase{"password_299_succeeds", Route::password, 299, R"({"a":1})", "application/json", R"(ok:{"a":1})"},
        OutcomeCase{"password_300_fails", Route::password, 300, R"({"msg":"moved"})", "application/json", "moved"},
        OutcomeCase{"password_200_array", Route::password, 200, "[1,2]", "application/json", "ok:[1,2]"},
        OutcomeCase{"password_refusal_text", Route::password, 400,
                    R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", "application/json",
                    "Invalid login credentials"},
        OutcomeCase{"password_html_502", Route::password, 502, kHtml, "text/html", kDecode},
        OutcomeCase{"password_empty_200", Route::password, 200, "", "application/json", kDecode},
        OutcomeCase{"password_truncated_json", Route::password, 200, R"({"access_token":"a)", "application/json", kDecode},
        OutcomeCase{"password_array_500", Route::password, 500, "[]", "application/json", "Authentication failed (500)."},
        OutcomeCase{"password_nested_100000_deep", Route::password, 200,
                    std::string(100000, '[') + std::string(100000, ']'), "application/json",
                    "error decoding response body: parse error at line 1, column 65: the value is nested deeper "
                    "than 64 levels"},
        OutcomeCase{"password_nul_then_garbage", Route::password, 200, std::string("{\"access_token\":\"a\"}\0x", 22),
                    "application/json",
                    "error decoding response body: parse error at line 1, column 21: syntax error while parsing value "
                    "- unexpected NUL byte; expected end of input"},
        OutcomeCase{"refresh_nested_deep_400", Route::refresh, 400, std::string(70, '['), "application/json",
                    "error decoding response body: parse error at line 1, column 65: the value is nested deeper "
                    "than 64 levels"},
        OutcomeCase{"signup_refusal_api_shape", Route::signup, 422,
                    R"({"code":422,"error_code":"user_already_exists","msg":"User already registered"})",
                    "application/json", "User already registered"},
        OutcomeCase{"signup_html_404", Route::signup, 404, "<h1>Not Found</h1>", "text/html", kDecode},
        OutcomeCase{"refresh_299_succeeds", Route::refresh, 299, "{}", "application/json", "ok:{}"},
        OutcomeCase{"refresh_refused_ignores_body", Route::refresh, 400,
                    R"({"error_description":"Invalid Refresh Token"})", "application/json", kExpired},
        OutcomeCase{"refresh_300", Route::refresh, 300, "null", "application/json", kExpired},
        OutcomeCase{"refresh_html_502", Route::refresh, 502, kHtml, "text/html", kDecode},
        OutcomeCase{"recover_299", Route::recover, 299, "", "text/plain", "ok"},
        OutcomeCase{"recover_200_not_json", Route::recover, 200, kHtml, "text/html", "ok"},
        OutcomeCase{"recover_300", Route::recover, 300, "{}", "application/json", kResetRefused},
        OutcomeCase{"recover_404_any_body", Route::recover, 404, kHtml, "text/html", kResetRefused},
        OutcomeCase{"recover_429", Route::recover, 429, R"({"msg":"rate limited"})", "application/json",
                    kResetRefused}),
    [](const auto& info) { return std::string(info.param.name); });

// --- no response ---

TEST_F(ClientTest, NoResponseGivesTheClientsDescription) {
    // The connection ends without a reply, which must read as a failed send and not as a refusal
    // by the service.
    server.add_fault(Route::password, Fault::drop());
    EXPECT_TRUE(send(Route::password, "a@b.c", "pw").starts_with("error sending request: ")) ;

    server.add_fault(Route::recover, Fault::drop());
    EXPECT_TRUE(send(Route::recover, "a@b.c").starts_with("error sending request: "));

    // A body larger than any reply of the service ends the transfer instead of filling memory.
    server.add_fault(Route::signup, Fault::reply(200, "[" + std::string(2 << 20, ' ') + "]"));
    // 2 << 20 is 2 MiB of spaces between brackets, which is valid JSON, so nothing but the size
    // limit can reject it.
    EXPECT_EQ(send(Route::signup, "a@b.c", "pw"), "error reading response body: the body is too large");

    // Comes last, since nothing can be answered afterwards. Now the connection itself fails, and
    // the sentence starts the same way as for a dropped one.
    server.stop();
    auto refused = send(Route::refresh, "rt", "a@b.c");
    EXPECT_TRUE(refused.starts_with("error sending request: ")) << refused;
}

TEST_F(ClientTest, AStalledServerEndsAsNoResponse) {
    http::Limits quick = auth_request_limits();
    // One second below the speed floor ends the request, well before the 20-second stall is over;
    // the other limits keep their normal values.
    quick.low_speed_seconds = 1;
    server.add_fault(Route::password, Fault::stall(std::chrono::seconds(20)));
    auto got = send(Route::password, "a@b.c", "pw", quick);
    EXPECT_TRUE(got.starts_with("error sending request: ")) << got;
    // Lets the held reply go now, so the server doesn't have to sit out the rest of the stall.
    server.release_stalled();
}

TEST(AuthLimits, BoundTimeAndSize) {
    // Asks just that the bounds are above zero; their values may change without touching this
    // test.
    auto l = auth_request_limits();
    EXPECT_GT(l.connect_timeout_ms, 0);
    EXPECT_GT(l.low_speed_bytes, 0);
    EXPECT_GT(l.low_speed_seconds, 0);
    EXPECT_GT(l.max_body_bytes, 0u);
}

// --- the loopback service itself answers as the hosted one does ---

TEST_F(ClientTest, ServiceRefusalsReachThePilotInBothShapes) {
    server.add_user("pilot@example.com", "right-password");
    // The service puts its refusal text in different members for the two shapes, and the same
    // sentence must come out of both.
    for (auto shape : {AuthServer::ErrorShape::oauth, AuthServer::ErrorShape::api}) {
        server.set_error_shape(shape);
        EXPECT_EQ(send(Route::password, "pilot@example.com", "wrong"), "Invalid login credentials");
        EXPECT_EQ(send(Route::signup, "pilot@example.com", "another-password"), "User already registered");
    }
    // Changes the client's key while the server still expects kTestKey. The password is right, so
    // the key alone causes the refusal.
    app().endpoints.auth_key = "not-the-key";
    EXPECT_EQ(send(Route::password, "pilot@example.com", "right-password"), "Authentication failed (401).");
}

}  // namespace
}  // namespace veltaris
