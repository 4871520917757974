// Release manifest: strict reading, the page's form, the fetch against a real loopback
// server with each status the update server may give, release checks and name rules.
#include "content/manifest.h"
#include "support/temp_home.h"
#include "support/update_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace veltaris {
namespace {

// Must stay 64 hexadecimal characters with lower-case letters among them. The release checks go
// one character either side of that length, the letter-case tests need letters to raise, and
// DigestMatches relies on the first character not being '4'.
const std::string kDigest = "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";

// A release that passes check_next_release as it stands: it names next, has a non-zero size, a
// full-length digest and an empty content list. Tests that need a faulty release start from this
// one and spoil a single property, so a change here reaches the parse, round-trip, release-check
// and fetch tests together. The download address is just text to compare; nothing here fetches the
// package.
std::string next_manifest_body() {
    return R"({"simulator":"next","version":"2.4.0","downloadUrl":"http://127.0.0.1:1/pkg.zip",)"
           R"("sizeBytes":1048576,"sha256":")" + kDigest + R"(","shellVersion":"2.4.0","content":[],)"
           R"("patchNotes":"Faster props."})";
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(ParseManifest, ReadsEveryMember) {
    // The size is 2^64 - 1, the largest value the field can hold; one more is among the refused
    // cases below. The two-letter digest is accepted because the reader keeps the text as it came:
    // length and hexadecimal form are judged later, by check_next_release. Blanks around the
    // object are allowed.
    auto m = parse_manifest(R"( {"simulator":"classic","version":"1.9","downloadUrl":"https://x/p.zip",
        "sizeBytes":18446744073709551615,"sha256":"AB","shellVersion":"1.8",
        "content":[{"name":"Game-Mac_P.pak","url":"https://x/c","sha256":"cd","sizeBytes":7}],
        "patchNotes":"notes"} )");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->simulator, SimulatorId::classic);
    EXPECT_EQ(m->version, "1.9");
    EXPECT_EQ(m->download_url, "https://x/p.zip");
    EXPECT_EQ(m->size_bytes, 18446744073709551615ull);
    EXPECT_EQ(m->sha256, "AB");
    EXPECT_EQ(m->shell_version, "1.8");
    ASSERT_EQ(m->content.size(), 1u);
    EXPECT_EQ(m->content[0], (ContentFile{"Game-Mac_P.pak", "https://x/c", "cd", 7}));
    EXPECT_EQ(m->patch_notes, "notes");
}

TEST(ParseManifest, AbsentAndNullOptionalsReadAsNothing) {
    // Covers both ways of giving no value: simulator, sha256 and patchNotes are null, while
    // shellVersion and content are missing altogether. A size of 0 is readable too; refusing it is
    // the job of check_next_release.
    auto m = parse_manifest(
        R"({"simulator":null,"version":"1","downloadUrl":"u","sizeBytes":0,"sha256":null,"patchNotes":null})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_FALSE(m->simulator);
    EXPECT_FALSE(m->sha256);
    EXPECT_FALSE(m->shell_version);
    EXPECT_TRUE(m->content.empty());
    EXPECT_FALSE(m->patch_notes);
}

TEST(ParseManifest, UnknownKeysAreIgnoredHoweverOften) {
    // A repeated key is an error just for the names the reader knows. Here extra appears three
    // times with three different types and note twice inside a content file, so an older launcher
    // can still read a manifest that has gained members.
    auto m = parse_manifest(R"({"extra":1,"version":"1","extra":[1,{"a":2}],"downloadUrl":"u","sizeBytes":5,
        "content":[{"name":"a_p.pak","url":"u","sha256":"s","sizeBytes":1,"note":"x","note":"y"}],"extra":null})");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->size_bytes, 5u);
    ASSERT_EQ(m->content.size(), 1u);
    EXPECT_EQ(m->content[0].name, "a_p.pak");
}

// One refused body, with a label for the failure message. The body is a C string and so ends at
// its first NUL; the case with a NUL inside needs std::string and has its own test further down.
struct Unreadable {
    const char* what;
    const char* body;
};

// Carries no state of its own. It exists so that each entry of the table below runs and fails as a
// separate test.
class ParseManifestRejects : public ::testing::TestWithParam<Unreadable> {};

TEST_P(ParseManifestRejects, WithTheDecodingDescription) {
    auto m = parse_manifest(GetParam().body);
    ASSERT_FALSE(m) << GetParam().what;
    // Just the prefix is compared, because what follows it depends on which rule the body broke.
    EXPECT_TRUE(m.error().starts_with("error decoding response body: ")) << m.error();
}

// The bodies keep to one fault apiece, so a refusal can be put down to that fault. Some edges are
// easy to lose in a rewrite: 2.0 is refused although it is a whole number, 18446744073709551616 is
// 2^64 and one past the accepted maximum, a repeated optional key is refused even when both values
// are null, and simulator names are matched with their letter case.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseManifestRejects,
    ::testing::Values(
        Unreadable{"missing sizeBytes", R"({"version":"1","downloadUrl":"u"})"},
        Unreadable{"missing version", R"({"downloadUrl":"u","sizeBytes":1})"},
        Unreadable{"null version", R"({"version":null,"downloadUrl":"u","sizeBytes":1})"},
        Unreadable{"negative size", R"({"version":"1","downloadUrl":"u","sizeBytes":-1})"},
        Unreadable{"fractional size", R"({"version":"1","downloadUrl":"u","sizeBytes":1.5})"},
        Unreadable{"size written as a float", R"({"version":"1","downloadUrl":"u","sizeBytes":2.0})"},
        Unreadable{"size beyond 64 bits", R"({"version":"1","downloadUrl":"u","sizeBytes":18446744073709551616})"},
        Unreadable{"size as text", R"({"version":"1","downloadUrl":"u","sizeBytes":"1"})"},
        Unreadable{"number where text is expected", R"({"version":1,"downloadUrl":"u","sizeBytes":1})"},
        Unreadable{"sha256 as a number", R"({"version":"1","downloadUrl":"u","sizeBytes":1,"sha256":5})"},
        Unreadable{"listed key repeated", R"({"version":"1","version":"1","downloadUrl":"u","sizeBytes":1})"},
        Unreadable{"optional key repeated with null",
                   R"({"version":"1","downloadUrl":"u","sizeBytes":1,"patchNotes":null,"patchNotes":null})"},
        Unreadable{"capitalised simulator", R"({"simulator":"Next","version":"1","downloadUrl":"u","sizeBytes":1})"},
        Unreadable{"unknown simulator", R"({"simulator":"next2","version":"1","downloadUrl":"u","sizeBytes":1})"},
        Unreadable{"simulator as a number", R"({"simulator":1,"version":"1","downloadUrl":"u","sizeBytes":1})"},
        Unreadable{"content not a list", R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":{}})"},
        Unreadable{"content file without sha256",
                   R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[{"name":"a_p.pak","url":"u","sizeBytes":1}]})"},
        Unreadable{"content file without sizeBytes",
                   R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[{"name":"a_p.pak","url":"u","sha256":"s"}]})"},
        Unreadable{"content file with a repeated name",
                   R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[{"name":"a","name":"b","url":"u","sha256":"s","sizeBytes":1}]})"},
        Unreadable{"content file with a negative size",
                   R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[{"name":"a","url":"u","sha256":"s","sizeBytes":-3}]})"},
        Unreadable{"content item not an object", R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":["a"]})"},
        Unreadable{"array instead of object", R"([{"version":"1","downloadUrl":"u","sizeBytes":1}])"},
        Unreadable{"two objects", R"({"version":"1","downloadUrl":"u","sizeBytes":1}{})"},
        Unreadable{"trailing garbage", R"({"version":"1","downloadUrl":"u","sizeBytes":1} x)"},
        Unreadable{"empty body", ""}));

