// The launcher update feed's reply as the check reads it: an offer only for a newer
// version, with an https address when the feed itself was read over https and non-empty
// texts in its members, exactly as the reply states them; and a refusal sentence made of
// the reader's own words only, never of the reply's.
//
// Input: one byte (bits 0-2: the status, bit 3: the feed was read over https, bit 4: the
// running version), then the reply body.
#include "fuzz_support.h"
#include "platform/json_strict.h"
#include "updater/semver.h"
#include "updater/updater.h"

#include <array>
#include <cstdio>
#include <set>
#include <string>

namespace {

using namespace veltaris;

// The low three bits of an input's first byte index this table, so it needs eight entries. Four of
// them are 200, so half of the possible first bytes lead to the body being read as a reply.
constexpr std::array<long, 8> kStatuses{200, 204, 404, 500, 302, 200, 200, 200};
// One release and one pre-release. By semver precedence 2.0.0-rc.1 is below 2.0.0, so with it an
// offer of 2.0.0 counts as newer while 1.1.0 does not.
constexpr std::array<const char*, 2> kRunning{"1.1.0", "2.0.0-rc.1"};

// check_refusal compares both openings byte for byte and cuts them off before looking at words, so
// their own words need no place in kOwnWords. A change to the reader's wording has to be made here
// too.
constexpr std::string_view kCheckFailed = "Could not check for a launcher update: ";
constexpr std::string_view kWrongShape = "The launcher update feed sent a reply of the wrong shape: ";

// Every word the reader's sentences may hold: its own texts, the JSON reader's
// descriptions of a fault (place, kind, the names of tokens and control characters) and
// the reasons of HTTP statuses.
constexpr std::string_view kOwnWords =
    "it is not a JSON object; \"version\" \"url\" \"signature\" \"notes\" \"pub_date\" is missing, is given more "
    "than once, is null a boolean a number a string a sequence a map a value, not a non-empty text, not text, "
    "is not an http or https address, is not an https address, has malformed build metadata, has a malformed "
    "pre-release part, is not a version of the form 1.2.3. "
    "parse error at line column: syntax error while parsing value object key object separator array - "
    "unexpected; expected <uninitialized> true literal false literal null literal string literal number "
    "literal '[' '{' ']' '}' ':' ',' <parse error> end of input '[', '{', or a literal unknown token "
    "invalid string: ill-formed UTF-8 byte missing closing quote '\\u' must be followed by 4 hex digits "
    "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF must follow forbidden character after "
    "backslash control character must be escaped to or \\b \\t \\n \\f \\r "
    "NUL SOH STX ETX EOT ENQ ACK BEL BS HT LF VT FF CR SO SI DLE DC1 DC2 DC3 DC4 NAK SYN ETB CAN EM SUB ESC FS "
    "GS RS US invalid number; expected digit after '-' '.' exponent sign '+', '-', or digit after exponent "
    "invalid literal invalid BOM; must be 0xEF 0xBB 0xBF if given byte order mark before the value "
    "the value is nested deeper than 64 levels unexpected NUL byte; expected end of input number overflow "
    "invalid JSON "
    "HTTP status OK No Content Moved Permanently Found Not Modified Bad Request Unauthorized Forbidden Not "
    "Found Request Timeout Gone Too Many Requests Internal Server Error Bad Gateway Service Unavailable "
    "Gateway Timeout";

// Bytes from 0x80 up count as parts of words, so non-ASCII text quoted from a reply forms a word
// that can be looked up instead of vanishing between separators.
bool word_byte(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!word_byte(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && word_byte(static_cast<unsigned char>(text[end]))) ++end;
        out.emplace_back(text.substr(i, end - i));
        i = end;
    }
    return out;
}

