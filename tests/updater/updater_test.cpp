/*
 * Drives the updater from feed check to installed folder, against a loopback server and with
 * signatures made by the real minisign tool. The fixture writes an old launcher into a temporary
 * folder and takes a snapshot of it; a test then publishes an archive and a feed offer, builds an
 * Updater from settings(), and runs check() or install(). Results are judged by the error
 * sentence, the recorded events and a new snapshot of the parent folder, so a leftover backup or
 * work folder counts as a failure. Tests that change the tree on purpose must retake the snapshot
 * before they compare. The later tests cover recovery after an interrupted update, an archive made
 * by the release script, and the command used to restart.
 */
#include "platform/json.h"
#include "updater/updater.h"

#include "fixtures.h"
#include "support/other_user.h"
#include "support/update_server.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <functional>

namespace veltaris::updater {
namespace {

using namespace veltaris::updater::testing;
using Events = std::vector<std::pair<std::string, Json>>;

// The updater fills in the placeholders itself. On an x86_64 machine running 1.1.0 the request
// goes to /launcher/update/linux/x86_64/1.1.0, and a fault meant for the feed has to be set on
// that filled-in path.
constexpr const char* kFeedPath = "/launcher/update/{{target}}/{{arch}}/{{current_version}}";
// Just a path on the test server, used unchanged on other architectures too. The platform an
// update is made for is told by the signature's trusted comment.
constexpr const char* kArchivePath = "/dl/veltaris-launcher-1.2.0-linux-x86_64.tar.gz";

// A portable launcher folder "apps/veltaris-launcher", a loopback update server and a
// release key pair made by minisign.
class UpdaterTest : public ::testing::Test {
protected:
    // The order matters: settings() and publish() ask the server for its address, so it has to be
    // running first, and the snapshot comes last so that it holds the complete old launcher. The
    // marker file makes the folder a portable install; without it the updater refuses to replace
    // the folder.
    void SetUp() override {
        ASSERT_TRUE(server.start());
        keys = make_keys(tmp.path() / "keys", "release");
        apps = tmp.path() / "apps";
        unit = apps / "veltaris-launcher";
        write_text(unit / "veltaris-launcher", "old launcher", 0755);
        write_text(unit / "share" / "page.txt", "old page");
        // No new archive holds this file, so its absence after an update shows that the folder was
        // replaced as a whole and not merged with the new files.
        write_text(unit / "old-only.txt", "only in the old launcher");
        write_text(unit / kPortableMarker, "");
        before = snapshot(apps);
    }

    // The running version is 1.1.0, so the 1.2.0 that publish() offers by default is newer. The
    // result is a fresh copy which a test may change before it builds its Updater. The short
    // limits let a silent server fail the check after about two seconds of stall, well before the
    // ten-second limit of the whole check.
    Settings settings() {
        Settings s{server.url(kFeedPath), keys.public_base64(), "1.1.0", unit};
        s.executable = "veltaris-launcher";
        s.limits.connect_timeout_ms = 2000;
        s.limits.stall_seconds = 2;
        s.limits.check_timeout_ms = 10000;
        return s;
    }

    // With the prefix "./" the entries are named "./veltaris-launcher" and so on, after an entry
    // for "./" itself; without a prefix there is no entry for the top folder. Mode 0640 on
    // page.txt differs from the usual 0644, so a snapshot shows whether permission bits from the
    // archive were applied.
    static TarBuilder new_launcher(const std::string& prefix = "") {
        TarBuilder tar;
        if (!prefix.empty()) tar.directory(prefix);
        tar.file(prefix + "veltaris-launcher", "new launcher", 0755)
            .directory(prefix + "share")
            .file(prefix + "share/page.txt", "new page", 0640)
            .symlink(prefix + "page", "share/page.txt")
            .file(prefix + kPortableMarker, "");
        return tar;
    }

    // Signs `archive` and publishes it with a feed offer of `version`. The server may be
    // told to serve other bytes than the signed ones.
    std::string publish(const std::string& archive, const std::string& version = "1.2.0", bool legacy = false,
                        const KeyPair* signer = nullptr, std::optional<std::string> served = std::nullopt,
                        std::optional<std::string> comment = std::nullopt) {
        // Each call overwrites the same file, and its signature ends up beside it as
        // launcher.tar.gz.minisig, which a later test reads back.
        auto file = tmp.path() / "publish" / "launcher.tar.gz";
        write_text(file, archive);
        // Without a signer the fixture's own key is used, the one whose public half settings()
        // hands to the updater. Without a comment the signature names `version`, so a test that
        // passes another comment makes the feed and the signature disagree.
        auto signature =
            sign(signer ? *signer : keys, file, comment.value_or(expected_trusted_comment(version)), legacy);
        // The signature covers `archive` even when `served` replaces the bytes sent, which is how
        // a changed download is made.
        server.serve_bytes(kArchivePath, served ? *served : archive);
        set_offer(version, base64(signature));
        return signature;
    }