// Outside bytes that once crashed or fooled the reader: nesting far past any real manifest
// (the stack ran out at about 100,000 levels) and bytes hidden behind a NUL.
TEST(ParseManifest, DeepNestingAndBytesAfterANulAreRefusedWithTheDecodingSentence) {
    using namespace std::string_literals;
    // 66 characters long, which is why the NUL appended to it in the last case is reported at
    // column 67.
    const std::string valid = R"({"simulator":"next","version":"1","downloadUrl":"u","sizeBytes":1})";
    std::string objects;
    // Every opening is five characters, so the 65th brace stands at column 64 * 5 + 1 = 321, the
    // place the expected sentence names. The depth limit is 64, making this the shallowest nesting
    // that is refused.
    for (int i = 0; i < 65; ++i) objects += "{\"a\":";
    objects += "1" + std::string(65, '}');
    // In the array case the text before the first bracket is 51 characters and the outer object
    // already counts as level one. The 64th bracket, at column 51 + 64 = 115, therefore opens
    // level 65. The column shows that reading stops there instead of going through the other
    // brackets first.
    struct Case {
        const char* what;
        // Has to be std::string: the NUL case is built with the s suffix so that the bytes after
        // the NUL are kept. As a plain literal it would add nothing to the valid manifest, and the
        // body would be accepted.
        std::string body;
        std::string sentence;
    } cases[] = {
        {"100,000 levels in an unknown member",
         R"({"version":"1","downloadUrl":"u","sizeBytes":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "error decoding response body: parse error at line 1, column 115: the value is nested deeper than 64 levels"},
        {"65 levels of objects", objects,
         "error decoding response body: parse error at line 1, column 321: the value is nested deeper than 64 levels"},
        {"garbage after a NUL", valid + "\0{\"sizeBytes\":-1"s,
         "error decoding response body: parse error at line 1, column 67: syntax error while parsing value - "
         "unexpected NUL byte; expected end of input"},
    };
    for (const auto& c : cases) {
        auto m = parse_manifest(c.body);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.sentence) << c.what;
    }
    // Blank space after the object is still fine, so the refusal above is due to the NUL and not
    // to there being more input.
    EXPECT_TRUE(parse_manifest(valid + "\n  "));
}