// The set is built on the first call and kept for later inputs. Lookups are by whole word and
// exact case.
const std::set<std::string>& own_words() {
    static const std::set<std::string> words = [] {
        std::set<std::string> w;
        for (auto& word : words_of(kOwnWords)) w.insert(word);
        // The control characters' codes: "U+001F", "\u001F".
        for (unsigned c = 0; c < 0x20; ++c) {
            // Below 0x20 the format gives four digits, which fit with their terminating NUL.
            char code[8];
            std::snprintf(code, sizeof code, "%04X", c);
            // Both spellings are needed: the plus sign splits the code from its "U", but a
            // backslash leaves the small "u" joined to the digits.
            w.insert(code);
            w.insert(std::string("u") + code);
        }
        return w;
    }();
    return words;
}

// The sentence with its place ("line 3, column 17") taken out: those numbers count bytes
// of the reply, they do not quote it.
std::string without_place(std::string sentence) {
    const std::string_view at = "parse error at line ";
    auto pos = sentence.find(at);
    // Refusals without a parse position, such as those for a status or a wrong member, go on
    // unchanged.
    if (pos == std::string::npos) return sentence;
    auto end = sentence.find(": ", pos);
    FUZZ_CHECK(end != std::string::npos, sentence);
    std::string place = sentence.substr(pos + at.size(), end - pos - at.size());
    // "<line>, column <column>"
    unsigned long line = 0, column = 0;
    // %n stores how many characters were read and does not add to sscanf's count, so the result is
    // still 2. Comparing it with the length refuses trailing text: "3, column 17 abc" stops at 12
    // of 16 characters. Without that, words slipped in behind the column would be erased with the
    // place and go unseen.
    int used = 0;
    FUZZ_CHECK(std::sscanf(place.c_str(), "%lu, column %lu%n", &line, &column, &used) == 2 &&
                   static_cast<std::size_t>(used) == place.size() && line >= 1 && column >= 1,
               sentence);
    // The colon stays, so the example above ends as ": syntax error" and the rest of the sentence
    // is still checked word by word.
    return sentence.erase(pos, end - pos);
}