    // Replaces the whole feed reply, so a call after publish() overrides the offer made there.
    // check() does not verify the signature, so tests that stop at the check can pass a short text
    // that is no minisign signature.
    void set_offer(const std::string& version, const std::string& signature_b64) {
        Json offer{{"version", version}, {"url", server.url(kArchivePath)}, {"signature", signature_b64},
                   {"notes", "Faster start"}, {"pub_date", "2025-05-01T12:00:00Z"}};
        server.set_update_feed(200, offer.dump());
    }

    // Events are appended and not cleared here, so a test that installs more than once and looks
    // at them has to empty the list itself. When check() was not called before,
    // download_and_install makes the check on its own.
    std::expected<void, std::string> install(Updater& updater) {
        return updater.download_and_install(
            [this](const std::string& name, const Json& data) { events.emplace_back(name, data); });
    }

    bool saw(const std::string& name) const {
        for (const auto& e : events)
            if (e.first == name) return true;
        return false;
    }

    // The install folder and its parent are exactly as before: no backup, no leftovers.
    void expect_untouched() { EXPECT_EQ(snapshot(apps), before); }

    // Declared first and therefore destroyed last: the folder is still there while the server and
    // the other members are torn down.
    TempFolder tmp;
    veltaris::testing::UpdateServer server;
    KeyPair keys;
    fs::path apps, unit;
    // The tree below `apps` as it should look after a refused update. Tests that remove the marker
    // or add files take it again.
    Snapshot before;
    Events events;
};

TEST_F(UpdaterTest, ValidSignaturesAreAcceptedAndTheFolderIsReplaced) {
    struct Case {
        const char* name;
        bool legacy;
        const char* prefix;
    };
    // The two cases pair each signature form with one way of naming entries, so both kinds of each
    // are installed once. Events are cleared and the old launcher is written again in every round,
    // since the first round replaces it.
    for (const auto& c : {Case{"prehashed", false, ""}, Case{"legacy", true, "./"}}) {
        SCOPED_TRACE(c.name);
        events.clear();
        const std::string archive = new_launcher(c.prefix).bytes();
        publish(archive, "1.2.0", c.legacy);

        Updater updater(settings());
        auto offer = updater.check();
        ASSERT_TRUE(offer.has_value()) << offer.error();
        ASSERT_TRUE(offer->has_value());
        EXPECT_EQ(offer_json(**offer),
                  (Json{{"version", "1.2.0"}, {"notes", "Faster start"}, {"pub_date", "2025-05-01T12:00:00Z"}}));

        auto done = install(updater);
        ASSERT_TRUE(done.has_value()) << done.error();

        // Keys are paths below `apps`, and values hold mode, type and contents or link target. The
        // same map serves both cases, so a "./" prefix must leave no trace in the installed tree.
        Snapshot expected{
            {"veltaris-launcher", "755 dir"},
            {"veltaris-launcher/veltaris-launcher", "755 file new launcher"},
            {"veltaris-launcher/share", "755 dir"},
            {"veltaris-launcher/share/page.txt", "640 file new page"},
            {"veltaris-launcher/page", "777 link -> share/page.txt"},
            {std::string("veltaris-launcher/") + kPortableMarker, "644 file "},
        };
        EXPECT_EQ(snapshot(apps), expected);  // old-only file gone, no backup, no temporary folder

        // Started with the length, one Progress per chunk adding up to it, then Finished.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), (std::pair<std::string, Json>{"Started", Json{{"contentLength", archive.size()}}}));
        EXPECT_EQ(events.back(), (std::pair<std::string, Json>{"Finished", Json::object()}));
        std::uint64_t sum = 0;
        // Skips the first and the last event, which are Started and Finished. With the minimum of
        // three events the loop looks at index 1 alone.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].first, "Progress");
            ASSERT_TRUE(events[i].second.contains("chunkLength"));
            EXPECT_GT(events[i].second["chunkLength"].get<std::uint64_t>(), 0u);
            EXPECT_EQ(events[i].second.size(), 1u);
            sum += events[i].second["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(sum, archive.size());

        EXPECT_EQ(updater.restart_command().front(), (unit / "veltaris-launcher").string());

        // Put the old launcher back for the next case.
        fs::remove_all(unit);
        write_text(unit / "veltaris-launcher", "old launcher", 0755);
        write_text(unit / "share" / "page.txt", "old page");
        write_text(unit / "old-only.txt", "only in the old launcher");
        write_text(unit / kPortableMarker, "");
    }
}

TEST_F(UpdaterTest, AStartedEventWithoutLengthWhenTheServerStatesNone) {
    const std::string archive = new_launcher().bytes();
    publish(archive);
    // A chunked reply carries no Content-Length, so the Started event must come with an empty
    // object instead of a made-up length.
    server.set_fault(kArchivePath, {.chunked = true});
    Updater updater(settings());
    auto done = install(updater);  // checks by itself first
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (std::pair<std::string, Json>{"Started", Json::object()}));
    EXPECT_EQ(read_text(unit / "veltaris-launcher"), "new launcher");
}

// Replaces the signature line's algorithm bytes and re-encodes the file.
std::string with_algorithm(const std::string& signature_file, const std::string& algorithm) {
    // The first line of a minisign signature file is its untrusted comment, and the second is the
    // base64 text of the signature. `first` is the start of that second line and `end` is its
    // newline, which stays in the tail that is put back.
    auto first = signature_file.find('\n') + 1;
    auto end = signature_file.find('\n', first);
    std::string line = signature_file.substr(first, end - first);
    // Decoding base64 shrinks it, four characters giving at most three bytes, so a buffer as long
    // as the text is large enough. A line of 100 characters decodes to 74 bytes, and `len` then
    // trims the rest.
    std::string raw(line.size(), '\0');
    size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), line.data(), line.size(), nullptr,
                      &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    raw.resize(len);
    // The first two bytes name the algorithm, and the replacements are two characters long, so the
    // key id and the signature behind them stay in place. "Ed" names the legacy form: put on a
    // prehashed signature it makes the verifier check the archive itself, while the signature was
    // made over its hash, so the two cannot match.
    raw.replace(0, 2, algorithm);
    return signature_file.substr(0, first) + base64(raw) + signature_file.substr(end);
}

TEST_F(UpdaterTest, BadSignaturesAndKeysAreRefusedAndNothingIsReplaced) {
    const std::string archive = new_launcher().bytes();
    std::string tampered = archive;
    // Flips one bit in the middle of the archive. The length stays the same, so the signature has
    // to reveal the change, not the byte count.
    tampered[tampered.size() / 2] ^= 0x01;

    // `arrange` publishes the release and may also change the settings, so it has to run before
    // the Updater is built from them. A null `sentence` selects the message for a genuine
    // signature that names another release.
    struct Case {
        const char* name;
        std::function<void(Settings&)> arrange;
        const char* sentence;
    };
    const Case cases[] = {
        {"tampered archive, prehashed",
         [&](Settings&) { publish(archive, "1.2.0", false, nullptr, tampered); },
         "The downloaded launcher update does not match its signature."},
        {"tampered archive, legacy",
         [&](Settings&) { publish(archive, "1.2.0", true, nullptr, tampered); },
         "The downloaded launcher update does not match its signature."},
        {"signed by another key",
         [&](Settings&) {
             // This key pair is complete and its signature is sound, but its public half never
             // reaches the settings, so the refusal is about the key and not about damaged data.
             auto other = make_keys(tmp.path() / "keys", "other");
             publish(archive, "1.2.0", false, &other);
         },
         "The launcher update is signed with a key this launcher does not trust."},
        {"changed trusted comment",
         [&](Settings&) {
             auto sig = publish(archive);
             auto pos = sig.find("trusted comment: veltaris-launcher 1.2.0");
             // The replaced text is 40 characters long: 17 for "trusted comment: ", 18 for
             // "veltaris-launcher " and 5 for the version. The archive's own signature remains
             // valid; what fails is the second signature in the file, which covers the trusted
             // comment. If the text were not found, replace() would throw instead of testing
             // nothing.
             sig.replace(pos, 40, "trusted comment: veltaris-launcher 9.9.9");
             set_offer("1.2.0", base64(sig));
         },
         "The launcher update's signature has an altered trusted comment."},
        {"signed as an older release than the one offered",
         [&](Settings&) {
             // A validly signed old release offered under a high version number. Comparing the
             // feed's 9.9.9 with the 1.0.0 in the signed comment is what stops a feed from passing
             // off an old archive as new.
             publish(archive, "9.9.9", false, nullptr, std::nullopt, expected_trusted_comment("1.0.0"));
         },
         nullptr},
        {"signed for another architecture",
         [&](Settings&) {
             // Picks whichever architecture this machine does not have, so the case is a mismatch
             // on x86_64 as well as on aarch64.
             publish(archive, "1.2.0", false, nullptr, std::nullopt,
                     "veltaris-launcher 1.2.0 linux-" + std::string(arch_name() == "x86_64" ? "aarch64" : "x86_64"));
         },
         nullptr},
        {"signed for another platform",
         [&](Settings&) {
             publish(archive, "1.2.0", false, nullptr, std::nullopt, "veltaris-launcher 1.2.0 darwin-" + arch_name());
         },
         nullptr},
        {"signed without naming a platform",
         [&](Settings&) { publish(archive, "1.2.0", false, nullptr, std::nullopt, "veltaris-launcher 1.2.0"); },
         nullptr},
        {"key is not base64",
         [&](Settings& s) {
             publish(archive);
             s.pubkey = "not base64 at all!";
         },
         "The launcher's update key cannot be read: it is not base64 text."},
        {"key is empty",
         [&](Settings& s) {
             publish(archive);
             s.pubkey = "";
         },
         "The launcher's update key cannot be read: it is not base64 text."},
        {"key is not a key file",
         [&](Settings& s) {
             publish(archive);
             s.pubkey = base64("hello\n");
         },
         "The launcher's update key cannot be read: it is not a minisign public-key file."},
        {"key line cut short",
         [&](Settings& s) {
             publish(archive);
             auto text = read_text(keys.public_file);
             // Takes five characters off the end of the key file and puts a newline back. The text
             // is still wrapped in proper base64 and keeps its comment line, so the error has to
             // come from the shortened key line.
             s.pubkey = base64(text.substr(0, text.size() - 5) + "\n");
         },
         "The launcher's update key cannot be read: its key line is malformed."},
        {"signature is not base64",
         [&](Settings&) {
             publish(archive);
             // Has to follow publish(), which sets a feed offer with the good signature; the later
             // call wins.
             set_offer("1.2.0", "%%%");
         },
         "The launcher update's signature cannot be read: it is not base64 text."},
        {"signature without its trusted comment",
         [&](Settings&) {
             auto sig = publish(archive);
             set_offer("1.2.0", base64(sig.substr(0, sig.find("trusted comment"))));
         },
         "The launcher update's signature cannot be read: it is not a minisign signature file."},
        {"signature of an unknown algorithm",
         [&](Settings&) { set_offer("1.2.0", base64(with_algorithm(publish(archive), "Xx"))); },
         "The launcher update's signature cannot be read: it names an unsupported signature algorithm."},
        {"legacy algorithm named on a prehashed signature",
         [&](Settings&) { set_offer("1.2.0", base64(with_algorithm(publish(archive), "Ed"))); },
         "The downloaded launcher update does not match its signature."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Settings s = settings();
        c.arrange(s);
        Updater updater(s);
        auto offer = updater.check();
        // The check succeeds in all these cases, even with an unreadable key or signature. Both
        // are judged during the install, so that is where the error sentences come from.
        ASSERT_TRUE(offer.has_value() && offer->has_value());
        auto done = install(updater);
        ASSERT_FALSE(done.has_value());
        // nullptr: signed, but not as the release on offer for this platform.
        const std::string sentence = c.sentence ? std::string(c.sentence)
                                                : "The launcher update does not match its signature: the feed offers " +
                                                      (*offer)->version + " for linux-" + arch_name() +
                                                      ", the signature names another release.";
        EXPECT_EQ(done.error(), sentence);
        expect_untouched();
    }
}

TEST_F(UpdaterTest, CheckTellsOffersFromNoUpdate) {
    struct Case {
        int status;
        std::string version;
        bool offered;
    };
    // Versions are ranked against the running 1.1.0. A leading "v" and a build suffix do not
    // count, so "v1.1.0+build.7" equals the running version and is no update, while "1.1.1-beta.2"
    // is a pre-release of a higher version and is offered.
    const Case cases[] = {
        {204, "", false},
        {200, "1.1.0", false},         // the running version
        {200, "1.0.9", false},         // older
        {200, "1.1.0-rc.1", false},    // a pre-release of the running version is older
        {200, "v1.1.0+build.7", false},
        {200, "1.2.0", true},
        {200, "v1.1.1", true},
        {200, "1.1.1-beta.2", true},
        {200, "1.10.0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version.empty() ? std::to_string(c.status) : c.version);
        if (c.status == 204) server.set_update_feed(204, "");
        else set_offer(c.version, "c2ln");
        Updater updater(settings());
        auto offer = updater.check();
        // The result has two layers: the outer one fails when the check itself went wrong, and the
        // inner one is empty when there is nothing newer. A 204 reply or an older version is
        // therefore a success with an empty inner value.
        ASSERT_TRUE(offer.has_value()) << offer.error();
        ASSERT_EQ(offer->has_value(), c.offered);
        if (c.offered) {
            // The version is passed on as the feed wrote it, so "v1.1.1" keeps its "v".
            EXPECT_EQ((*offer)->version, c.version);
        }
    }
}

TEST_F(UpdaterTest, TheFeedAddressNamesThisMachineAndVersion) {
    server.set_update_feed_for("linux", arch_name(), "1.1.0", 200,
                               Json{{"version", "1.2.0"}, {"url", server.url(kArchivePath)}, {"signature", "c2ln"}}.dump());
    Updater updater(settings());
    auto offer = updater.check();
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_TRUE(offer->has_value());
    auto requests = server.requests();
    // One request in total: a check reads the feed and does not fetch the archive.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/launcher/update/linux/" + arch_name() + "/1.1.0");
#if defined(__x86_64__)
    EXPECT_EQ(arch_name(), "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(arch_name(), "aarch64");
#endif
}

TEST_F(UpdaterTest, FeedRepliesOfTheWrongShapeFailTheCheck) {
    const std::string url = server.url(kArchivePath);
    const std::string shape = "The launcher update feed sent a reply of the wrong shape: ";
    struct Case {
        std::string body;
        std::string sentence;  // the whole sentence, or its beginning when it ends in ": "
    };
    // A malformed offer must fail the check and not pass as "no update". Among the cases are a
    // version with two numbers instead of three and a `notes` field of the wrong type, although a
    // feed may leave `notes` out. The last body is written as raw text because a Json object
    // cannot hold the same key twice.
    const Case cases[] = {
        {"not json", shape},
        {R"(["1.2.0"])", shape + "it is not a JSON object"},
        {Json{{"url", url}, {"signature", "c2ln"}}.dump(), shape + "\"version\" is missing"},
        {Json{{"version", 2}, {"url", url}, {"signature", "c2ln"}}.dump(), shape},
        {Json{{"version", "1.2"}, {"url", url}, {"signature", "c2ln"}}.dump(), shape},
        {Json{{"version", "1.2.0"}, {"signature", "c2ln"}}.dump(), shape + "\"url\" is missing"},
        {Json{{"version", "1.2.0"}, {"url", "file:///etc/passwd"}, {"signature", "c2ln"}}.dump(),
         shape + "\"url\" is not an http or https address"},
        {Json{{"version", "1.2.0"}, {"url", url}}.dump(), shape + "\"signature\" is missing"},
        {Json{{"version", "1.2.0"}, {"url", url}, {"signature", ""}}.dump(), shape},
        {Json{{"version", "1.2.0"}, {"url", url}, {"signature", "c2ln"}, {"notes", 5}}.dump(), shape},
        {R"({"version":"1.2.0","url":")" + url + R"(","signature":"c2ln","signature":"b3RoZXI="})",
         shape + "\"signature\" is given more than once"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        server.set_update_feed(200, c.body);
        Updater updater(settings());
        auto offer = updater.check();
        ASSERT_FALSE(offer.has_value());
        // `shape` itself ends in ": ", so a case that gives it alone accepts any detail after it,
        // while a case that adds a reason is compared in full.
        if (c.sentence.ends_with(": ")) EXPECT_TRUE(offer.error().starts_with(c.sentence)) << offer.error();
        else EXPECT_EQ(offer.error(), c.sentence);
    }
}

TEST_F(UpdaterTest, FailedChecksGiveASentence) {
    {
        SCOPED_TRACE("server error");
        server.set_update_feed(500, "oops");
        auto offer = Updater(settings()).check();
        ASSERT_FALSE(offer.has_value());
        EXPECT_EQ(offer.error(), "Could not check for a launcher update: HTTP status 500 Internal Server Error");
    }
    {
        SCOPED_TRACE("feed body beyond the cap");
        // The signature alone is 204800 characters, which puts the body over the cap whatever the
        // other fields add.
        set_offer("1.2.0", std::string(200 * 1024, 'A'));
        auto offer = Updater(settings()).check();
        ASSERT_FALSE(offer.has_value());
        EXPECT_TRUE(offer.error().starts_with("Could not check for a launcher update: ")) << offer.error();
    }
    {
        SCOPED_TRACE("server that answers nothing");
        set_offer("1.2.0", "c2ln");
        // The fault is tied to the filled-in address, since that is the path the server sees.
        server.set_fault("/launcher/update/linux/" + arch_name() + "/1.1.0", {.stall_after = 0});
        auto offer = Updater(settings()).check();  // ends by the stall limit, not by the server
        ASSERT_FALSE(offer.has_value());
        EXPECT_TRUE(offer.error().starts_with("Could not check for a launcher update: ")) << offer.error();
        server.release_stalls();
    }
    {
        SCOPED_TRACE("unreachable server");
        // settings() needs the server's address, so it is called before the server stops. This
        // block has to remain the last one, because the server is not started again.
        Settings s = settings();
        server.stop();
        auto offer = Updater(s).check();
        ASSERT_FALSE(offer.has_value());
        EXPECT_TRUE(offer.error().starts_with("Could not check for a launcher update: error sending request: "))
            << offer.error();
    }
}

TEST_F(UpdaterTest, HugeOrTruncatedArchivesAreRefused) {
    // Random content does not compress: the archive is larger than 64 KiB.
    const std::string archive = TarBuilder(new_launcher()).file("blob", noise(96 * 1024, 7)).bytes();
    struct Case {
        const char* name;
        veltaris::testing::Fault fault;
        std::uint64_t cap;
        const char* sentence;
    };
    // The cases keep pointers from c_str(), so this string has to outlive them.
    const std::string huge = "The launcher update is larger than the largest update accepted; nothing was changed.";
    // The 64 KiB cap lies below the archive's size because of the 96 KiB of noise in it. The first
    // case can be refused from the stated length; the second states none, so the bytes have to be
    // counted as they arrive. The last two raise the cap to 1 GiB so that it plays no part, and
    // the transfer ends before the stated length is reached.
    const Case cases[] = {
        {"stated length beyond the cap", {}, 64 * 1024, huge.c_str()},
        {"unstated length, body beyond the cap", {.chunked = true}, 64 * 1024, huge.c_str()},
        {"cut after half", {.cut_after = archive.size() / 2}, 1 << 30, "download interrupted: "},
        {"stated length longer than the body", {.stated_length = archive.size() + 1000}, 1 << 30,
         "download interrupted: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        publish(archive);
        server.set_fault(kArchivePath, c.fault);
        Settings s = settings();
        s.limits.max_archive_bytes = c.cap;
        Updater updater(s);
        auto done = install(updater);
        ASSERT_FALSE(done.has_value());
        if (std::string_view(c.sentence).ends_with(": ")) EXPECT_TRUE(done.error().starts_with(c.sentence)) << done.error();
        else EXPECT_EQ(done.error(), c.sentence);
        // Earlier events are not judged, since part of the archive may have arrived before the
        // refusal.
        EXPECT_FALSE(saw("Finished"));
        expect_untouched();
    }
}

TEST_F(UpdaterTest, ArchivesWithEntriesEscapingTheFolderAreRefused) {
    const fs::path outside = tmp.path() / "outside.txt";
    struct Case {
        const char* name;
        TarBuilder tar;
    };
    // Each archive starts as a complete launcher and gets its bad entries at the end, and it is
    // properly signed, so the added entries are what cause the refusal. The link "via" points to a
    // folder inside the launcher; what is refused there is the entry written through it.
    const Case cases[] = {
        {"parent folder", TarBuilder(new_launcher()).file("../outside.txt", "x")},
        {"parent folder deeper", TarBuilder(new_launcher()).file("share/../../../outside.txt", "x")},
        {"absolute path", TarBuilder(new_launcher()).file(outside.string(), "x")},
        {"symlink to an absolute path", TarBuilder(new_launcher()).symlink("etc", "/etc")},
        {"symlink out of the folder", TarBuilder(new_launcher()).symlink("up", "../..")},
        {"symlink climbing from a subfolder", TarBuilder(new_launcher()).symlink("share/up", "../../x")},
        {"writing through a symlink", TarBuilder(new_launcher()).symlink("via", "share").file("via/x.txt", "x")},
        {"hard link out of the folder", TarBuilder(new_launcher()).hardlink("h", "../outside.txt")},
        {"hard link to an absolute path", TarBuilder(new_launcher()).hardlink("h", "/etc/hostname")},
        {"named pipe", TarBuilder(new_launcher()).fifo("pipe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        publish(c.tar.bytes());
        Updater updater(settings());
        auto done = install(updater);
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with("extract failed: ")) << done.error();
        expect_untouched();
        // symlink_status does not follow links, so a dangling link left at this path would be
        // noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
        // Where a climbing path lands depends on the folder it is unpacked in. From a staging
        // folder two levels below `apps`, "share/../../../outside.txt" would end up here and not
        // beside `apps`.
        EXPECT_FALSE(fs::exists(fs::symlink_status(apps / "outside.txt")));
    }
}

TEST_F(UpdaterTest, InstallRefusalsLeaveTheFolderAlone) {
    {
        SCOPED_TRACE("update without the launcher");
        publish(TarBuilder().file("readme.txt", "no launcher here").bytes());
        // install() takes a non-const reference, which a temporary Updater cannot bind to.
        // Dereferencing the unique_ptr gives one that lives until the end of the statement.
        auto done = install(*std::make_unique<Updater>(settings()));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "The launcher update does not contain the launcher; nothing was changed.");
        expect_untouched();
    }
    {
        SCOPED_TRACE("archive that is not a tar.gz");
        // publish() signs these bytes like any archive, so the signature check passes and the
        // failure comes from unpacking.
        publish("PK\x03\x04 this is no tar");
        auto done = install(*std::make_unique<Updater>(settings()));
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with("extract failed: ")) << done.error();
        expect_untouched();
    }
    {
        SCOPED_TRACE("download address unreachable");
        publish(new_launcher().bytes());
        set_offer("1.2.0", base64(read_text(tmp.path() / "publish" / "launcher.tar.gz.minisig")));
        // The signature is genuine and the port is one where nothing is expected to listen, so the
        // download step is what fails.
        Json offer{{"version", "1.2.0"}, {"url", "http://127.0.0.1:1/none.tar.gz"},
                   {"signature", base64(read_text(tmp.path() / "publish" / "launcher.tar.gz.minisig"))}};
        server.set_update_feed(200, offer.dump());
        auto done = install(*std::make_unique<Updater>(settings()));
        ASSERT_FALSE(done.has_value());
        EXPECT_TRUE(done.error().starts_with("download failed: ")) << done.error();
        expect_untouched();
    }
    {
        SCOPED_TRACE("no newer launcher");
        server.set_update_feed(204, "");
        auto done = install(*std::make_unique<Updater>(settings()));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "There is no newer launcher to install.");
        expect_untouched();
    }
    {
        SCOPED_TRACE("check fails");
        server.set_update_feed(503, "");
        auto done = install(*std::make_unique<Updater>(settings()));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "Could not check for a launcher update: HTTP status 503 Service Unavailable");
    }
    {
        SCOPED_TRACE("not a portable install");
        publish(new_launcher().bytes());
        // Earlier blocks may have fetched the archive. Clearing the log lets the count below speak
        // for this install alone.
        server.clear_requests();
        fs::remove(unit / kPortableMarker);
        // Removing the marker is a change made by the test, so the baseline is taken again before
        // the comparison.
        before = snapshot(apps);
        auto done = install(*std::make_unique<Updater>(settings()));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), "The launcher cannot update itself: " + unit.string() + " is not a portable install.");
        expect_untouched();
        EXPECT_EQ(server.count(kArchivePath), 0u);  // refused before downloading
        write_text(unit / kPortableMarker, "");
        before = snapshot(apps);
    }
}

TEST_F(UpdaterTest, AFolderThatIsNotWritableIsRefused) {
    if (::geteuid() == 0) {
        // Root may write anywhere: run this test again as an unprivileged user.
        if (run_program({"setpriv", "--version"}) != 0) GTEST_SKIP() << "root may write anywhere, and setpriv is missing";
        // Starts this same binary with a filter for this one test. The child's effective user is
        // 65534 and not root, so it takes the path below and does not start another child.
        const fs::path self = fs::read_symlink("/proc/self/exe");
        const int status = run_program({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self.string(),
                                        "--gtest_filter=UpdaterTest.AFolderThatIsNotWritableIsRefused"});
        // A failed child is not yet a failed test: the machine may not let that user run the
        // binary at all. The test is skipped when such a reason is found; otherwise the status
        // counts as a failure.
        if (status != 0) {
            if (auto why = veltaris::testing::why_cannot_act_as(65534, self))
                GTEST_SKIP() << "root may write anywhere, and this test cannot run again as uid 65534 here: " << *why;
        }
        EXPECT_EQ(status, 0) << "the test failed when run as an unprivileged user";
        return;
    }
    publish(new_launcher().bytes());
    // Write permission is taken from the parent and not from the launcher folder, because
    // exchanging the launcher renames entries in the parent. The error names the parent for the
    // same reason.
    fs::permissions(apps, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    auto done = install(*std::make_unique<Updater>(settings()));
    // Comes before the assertions, since a failing ASSERT returns at once and would leave a folder
    // whose entries the cleanup could not delete.
    fs::permissions(apps, fs::perms::owner_write, fs::perm_options::add);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error(), "The launcher cannot update itself because its folder is not writable: " + apps.string());
    expect_untouched();
}

TEST_F(UpdaterTest, LeftoversOfAnUpdateCutShortDoNotBlockTheNext) {
    // This is the state after an update that was killed late: a backup beside a complete launcher,
    // along with a half-filled work folder. The next install must get past both names and leave
    // neither behind.
    write_text(apps / "veltaris-launcher.previous" / "stale.txt", "from an update cut short");
    write_text(apps / ".veltaris-launcher.update" / "staging" / "half.txt", "half unpacked");
    publish(new_launcher().bytes());
    Updater updater(settings());
    auto done = install(updater);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_text(unit / "veltaris-launcher"), "new launcher");
    EXPECT_FALSE(fs::exists(apps / "veltaris-launcher.previous"));
    EXPECT_FALSE(fs::exists(apps / ".veltaris-launcher.update"));
}