// A reply the reader refuses is described by place and kind; none of its text (which
// could be anything the server holds) reaches the sentence.
TEST(ParseManifest, RefusalsNeverQuoteTheReply) {
    const std::string marker = "MARKER-SECRET-7f3a";
    // The marker is put where different stages give up: in an unterminated string, before a raw
    // line break inside a string, in values of the wrong type, in an unknown simulator name,
    // inside the content list, and after the end of the object. A new kind of refusal in the
    // reader deserves an entry here.
    const std::string cases[] = {
        R"({"version":")" + marker,
        R"({"version":")" + marker + "\n\",\"downloadUrl\":\"u\",\"sizeBytes\":1}",
        R"({"version":"1","downloadUrl":"u","sizeBytes":")" + marker + R"("})",
        R"({"version":"1","downloadUrl":"u","sizeBytes":1,"sha256":[")" + marker + R"("]})",
        R"({"simulator":")" + marker + R"(","version":"1","downloadUrl":"u","sizeBytes":1})",
        R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[")" + marker + R"("]})",
        R"({"version":"1","downloadUrl":"u","sizeBytes":1,"content":[{"name":")" + marker + R"(","url":5}]})",
        R"({"version":"1","downloadUrl":"u","sizeBytes":1} )" + marker,
    };
    for (const auto& body : cases) {
        auto m = parse_manifest(body);
        ASSERT_FALSE(m) << body;
        EXPECT_TRUE(m.error().starts_with("error decoding response body: ")) << m.error();
        // Looks for the first part of the marker alone, so a sentence that quotes a shortened
        // piece of the reply is caught as well.
        EXPECT_EQ(m.error().find("MARKER"), std::string::npos) << m.error();
    }
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(ManifestJson, KeysInOrderNullsWrittenAndAbsentSimulatorLeftOut) {
    // The simulator is left unset on purpose. It is the one optional whose key disappears when
    // empty; sha256, shellVersion and patchNotes are written as null.
    Manifest m;
    m.version = "1.0";
    m.download_url = "https://x/p.zip";
    m.size_bytes = 42;
    m.content = {ContentFile{"a_p.pak", "https://x/a", "ff", 3}};
    // Comparing the dumped text makes the order of the keys part of the contract, which a
    // comparison of JSON values might let slip.
    EXPECT_EQ(manifest_json(m).dump(),
              R"({"version":"1.0","downloadUrl":"https://x/p.zip","sizeBytes":42,"sha256":null,)"
              R"("shellVersion":null,"content":[{"name":"a_p.pak","url":"https://x/a","sha256":"ff","sizeBytes":3}],)"
              R"("patchNotes":null})");

    m.simulator = SimulatorId::next;
    m.content.clear();
    EXPECT_TRUE(manifest_json(m).dump().starts_with(R"({"simulator":"next","version":"1.0",)"));
    // An empty list is written as [], not as null and not left out.
    EXPECT_EQ(manifest_json(m)["content"], Json::array());
}

TEST(ManifestJson, ReadsBackAsTheSameManifest) {
    auto m = parse_manifest(next_manifest_body());
    ASSERT_TRUE(m);
    // Goes through the written text, so a key spelled differently in the writer and the reader
    // would show up as a missing member or an unequal manifest.
    auto again = parse_manifest(manifest_json(*m).dump());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *m);
}

// ---------------------------------------------------------------------------------------
// Release checks and name rules