bool starts_https(std::string_view url) {
    std::string head(url.substr(0, 8));
    for (auto& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return head == "https://" && url.size() > 8;
}

// Same rule as starts_https with a 7-byte scheme; an https address does not match here, so callers
// that allow both ask both.
bool starts_http(std::string_view url) {
    std::string head(url.substr(0, 7));
    for (auto& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return head == "http://" && url.size() > 7;
}

// The member of the reply as the strict reader sees it: a text given once.
std::string member_text(const Json& reply, const char* key) {
    auto it = reply.find(key);
    FUZZ_CHECK(it != reply.end() && it->is_string(), std::string("an offer without its text member ") + key);
    // find yields one entry for a key and cannot tell whether the reply gave it twice, so
    // repetition is asked for separately.
    FUZZ_CHECK(!json::repeated(reply, key), std::string("an offer whose member is repeated: ") + key);
    return it->get<std::string>();
}

// Parses the body afresh and compares the offer with that, so a member the reader mixed up,
// trimmed or altered shows as a difference.
void check_offer(const updater::Offer& offer, std::string_view body, const updater::SemVer& running, bool https_only) {
    auto reply = json::parse_strict(body);
    FUZZ_CHECK(reply && reply->is_object(), "an offer from a reply that is not one JSON object");
    FUZZ_CHECK(!offer.version.empty() && offer.version == member_text(*reply, "version"), offer.version);
    FUZZ_CHECK(!offer.url.empty() && offer.url == member_text(*reply, "url"), offer.url);
    FUZZ_CHECK(!offer.signature.empty() && offer.signature == member_text(*reply, "signature"), offer.signature);
    // These two members are optional, and null counts the same as absent. Each value is a pointer
    // to the offer's optional: one star reaches the optional, two reach its text. The first pair
    // names its type so that the list's element type can be deduced.
    for (auto [key, value] : {std::pair{"notes", &offer.notes}, {"pub_date", &offer.pub_date}}) {
        auto it = reply->find(key);
        if (it == reply->end() || it->is_null()) {
            FUZZ_CHECK(!*value, std::string("an offer with a member the reply lacks: ") + key);
        } else {
            FUZZ_CHECK(it->is_string() && *value && **value == it->get<std::string>(),
                       std::string("an offer's member differs from the reply's: ") + key);
        }
    }
    auto offered = updater::parse_semver(offer.version);
    FUZZ_CHECK(offered.has_value(), "an offer whose version cannot be read: " + offer.version);
    // Strictly greater: offering the running version again fails here.
    FUZZ_CHECK(updater::compare(*offered, running) > 0, "an offer that is not newer: " + offer.version);
    // A feed read over plain http may offer either scheme; one read over https may not step down.
    if (https_only) FUZZ_CHECK(starts_https(offer.url), "an https feed offers another address: " + offer.url);
    else FUZZ_CHECK(starts_http(offer.url) || starts_https(offer.url), "an offer that is no web address: " + offer.url);
    (void)updater::offer_json(offer).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Two kinds of refusal are told apart by status alone: any status but 200 must be named right
// after the first opening, and a 200 must have its fault described after the second.
void check_refusal(const std::string& sentence, long status) {
    if (status != 200) {
        FUZZ_CHECK(sentence.starts_with(kCheckFailed) &&
                       sentence.substr(kCheckFailed.size()).starts_with("HTTP status " + std::to_string(status)),
                   sentence);
    } else {
        FUZZ_CHECK(sentence.starts_with(kWrongShape) && sentence.size() > kWrongShape.size(), sentence);
    }
    const std::string own = without_place(sentence.substr(status != 200 ? kCheckFailed.size() : kWrongShape.size()));
    const auto& allowed = own_words();
    for (const auto& word : words_of(own)) {
        // The status is let through by value because numbers such as 404 are not among the own
        // words.
        if (allowed.contains(word) || word == std::to_string(status)) continue;
        veltaris::fuzz::fail("the refusal repeats the reply's words", "\"" + word + "\" in: " + sentence);
    }
}

}  // namespace

// A first byte of 0x1D, for example, picks status 200 (low bits 5), a feed read over https (bit 3)
// and the running version 2.0.0-rc.1 (bit 4). A single byte is a valid input with an empty body.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const long status = kStatuses[data[0] & 7];
    const bool https_only = data[0] & 8;
    const std::string running_text = kRunning[(data[0] >> 4) & 1];
    auto body = fuzz::text(data + 1, size - 1);
    auto running = updater::parse_semver(running_text);
    if (!running) fuzz::fail("the fixture's running version cannot be read");

    // The result has three outcomes, handled in turn below: an error, a success holding no offer,
    // and a success holding one.
    auto read = updater::read_feed_reply(status, body, running_text, https_only);
    if (!read) {
        check_refusal(read.error(), status);
        return 0;
    }
    if (!*read) {
        // Nothing on offer: the launcher is current (204), or the offer is not newer.
        FUZZ_CHECK(status == 204 || status == 200, "no offer and no refusal for status " + std::to_string(status));
        // A 204 needs no body, but a 200 without an offer must be justified by the body: a
        // readable version, given once, that is equal to or older than the running one. This
        // catches an update being silently withheld.
        if (status == 200) {
            auto reply = json::parse_strict(body);
            FUZZ_CHECK(reply && reply->is_object(), "a reply that is not one JSON object was taken as no offer");
            auto offered = updater::parse_semver(member_text(*reply, "version"));
            FUZZ_CHECK(offered && updater::compare(*offered, *running) <= 0,
                       "a newer version was taken as no offer");
        }
        return 0;
    }
    // Both layers hold a value from here on, which the double dereference below relies on.
    FUZZ_CHECK(status == 200, "an offer from status " + std::to_string(status));
    check_offer(**read, body, *running, https_only);
    return 0;
}