// The recovery rules at start, for the launcher's own install unit.
TEST_F(UpdaterTest, RecoveryPutsTheInstallUnitBackInOrder) {
    const fs::path backup = apps / "veltaris-launcher.previous";
    const fs::path work = apps / ".veltaris-launcher.update";
    auto old_tree = [&](const fs::path& folder, const std::string& text) {
        write_text(folder / "veltaris-launcher", text, 0755);
        write_text(folder / kPortableMarker, "");
    };
    {
        SCOPED_TRACE("killed between the two renames: the backup comes back");
        // Recreates the moment when the old launcher has been moved aside and the new one is not
        // yet in place. The marker moves along with the tree, so the backup can still be
        // recognised as a portable install.
        fs::rename(unit, backup);
        write_text(work / "staging" / "veltaris-launcher", "half", 0755);
        recover_interrupted_update(unit);
        EXPECT_EQ(snapshot(apps), before);
    }
    {
        SCOPED_TRACE("killed after the exchange: the new unit stays, the old tree goes");
        // Here the unit exists, so the backup is no longer needed and has to go together with the
        // work folder. The previous block left the unit equal to `before`, so the same snapshot
        // still serves.
        old_tree(backup, "old launcher");
        write_text(work / "update.tar.gz", "archive");
        recover_interrupted_update(unit);
        EXPECT_EQ(snapshot(apps), before);
    }
    {
        SCOPED_TRACE("not a portable install: nothing beside it is touched");
        fs::remove(unit / kPortableMarker);
        write_text(backup / "veltaris-launcher", "someone else's", 0755);
        // Taken with the foreign backup in place, so recovery must leave that folder as it is.
        // Without the marker, a neighbour with the backup's name may belong to someone else.
        before = snapshot(apps);
        recover_interrupted_update(unit);
        EXPECT_EQ(snapshot(apps), before);
    }
}