TEST(CheckNextRelease, ContentThenSizeAndDigest) {
    const std::string needs_package = "Veltaris Next requires a complete game package. Update the launcher to continue.";
    const std::string integrity = "The Next release is missing its download integrity information.";
    // Dereferenced without a check, so the shared body must stay readable. The loop copies this
    // value for each case, which keeps one case's change from reaching the next.
    auto base = *parse_manifest(next_manifest_body());

    // The change is applied to a fresh copy of the complete release, and nullopt as the error
    // means the release must pass. Two cases fix the order of the checks: with a content file
    // present the answer is the complete-package message, even when the size is 0 and so wrong as
    // well.
    struct Case {
        const char* what;
        std::function<void(Manifest&)> change;
        std::optional<std::string> error;
    } cases[] = {
        {"complete release", [](Manifest&) {}, std::nullopt},
        {"upper-case digest", [](Manifest& m) { for (auto& c : *m.sha256) c = static_cast<char>(toupper(c)); },
         std::nullopt},
        {"one content file, valid digest",
         [](Manifest& m) { m.content.push_back({"a_p.pak", "u", std::string(64, 'a'), 1}); }, needs_package},
        {"content file and no size: content first",
         [](Manifest& m) { m.content.push_back({"a_p.pak", "u", "s", 1}); m.size_bytes = 0; }, needs_package},
        {"size 0", [](Manifest& m) { m.size_bytes = 0; }, integrity},
        {"no digest", [](Manifest& m) { m.sha256.reset(); }, integrity},
        {"63 characters", [](Manifest& m) { m.sha256->pop_back(); }, integrity},
        {"65 characters", [](Manifest& m) { m.sha256->push_back('a'); }, integrity},
        {"not hexadecimal", [](Manifest& m) { (*m.sha256)[10] = 'g'; }, integrity},
    };
    for (const auto& c : cases) {
        Manifest m = base;
        c.change(m);
        auto r = check_next_release(m);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what;
        } else {
            EXPECT_TRUE(r) << c.what << ": " << r.error();
        }
    }
}

TEST(ContentNames, ValidContentName) {
    // A name may hold blanks and dots, even three dots alone, as long as it is a single path
    // component.
    for (const char* ok : {"Game-Mac_P.pak", "a", "...", "a.b", "name with space_P.pak"})
        EXPECT_TRUE(valid_content_name(ok)) << ok;
    // The empty name, the two directory names and anything with a slash are refused, wherever the
    // slash stands. Joined to a folder, such names could point at the folder itself or at a place
    // outside it.
    for (const char* bad : {"", ".", "..", "dir/Game-Mac_P.pak", "Game-Mac_P.pak/", "/Game-Mac_P.pak", "a//b", "/"})
        EXPECT_FALSE(valid_content_name(bad)) << bad;
    // The explicit length of 13 takes in the NUL and the /../y behind it. Without it the view
    // would end at the NUL and show the valid name x_P.pak.
    EXPECT_FALSE(valid_content_name(std::string_view("x_P.pak\0/../y", 13)));
}

TEST(ContentNames, ManagedPatchNameIgnoresLetterCase) {
    // The name has to end in _p followed by .pak, .utoc or .ucas, in either letter case; nothing
    // need come before the _p.
    for (const char* ok : {"Game-Mac_P.pak", "Game-Mac_p.UTOC", "x_p.ucas", "pakchunk1-Mac_P.PAK", "_p.pak"})
        EXPECT_TRUE(is_managed_patch_name(ok)) << ok;
    // Near misses from both sides: the right extension without _p, _p with another extension, a
    // cut-off extension, and a full match that is not at the end of the name.
    for (const char* bad : {"Game-Mac.pak", "Game_P.txt", "_p.pa", "pakchunk1-Mac.pak", "readme.txt", "x_p.pak.bak", ""})
        EXPECT_FALSE(is_managed_patch_name(bad)) << bad;
}

TEST(DigestMatches, SameLengthIgnoringLetterCase) {
    EXPECT_TRUE(digest_matches(kDigest, kDigest));
    std::string upper = kDigest;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    EXPECT_TRUE(digest_matches(kDigest, upper));
    // Neither a matching beginning nor a trailing blank is enough: the comparison doesn't stop at
    // the shorter text and doesn't trim.
    EXPECT_FALSE(digest_matches(kDigest, kDigest.substr(0, 63)));
    EXPECT_FALSE(digest_matches(kDigest, kDigest + " "));
    std::string other = kDigest;
    // The digest starts with '3', so this is sure to differ while keeping the length equal.
    other[0] = '4';
    EXPECT_FALSE(digest_matches(kDigest, other));
}

// ---------------------------------------------------------------------------------------
// Fetching from a loopback update server

class GetManifest : public ::testing::Test {
protected:
    // The server has to be running before the home is made, because its address goes into the
    // endpoints that get_manifest reads through home_.app().
    GetManifest() : home_(Endpoints{.update_url = start(server_)}) {}

    // start() returns once the server accepts connections.
    static std::string start(testing::UpdateServer& server) {
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string can't do.
        EXPECT_TRUE(server.start());
        return server.base_url();
    }

    // Runs the request to its end on the home's runtime. The result has three outcomes: an error
    // sentence, success with an empty optional when there is no release, and success with a
    // manifest. Tests therefore check both the result and the optional inside it.
    ManifestResult fetch(SimulatorId s) { return block_on(home_.runtime(), get_manifest(home_.app(), s)); }

    // Declared before home_ because members are built in this order and home_'s initialiser starts
    // the server. Swapping the two would use server_ before it exists. Destruction runs the other
    // way, so the server outlives the home.
    testing::UpdateServer server_;
    TempHome home_;
};

TEST_F(GetManifest, AsksForTheSimulatorOnMacosWithAPlainGet) {
    server_.set_manifest("next", next_manifest_body());
    auto r = fetch(SimulatorId::next);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, *parse_manifest(next_manifest_body()));

    server_.set_manifest("classic", R"({"version":"1","downloadUrl":"u","sizeBytes":1})");
    ASSERT_TRUE(fetch(SimulatorId::classic));

    auto seen = server_.requests();
    // Two fetches, two requests: a manifest is asked for once, with no probe or repeat.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/launcher/manifest?platform=macos&simulator=next");
    EXPECT_EQ(seen[1].target, "/launcher/manifest?platform=macos&simulator=classic");
    for (const auto& [name, value] : seen[0].headers) {
        // Header names don't depend on letter case, so they are lowered before being compared.
        std::string lower = name;
        for (auto& ch : lower) ch = static_cast<char>(tolower(ch));
        EXPECT_NE(lower, "authorization");
        EXPECT_NE(lower, "apikey");
        EXPECT_NE(lower, "content-length") << "the request carries no body";
    }
}

// The body is std::string because some cases build it from the digest at run time.
struct StatusCase {
    const char* what;
    SimulatorId simulator;
    int status;
    std::string body;
    // nullopt: a manifest; "": no release; "error decoding...": starts with; else exact.
    std::optional<std::string> outcome;
};

TEST_F(GetManifest, StatusHandling) {
    const std::string unreachable = "Could not reach the update server.";
    const std::string not_enabled = "The update server has not enabled Veltaris Next yet. Please try again shortly.";
    // Also serves as a mark in the table: the loop compares an outcome with this text to choose
    // the prefix check, which then expects the colon and the blank after it too.
    const std::string decoding = "error decoding response body";
    const std::string classic_body = R"({"simulator":"classic","version":"1","downloadUrl":"u","sizeBytes":1})";
    const std::string unnamed_body = R"({"version":"1","downloadUrl":"u","sizeBytes":1})";
    // A 404 means no release just when its body is an object whose error is exactly
    // release_unavailable. Other JSON gives the unreachable sentence, and a body that isn't JSON
    // gives the decoding one. The status counts as well: the same body with 503 is unreachable.
    // After a readable 2xx, next insists on a manifest that names next, while classic also takes
    // one that names nothing or names next.
    StatusCase cases[] = {
        {"release", SimulatorId::next, 200, next_manifest_body(), std::nullopt},
        {"other 2xx", SimulatorId::next, 203, next_manifest_body(), std::nullopt},
        {"no release", SimulatorId::next, 404, R"({"error":"release_unavailable"})", ""},
        {"no release, classic", SimulatorId::classic, 404, R"({"error":"release_unavailable","detail":1})", ""},
        {"404 other error", SimulatorId::next, 404, R"({"error":"not_found"})", unreachable},
        {"404 error in other case", SimulatorId::next, 404, R"({"error":"Release_Unavailable"})", unreachable},
        {"404 empty object", SimulatorId::next, 404, "{}", unreachable},
        {"404 JSON string", SimulatorId::next, 404, R"("release_unavailable")", unreachable},
        {"404 not JSON", SimulatorId::next, 404, "<html>Not Found</html>", decoding},
        {"503", SimulatorId::next, 503, R"({"error":"release_unavailable"})", unreachable},
        {"500", SimulatorId::classic, 500, "oops", unreachable},
        {"302 without a location", SimulatorId::next, 302, "", unreachable},
        {"2xx not JSON", SimulatorId::next, 200, "<html>", decoding},
        {"2xx not a manifest", SimulatorId::next, 200, R"({"version":"1"})", decoding},
        {"next without simulator", SimulatorId::next, 200, unnamed_body, not_enabled},
        {"next given a classic manifest", SimulatorId::next, 200, classic_body, not_enabled},
        {"classic accepts an unnamed manifest", SimulatorId::classic, 200, unnamed_body, std::nullopt},
        {"classic accepts a next manifest", SimulatorId::classic, 200, next_manifest_body(), std::nullopt},
    };
    for (const auto& c : cases) {
        // The cases share one server, so this replaces the reply left by the case before.
        server_.set_manifest(std::string(to_string(c.simulator)), c.body, c.status);
        auto r = fetch(c.simulator);
        // The order of these branches matters: nullopt has to be ruled out before the outcome is
        // looked into, and the decoding mark before the exact comparison.
        if (!c.outcome) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            // Success alone would not do, since a missing release is a success as well.
            EXPECT_TRUE(r->has_value()) << c.what;
        } else if (c.outcome->empty()) {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_FALSE(r->has_value()) << c.what;
        } else if (*c.outcome == decoding) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_TRUE(r.error().starts_with("error decoding response body: ")) << c.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.outcome) << c.what;
        }
    }
}