// The release step and the updater agree on the archive, the signature and the feed reply.
TEST_F(UpdaterTest, AReleaseMadeByTheReleaseScriptInstalls) {
    // The checkout holding this test binary's build folder.
    fs::path script;
    // Climbs from the binary's folder and stops at the file system root, which is not searched.
    // Asking for both scripts/release and src/updater keeps an unrelated folder with a script of
    // that name from matching.
    for (auto dir = fs::read_symlink("/proc/self/exe").parent_path(); dir != dir.root_path(); dir = dir.parent_path())
        if (fs::exists(dir / "scripts" / "release") && fs::exists(dir / "src" / "updater")) {
            script = dir / "scripts" / "release";
            break;
        }
    ASSERT_FALSE(script.empty()) << "scripts/release not found above the test binary";
    const fs::path folder = tmp.path() / "portable";
    // The folder is given to the script without the portable marker, so finding the marker after
    // the install shows that the script put it in the archive.
    write_text(folder / "veltaris-launcher", "released launcher", 0755);
    write_text(folder / "share" / "page.txt", "released page");
    const fs::path out = tmp.path() / "dist";
    // The architecture is passed on so that the signed comment matches what this machine's updater
    // expects. The quotation marks in the notes test that the script escapes them when it writes
    // the feed's JSON.
    ASSERT_EQ(run_program({"bash", script.string(), "--folder", folder.string(), "--secret-key", keys.secret_file.string(),
                           "--public-key", keys.public_file.string(), "--url-base", server.url("/dl"), "--version",
                           "1.2.0", "--notes", "Faster \"start\"", "--out", out.string(), "--arch", arch_name()}),
              0);

    const std::string name = "veltaris-launcher-1.2.0-linux-" + arch_name() + ".tar.gz";
    auto feed = Json::parse(read_text(out / (name + ".json")));
    EXPECT_EQ(feed["version"], "1.2.0");
    EXPECT_EQ(feed["url"], server.url("/dl/" + name));
    EXPECT_EQ(feed["notes"], "Faster \"start\"");
    EXPECT_EQ(feed["signature"], base64(read_text(out / (name + ".minisig"))));
    EXPECT_TRUE(feed["pub_date"].is_string());
    // The archive is served under the script's --url-base, and the feed goes out as the script
    // wrote it, so a disagreement about names, signature or comment between the two sides fails
    // the install.
    server.serve_bytes("/dl/" + name, read_text(out / name));
    server.set_update_feed(200, feed.dump());

    Updater updater(settings());
    auto done = install(updater);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(read_text(unit / "veltaris-launcher"), "released launcher");
    EXPECT_EQ(read_text(unit / "share" / "page.txt"), "released page");
    EXPECT_FALSE(fs::exists(unit / "old-only.txt"));
    EXPECT_TRUE(fs::exists(unit / kPortableMarker));  // added by the release step: the update can update again
}

TEST(UpdaterRestart, TheRunningExecutableWithItsArguments) {
    auto exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(current_install_unit(), exe.parent_path());

    // Outside the install unit the running executable itself is started again.
    Updater outside(Settings{"http://127.0.0.1:1/x", "", "1.1.0", "/nonexistent-unit"});
    // The arguments are compared without the first element: the command starts with the resolved
    // path of the executable, while the test binary may have been called by a relative one.
    auto argv = outside.restart_command();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), exe.string());
    const auto our_argv = ::testing::internal::GetArgvs();
    ASSERT_FALSE(our_argv.empty());
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
              std::vector<std::string>(our_argv.begin() + 1, our_argv.end()));

    // Inside it, the same place inside the (new) unit.
    Updater inside(Settings{"http://127.0.0.1:1/x", "", "1.1.0", exe.parent_path()});
    // The binary lies directly in the unit here, so its place inside the unit is just its file
    // name.
    EXPECT_EQ(inside.restart_command().front(), (exe.parent_path() / exe.filename()).string());
}

}  // namespace
}  // namespace veltaris::updater