TEST_F(GetManifest, OversizedBodyIsRefused) {
    // One byte over the limit, and nothing but blanks. The exact sentence below shows that the
    // size stops the request before the body is handed to the JSON reader, which would have given
    // a decoding error.
    server_.set_manifest("next", std::string(manifest_request_limits().max_body_bytes + 1, ' '));
    auto r = fetch(SimulatorId::next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "error reading response body: the body is too large");
}

TEST_F(GetManifest, ServerStallingAfterItsHeadersEndsWithTheClientsDescription) {
    server_.set_manifest("next", next_manifest_body());
    testing::Fault stall;
    stall.stall_after = 0;  // status and headers sent, then nothing
    server_.set_fault("/launcher/manifest", stall);
    http::Limits limits = manifest_request_limits();
    limits.low_speed_seconds = 1;  // the shipped value is a minute
    // Calls get_manifest directly because fetch() has no way to pass other limits.
    auto r = block_on(home_.runtime(), get_manifest(home_.app(), SimulatorId::next, limits));
    // Comes after the client has given up, since releasing earlier would let the server finish its
    // reply. It also comes before the assertions, so a failed one can't return with the server
    // still held.
    server_.release_stalls();
    ASSERT_FALSE(r);
    // The prefix is that of a failed send although the headers had arrived; the reading prefix
    // belongs to the oversized body.
    EXPECT_TRUE(r.error().starts_with("error sending request: ")) << r.error();
}

TEST(GetManifestUnreachable, NoServerGivesTheClientsDescription) {
    // A port that was just free: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves the port at 0, which asks the kernel to choose a free one; getsockname then
    // tells which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Has to hold the buffer's size before the call, as getsockname reads it as the room
    // available.
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);

    // The port is stored in network byte order. Without ntohs a little-endian machine would turn
    // port 8080 into 36895.
    TempHome home(Endpoints{.update_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
    auto r = block_on(home.runtime(), get_manifest(home.app(), SimulatorId::next));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("error sending request: ")) << r.error();
}

TEST(GetManifestUnreachable, StalledServerEndsInsteadOfHanging) {
    // Accepts connections (through the kernel's backlog) and never answers.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough for the kernel to complete the handshake without an accept. The client
    // connects and waits for a reply, so this tests the time limit and not a refused connection.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

    TempHome home(Endpoints{.update_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))});
    http::Limits limits = manifest_request_limits();
    limits.low_speed_seconds = 1;  // the shipped value is a minute
    // The socket stays open until this returns; closed sooner, the connection would fail at once
    // and the waiting would go untested.
    auto r = block_on(home.runtime(), get_manifest(home.app(), SimulatorId::next, limits));
    ::close(fd);
    ASSERT_FALSE(r);
    // Same prefix as for a refused connection, so callers can't tell the two apart by it.
    EXPECT_TRUE(r.error().starts_with("error sending request: ")) << r.error();
}

}  // namespace
}  // namespace veltaris
