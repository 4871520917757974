// Verified download against the loopback update server: progress events, the part file,
// size and digest checks, faults of the server, and the final swap.
#include "platform/sha256.h"
#include "content/download.h"

#include "platform/files.h"
#include "support/files.h"
#include "support/temp_home.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using veltaris::testing::read_text;
using veltaris::testing::write_text;
using testing::Fault;
using testing::UpdateServer;

using veltaris::platform::sha256_hex;

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }

    std::expected<void, std::string> download(const std::string& path, const fs::path& dest, std::uint64_t size,
                                              std::optional<std::string> digest, std::string phase = "download",
                                              http::Limits limits = download_limits()) {
        const DownloadRequest request{server.url(path), dest, size, std::move(digest), std::move(phase),
                                      SimulatorId::next, limits};
        return block_on(home.runtime(), download_verified(client, home.app(), request));
    }

    std::vector<Json> progress() {
        std::vector<Json> out;
        for (auto& [name, payload] : home.events()) {
            EXPECT_EQ(name, "install-progress");
            out.push_back(payload);
        }
        return out;
    }

    // An event's four base members, without the transfer's timing.
    static Json untimed(Json e) {
        EXPECT_TRUE(e.contains("elapsed_ms") && e.contains("idle_ms")) << e.dump();
        e.erase("elapsed_ms");
        e.erase("idle_ms");
        return e;
    }

    UpdateServer server;
    TempHome home;
    http::Client client;
    fs::path dir = home.root() / "payload";
};

TEST_F(DownloadTest, ProgressPayloadHasItsMembersInOrder) {
    Json j = progress_json(Progress{SimulatorId::classic, "content", 5, 9});
    EXPECT_EQ(j.dump(), R"({"simulator":"classic","phase":"content","downloaded":5,"total":9})");
    j = progress_json(Progress{SimulatorId::next, "download", 5, 9, 1200, 300});
    EXPECT_EQ(j.dump(),
              R"({"simulator":"next","phase":"download","downloaded":5,"total":9,"elapsed_ms":1200,"idle_ms":300})");
}

TEST_F(DownloadTest, TenMillionBytesReportEveryTwoMillionAndOnceAtTheEnd) {
    const std::string body = testing::generated_bytes(10'000'000, 1);
    server.serve_bytes("/pkg.zip", body);

    auto r = download("/pkg.zip", dir / "download.zip", body.size(), sha256_hex(body));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(dir / "download.zip"), body);
    EXPECT_FALSE(fs::exists(dir / "download.part"));

    auto events = progress();
    ASSERT_GE(events.size(), 2u);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_EQ(e["simulator"], "next");
        EXPECT_EQ(e["phase"], "download");
        EXPECT_EQ(e["total"], 10'000'000u);
        std::uint64_t now = e["downloaded"];
        // An event goes out as soon as more than 2,000,000 bytes have arrived since the
        // previous one: the step is above 2,000,000 and at most one chunk beyond it.
        EXPECT_GT(now - last, 2'000'000u);
        EXPECT_LE(now - last, 2'000'000u + 512u * 1024u);
        last = now;
    }
    // Steps above 2,000,000 and at most one 512 KiB chunk beyond: exactly four before the end.
    EXPECT_EQ(events.size(), 5u);
    EXPECT_EQ(untimed(events.back()), progress_json(Progress{SimulatorId::next, "download", 10'000'000, 10'000'000}));
}

TEST_F(DownloadTest, SmallBodySendsOnlyTheFinalEvent) {
    const std::string body = testing::generated_bytes(1'500'000, 2);
    server.serve_bytes("/c.pak", body);
    ASSERT_TRUE(download("/c.pak", dir / "Game-Mac_P.pak", body.size(), sha256_hex(body), "content"));
    auto events = progress();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(untimed(events[0]), progress_json(Progress{SimulatorId::next, "content", 1'500'000, 1'500'000}));
}

TEST_F(DownloadTest, WithoutStatedLengthTheExpectedSizeIsTheTotal) {
    const std::string body = testing::generated_bytes(4'500'000, 3);
    server.serve_bytes("/pkg.zip", body);
    server.set_fault("/pkg.zip", Fault{.chunked = true});
    ASSERT_TRUE(download("/pkg.zip", dir / "download.zip", body.size(), std::nullopt));
    auto events = progress();
    ASSERT_FALSE(events.empty());
    for (const auto& e : events) EXPECT_EQ(e["total"], 4'500'000u);
    EXPECT_EQ(events.back()["downloaded"], 4'500'000u);
}

TEST_F(DownloadTest, NoSizeAndNoDigestAcceptsAnyBody) {
    server.serve_bytes("/any", "whatever arrives");
    server.set_fault("/any", Fault{.chunked = true});
    ASSERT_TRUE(download("/any", dir / "file", 0, std::nullopt));
    EXPECT_EQ(read_text(dir / "file"), "whatever arrives");
    EXPECT_EQ(untimed(progress().back()), progress_json(Progress{SimulatorId::next, "download", 16, 0}));
}

TEST_F(DownloadTest, UpperCaseDigestMatchesAndReplacingLeavesNoBackup) {
    const std::string body = testing::generated_bytes(300'000, 4);
    server.serve_bytes("/pkg.zip", body);
    write_text(dir / "download.zip", "an earlier package");
    auto r = download("/pkg.zip", dir / "download.zip", body.size(), upper(sha256_hex(body)));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(dir / "download.zip"), body);
    EXPECT_FALSE(fs::exists(dir / "download.zip.previous"));
    EXPECT_FALSE(fs::exists(dir / "download.part"));
}

// A body that stops mid-way keeps what arrived in the part file and leaves the
// destination as it was; the part file takes the destination's name with "part".
TEST_F(DownloadTest, InterruptedBodyKeepsPartFileAndDestination) {
    struct Case {
        const char* what;
        const char* destination;
        const char* part;
        Fault fault;
        std::uint64_t kept;
    };
    const std::string body = testing::generated_bytes(5'000'000, 5);
    const Case cases[] = {
        {"closed after 3,000,000 bytes", "download.zip", "download.part", Fault{.cut_after = 3'000'000}, 3'000'000},
        {"chunked, closed after 1,234,567 bytes", "Game-Mac_P.pak", "Game-Mac_P.part",
         Fault{.chunked = true, .cut_after = 1'234'567}, 1'234'567},
        {"stated length longer than the body", "download.zip", "download.part",
         Fault{.stated_length = 6'000'000}, 5'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.serve_bytes("/file", body);
        server.set_fault("/file", c.fault);
        write_text(dir / c.destination, "earlier content");

        auto r = download("/file", dir / c.destination, 0, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("download interrupted: ")) << r.error();
        EXPECT_EQ(read_text(dir / c.destination), "earlier content");
        EXPECT_EQ(read_text(dir / c.part), body.substr(0, c.kept));
        fs::remove_all(dir);
    }
}

// An interrupted download of a file with known size and digest leaves its part file and a
// record beside it; the next download of the same file asks only for the rest, unless the
// record, the part file or the server's answer says the kept bytes cannot be used.
TEST_F(DownloadTest, ResumeTakesUpTheRestOrStartsOver) {
    struct Case {
        const char* what;
        std::function<void()> before;  // between the cut attempt and the next one
        std::optional<std::string> range;  // the Range header of the next attempt's first request
        std::size_t requests;
        bool served_half;  // the next attempt brought only the missing half
    };
    const std::string body = testing::generated_bytes(10'000'000, 11);
    const std::string other = testing::generated_bytes(10'000'000, 12);
    std::string digest = sha256_hex(body);
    std::string served;
    const Case cases[] = {
        {"the rest with 206", [] {}, "bytes=5000000-", 1, true},
        {"a server without ranges sends it all again",
         [&] { server.set_fault("/pkg.zip", Fault{.ignore_range = true}); }, "bytes=5000000-", 1, false},
        {"206 naming another range", [&] { server.set_fault("/pkg.zip", Fault{.wrong_range = true}); },
         "bytes=5000000-", 2, false},
        // Neither the rest nor (as a 200 says) the whole file: the kept bytes are not emptied
        // for it; the download starts over and takes what the server then sends.
        {"another status to the range", [&] { server.set_fault("/pkg.zip", Fault{.status = 203}); },
         "bytes=5000000-", 2, false},
        {"a changed release", [&] { served = other; digest = sha256_hex(other); }, std::nullopt, 1, false},
        {"no record beside the part file", [&] { fs::remove(dir / "download.resume"); }, std::nullopt, 1, false},
        {"a part file longer than its file",
         [&] { write_text(dir / "download.part", body + "x"); }, std::nullopt, 1, false},
        {"kept bytes that were damaged",
         [&] {
             std::fstream f(dir / "download.part", std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(1234);
             f.put('\xff');
         },
         "bytes=5000000-", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        served = body;
        digest = sha256_hex(body);
        server.serve_bytes("/pkg.zip", body);
        server.set_fault("/pkg.zip", Fault{.cut_after = 5'000'000});
        auto cut = download("/pkg.zip", dir / "download.zip", body.size(), digest);
        ASSERT_FALSE(cut);
        ASSERT_EQ(fs::file_size(dir / "download.part"), 5'000'000u);
        ASSERT_TRUE(fs::exists(dir / "download.resume"));

        server.clear_fault("/pkg.zip");
        c.before();
        server.serve_bytes("/pkg.zip", served);
        server.clear_requests();
        const std::size_t earlier_events = home.events().size();
        auto r = download("/pkg.zip", dir / "download.zip", served.size(), digest);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text(dir / "download.zip"), served);
        EXPECT_FALSE(fs::exists(dir / "download.part"));
        EXPECT_FALSE(fs::exists(dir / "download.resume"));

        auto requests = server.requests();
        ASSERT_EQ(requests.size(), c.requests);
        auto range = requests[0].headers.find("Range");
        EXPECT_EQ(range == requests[0].headers.end() ? std::nullopt : std::optional(range->second), c.range);
        if (c.requests == 2) EXPECT_FALSE(requests[1].headers.contains("Range"));
        if (c.served_half) {
            EXPECT_EQ(server.bytes_sent("/pkg.zip"), 5'000'000u);
            // The bar takes up where it stopped and ends full.
            auto events = progress();
            events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(earlier_events));
            ASSERT_GE(events.size(), 2u);
            EXPECT_EQ(events.front()["downloaded"], 5'000'000u);
            EXPECT_EQ(events.back()["downloaded"], 10'000'000u);
            EXPECT_EQ(events.back()["total"], 10'000'000u);
        } else {
            EXPECT_GE(server.bytes_sent("/pkg.zip"), served.size());
        }
        fs::remove_all(dir);
    }
}

// Without a size and a digest the end could not prove the file whole: nothing is kept.
TEST_F(DownloadTest, ADownloadThatCannotBeVerifiedIsNotResumed) {
    const std::string body = testing::generated_bytes(4'000'000, 13);
    server.serve_bytes("/pkg.zip", body);
    server.set_fault("/pkg.zip", Fault{.cut_after = 2'000'000});
    ASSERT_FALSE(download("/pkg.zip", dir / "download.zip", body.size(), std::nullopt));
    EXPECT_FALSE(fs::exists(dir / "download.resume"));
    server.clear_fault("/pkg.zip");
    server.clear_requests();
    ASSERT_TRUE(download("/pkg.zip", dir / "download.zip", body.size(), std::nullopt));
    EXPECT_FALSE(server.requests().at(0).headers.contains("Range"));
    EXPECT_EQ(read_text(dir / "download.zip"), body);
}

// The bytes are written on a thread of their own: a write that fails there still ends the
// transfer with the write's own sentence, and nothing half-written takes the destination's
// place (without a size or digest to catch it, only the write's failure can).
TEST_F(DownloadTest, ADiskThatFillsEndsTheTransferWithTheWritesSentence) {
    testing::SmallDisk disk(home.root() / "Small Disk", 4u << 20);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    server.serve_bytes("/file", testing::generated_bytes(20'000'000, 7));
    write_text(disk.path() / "download.zip", "earlier content");

    auto r = download("/file", disk.path() / "download.zip", 0, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
    EXPECT_EQ(read_text(disk.path() / "download.zip"), "earlier content");
}

TEST_F(DownloadTest, StalledServerEndsAsInterrupted) {
    server.serve_bytes("/pkg.zip", testing::generated_bytes(1'000'000, 6));
    server.set_fault("/pkg.zip", Fault{.stall_after = 100'000});
    http::Limits quick = download_limits();
    // The transfer speed is averaged over a few seconds; a high floor notices the stall
    // within a second or two.
    quick.low_speed_bytes = 1'000'000;
    quick.low_speed_seconds = 1;
    auto r = download("/pkg.zip", dir / "download.zip", 1'000'000, std::nullopt, "download", quick);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("download interrupted: ")) << r.error();
    EXPECT_FALSE(fs::exists(dir / "download.zip"));
    server.release_stalls();
}

// A server that goes silent, before its reply or in the middle of the body: the events
// keep coming about once a second, with the bytes standing still and the time since the
// last byte growing, so the page can say it is waiting; once the bytes flow again the last
// event has them all and a fresh idle time.
TEST_F(DownloadTest, SilentServerIsReportedEverySecondWithItsIdleTime) {
    struct Case {
        const char* what;
        std::uint64_t stall_after;
    };
    const std::string body = testing::generated_bytes(1'000'000, 9);
    // The server stays silent for at least this long, and until the test has seen the
    // reports it waits for: a loaded machine may send them late, never too few.
    const auto least_stall = std::chrono::milliseconds(2'600);
    const auto deadline = std::chrono::seconds(60);
    const Case cases[] = {{"before the first byte", 0}, {"after 300,000 bytes", 300'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.serve_bytes("/pkg.zip", body);
        server.set_fault("/pkg.zip", Fault{.stall_after = c.stall_after, .stall_timeout = 2 * deadline});
        auto before = home.events().size();

        auto running = std::async(std::launch::async, [&] {
            return download("/pkg.zip", dir / "download.zip", body.size(), sha256_hex(body));
        });
        const bool stalled = server.wait_until_stalled(deadline);
        const auto stall_began = std::chrono::steady_clock::now();
        // Two idle reports at the stall's offset, the later one at least 1.5 s idle.
        auto seen_enough = [&] {
            auto all = home.events();
            int idle_reports = 0;
            bool idle_long = false;
            for (std::size_t i = before; i < all.size(); ++i) {
                const Json& e = all[i].second;
                if (!e.contains("idle_ms") || e["downloaded"] != c.stall_after) continue;
                const auto idle = e["idle_ms"].get<std::uint64_t>();
                if (idle >= 900) ++idle_reports;
                if (idle >= 1'500) idle_long = true;
            }
            return idle_reports >= 2 && idle_long;
        };
        const auto give_up = std::chrono::steady_clock::now() + deadline;
        while (stalled && std::chrono::steady_clock::now() < give_up &&
               (!seen_enough() || std::chrono::steady_clock::now() - stall_began < least_stall))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        server.release_stalls();
        auto r = running.get();
        ASSERT_TRUE(stalled) << "the download never reached the server's stall";
        ASSERT_TRUE(r) << r.error();
        auto all = progress();
        std::vector<Json> events(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        ASSERT_FALSE(events.empty());

        std::uint64_t elapsed = 0;
        std::vector<Json> waiting;  // events sent while the server was silent
        for (const auto& e : events) {
            ASSERT_TRUE(e.contains("elapsed_ms") && e.contains("idle_ms")) << e.dump();
            EXPECT_EQ(e["total"], body.size());
            std::uint64_t at = e["elapsed_ms"];
            EXPECT_GE(at, elapsed) << "the transfer's clock never goes back";
            elapsed = at;
            EXPECT_LE(e["idle_ms"].get<std::uint64_t>(), at);
            if (e["downloaded"] == c.stall_after && e["idle_ms"].get<std::uint64_t>() >= 900) waiting.push_back(e);
        }
        // About one a second during the silence, each later and idler than the one before.
        ASSERT_GE(waiting.size(), 2u);
        for (std::size_t i = 1; i < waiting.size(); ++i) {
            EXPECT_GT(waiting[i]["idle_ms"], waiting[i - 1]["idle_ms"]);
            EXPECT_LE(waiting[i]["elapsed_ms"].get<std::uint64_t>() - waiting[i - 1]["elapsed_ms"].get<std::uint64_t>(),
                      1'600u);
        }
        EXPECT_GE(waiting.back()["idle_ms"], 1'500u);
        const Json& last = events.back();
        EXPECT_EQ(last["downloaded"], body.size());
        EXPECT_LT(last["idle_ms"], 500u);
        EXPECT_GE(last["elapsed_ms"], 2'500u);
        server.clear_fault("/pkg.zip");
        fs::remove_all(dir);
    }
}

TEST_F(DownloadTest, BodyLargerThanExpectedIsCutOff) {
    server.serve_bytes("/pkg.zip", testing::generated_bytes(3'000'000, 7));
    server.set_fault("/pkg.zip", Fault{.chunked = true});
    auto r = download("/pkg.zip", dir / "download.zip", 1'000'000, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("download interrupted: ")) << r.error();
    EXPECT_LE(fs::file_size(dir / "download.part"), 1'000'000u);
    EXPECT_FALSE(fs::exists(dir / "download.zip"));
}

// Checks that fail after the whole body arrived delete the part file and leave the
// destination alone.
TEST_F(DownloadTest, SizeAndDigestMismatchesDeleteThePartFile) {
    struct Case {
        const char* what;
        std::uint64_t expected_size;
        std::optional<std::string> digest;
        const char* sentence;
        bool final_event;
    };
    const std::string body = testing::generated_bytes(1'900'000, 8);
    const Case cases[] = {
        {"one byte short", body.size() + 1, std::nullopt,
         "The download size did not match its release manifest. Try again.", false},
        {"one byte long", body.size() - 1, std::nullopt, nullptr, false},
        {"wrong digest", body.size(), sha256_hex("something else"),
         "A downloaded file failed the integrity check. Try again.", true},
        {"digest one character short", body.size(), sha256_hex(body).substr(1),
         "A downloaded file failed the integrity check. Try again.", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.serve_bytes("/pkg.zip", body);
        write_text(dir / "download.zip", "earlier content");
        auto before = home.events().size();

        auto r = download("/pkg.zip", dir / "download.zip", c.expected_size, c.digest);
        ASSERT_FALSE(r);
        if (c.sentence) {
            EXPECT_EQ(r.error(), c.sentence);
            EXPECT_FALSE(fs::exists(dir / "download.part"));
        } else {
            // A body longer than promised is refused while it arrives.
            EXPECT_TRUE(r.error().starts_with("download interrupted: ")) << r.error();
        }
        EXPECT_EQ(read_text(dir / "download.zip"), "earlier content");
        auto events = home.events();
        bool has_final = events.size() > before && events.back().second["downloaded"] == body.size();
        EXPECT_EQ(has_final, c.final_event);
        fs::remove_all(dir);
    }
}

TEST_F(DownloadTest, RequestFailuresAreDownloadFailed) {
    struct Case {
        const char* what;
        std::string url;
        std::string expected;  // whole sentence, or its start when it ends with ": "
    };
    server.serve_bytes("/gone", "missing");
    server.set_fault("/gone", Fault{.status = 404});
    server.serve_bytes("/broken", "broken");
    server.set_fault("/broken", Fault{.status = 503});
    UpdateServer closed;
    ASSERT_TRUE(closed.start());
    std::string closed_url = closed.url("/pkg.zip");
    closed.stop();

    const Case cases[] = {
        {"404", server.url("/gone"), "download failed: HTTP status 404 Not Found"},
        {"503", server.url("/broken"), "download failed: HTTP status 503 Service Unavailable"},
        {"nobody listening", closed_url, "download failed: "},
        {"unparsable address", "http://[not an address", "download failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const DownloadRequest request{c.url, dir / "download.zip", 0, std::nullopt, "download", SimulatorId::next};
        auto r = block_on(home.runtime(), download_verified(client, home.app(), request));
        ASSERT_FALSE(r);
        if (c.expected.ends_with(": "))
            EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
        else
            EXPECT_EQ(r.error(), c.expected);
        EXPECT_FALSE(fs::exists(dir / "download.part"));
        EXPECT_FALSE(fs::exists(dir / "download.zip"));
    }
    EXPECT_TRUE(home.events().empty());
}

// ---- packages fetched in ranges on several connections ----

class RangedDownloadTest : public DownloadTest {
protected:
    static constexpr std::uint64_t kPiece = 1'000'000;

    // A package download that takes the range engine from the first byte, in pieces of
    // kPiece bytes.
    std::expected<void, std::string> ranged(const std::string& body, http::Limits limits = download_limits()) {
        server.serve_bytes("/pkg.zip", body);
        DownloadRequest request{server.url("/pkg.zip"), dir / "download.zip", body.size(), sha256_hex(body),
                                "download", SimulatorId::next, limits};
        request.ranges_from = 1;
        request.piece_bytes = kPiece;
        return block_on(home.runtime(), download_verified(client, home.app(), request));
    }

    // The ranges asked for, as "first-last".
    std::vector<std::string> asked() {
        std::vector<std::string> out;
        for (const auto& r : server.ranges_served()) out.push_back(std::to_string(r.first) + "-" + std::to_string(r.last));
        return out;
    }

    const std::string body = testing::generated_bytes(6'500'000, 21);
};

TEST_F(RangedDownloadTest, PiecesComeOnSeveralConnectionsAndMakeUpTheRelease) {
    auto r = ranged(body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(dir / "download.zip"), body);
    EXPECT_FALSE(fs::exists(dir / "download.part"));
    EXPECT_FALSE(fs::exists(dir / "download.resume"));
    // Every piece once, each exactly, and no request for the whole file.
    auto served = server.ranges_served();
    std::sort(served.begin(), served.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_EQ(served.size(), 7u);
    for (std::size_t i = 0; i < served.size(); ++i) {
        EXPECT_EQ(served[i].first, i * kPiece);
        EXPECT_EQ(served[i].last, std::min<std::uint64_t>((i + 1) * kPiece, body.size()) - 1);
    }
    EXPECT_EQ(server.count_whole("/pkg.zip"), 0u);
    EXPECT_EQ(server.bytes_sent("/pkg.zip"), body.size());

    // Progress counts the bytes taken in order: it never goes back, and ends full.
    auto events = progress();
    ASSERT_GE(events.size(), 2u);
    std::uint64_t last = 0;
    for (const Json& e : events) {
        EXPECT_EQ(e["phase"], "download");
        EXPECT_EQ(e["total"], body.size());
        EXPECT_GE(e["downloaded"].get<std::uint64_t>(), last);
        last = e["downloaded"];
    }
    EXPECT_EQ(untimed(events.back()), progress_json(Progress{SimulatorId::next, "download", body.size(), body.size()}));
}

// A server that does not answer the ranges as asked: the download ends with the exact
// release (through one plain stream, or the range asked again) or with the download's own
// sentence, never with a file that is not the release.
TEST_F(RangedDownloadTest, AServerThatLiesAboutRangesEndsWithTheReleaseOrTheSentence) {
    http::Limits quick = download_limits();
    quick.low_speed_bytes = 1'000'000;
    quick.low_speed_seconds = 1;
    struct Case {
        const char* what;
        Fault fault;
        std::string expected;  // "" for the release; else the sentence, or its start ending in ": "
        std::size_t whole;     // requests for the whole file
    };
    const Case cases[] = {
        {"a shifted Content-Range", Fault{.shift_range = 1000, .ranges_only = true}, "", 1},
        {"a multipart reply", Fault{.multipart = true, .ranges_only = true}, "", 1},
        {"the whole file for a range", Fault{.ignore_range = true}, "", 1},
        {"206 for the whole file", Fault{.wrong_range = true, .ranges_only = true}, "", 1},
        {"every range cut after 300,000 bytes", Fault{.cut_after = 300'000, .ranges_only = true}, "", 0},
        {"a flipped byte", Fault{.flip_at = 3'210'000}, "A downloaded file failed the integrity check. Try again.", 0},
        {"a range that stalls once", Fault{.stall_after = 100'000, .ranges_only = true, .replies = 1}, "", 0},
        {"every range cut before its first byte", Fault{.cut_after = 0, .ranges_only = true}, "download interrupted: ", 0},
        {"every range stalls", Fault{.stall_after = 100'000, .ranges_only = true}, "download interrupted: ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(dir / "download.zip", "earlier content");
        server.clear_requests();
        server.set_fault("/pkg.zip", c.fault);
        auto r = ranged(body, quick);
        server.release_stalls();
        if (c.expected.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_text(dir / "download.zip"), body);
            EXPECT_FALSE(fs::exists(dir / "download.part"));
        } else {
            ASSERT_FALSE(r);
            if (c.expected.ends_with(": ")) EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
            else EXPECT_EQ(r.error(), c.expected);
            EXPECT_EQ(read_text(dir / "download.zip"), "earlier content");
        }
        EXPECT_EQ(server.count_whole("/pkg.zip"), c.whole);
        EXPECT_FALSE(fs::exists(dir / "download.resume") && r);
        server.clear_fault("/pkg.zip");
        fs::remove_all(dir);
    }
}

// A stall is caught once: the range is asked again after one low-speed period, and when it
// stalls again the download ends, rather than asking each range three times over.
TEST_F(RangedDownloadTest, AStalledRangeIsAskedOnceMore) {
    http::Limits quick = download_limits();
    quick.low_speed_bytes = 1'000'000;
    quick.low_speed_seconds = 1;
    {
        SCOPED_TRACE("stalls once");
        server.set_fault("/pkg.zip", Fault{.stall_after = 100'000, .ranges_only = true, .replies = 1});
        auto r = ranged(body, quick);
        server.release_stalls();
        ASSERT_TRUE(r) << r.error();
        // The first range twice: the second time from where the stalled reply stopped; every
        // other range once.
        auto a = asked();
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a[0], "0-999999");
        EXPECT_EQ(std::count(a.begin(), a.end(), "100000-999999"), 1);
        EXPECT_EQ(a.size(), 8u);
    }
    fs::remove_all(dir);
    server.clear_requests();
    {
        SCOPED_TRACE("stalls every time");
        server.set_fault("/pkg.zip", Fault{.stall_after = 100'000, .ranges_only = true});
        auto r = ranged(body, quick);
        server.release_stalls();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("download interrupted: ")) << r.error();
        // Each range asked at most twice, the second time from where it stalled, and the
        // download ended at the first range that stalled twice.
        auto served = server.ranges_served();
        std::size_t again = 0;
        for (const auto& range : served) {
            const std::uint64_t start = range.first - range.first % kPiece;
            const bool first_time = range.first == start;
            EXPECT_TRUE(first_time || range.first == start + 100'000) << range.first;
            again += first_time ? 0 : 1;
            EXPECT_EQ(std::count_if(served.begin(), served.end(), [&](const auto& o) { return o.first == range.first; }), 1);
        }
        EXPECT_GE(again, 1u);
        EXPECT_LE(served.size(), 16u);
        // What arrived stays for the next attempt, with its record.
        EXPECT_EQ(read_text(dir / "download.part").substr(0, 200'000), body.substr(0, 200'000));
        EXPECT_TRUE(fs::exists(dir / "download.resume"));
    }
}

// A download cut off in the middle leaves the part file and the record of the ranges it
// holds; the next attempt asks only for the ranges missing and ends with the release.
TEST_F(RangedDownloadTest, ACutDownloadIsTakenUpFromTheRangesOnDisk) {
    server.set_fault("/pkg.zip", Fault{.cut_total_after = 3'300'000});
    auto cut = ranged(body);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("download interrupted: ")) << cut.error();
    ASSERT_TRUE(fs::exists(dir / "download.resume"));
    const std::uint64_t first_sent = server.bytes_sent("/pkg.zip");
    ASSERT_EQ(first_sent, 3'300'000u);

    server.clear_fault("/pkg.zip");
    server.clear_requests();
    auto r = ranged(body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(dir / "download.zip"), body);
    EXPECT_FALSE(fs::exists(dir / "download.resume"));
    // Only what was missing went over the line a second time.
    EXPECT_EQ(server.bytes_sent("/pkg.zip"), body.size() - first_sent);
}

// The pilot's cancel stops every connection; what arrived stays with its record, and the
// next attempt asks only for the rest.
TEST_F(RangedDownloadTest, ACancelKeepsTheRangesForTheNextAttempt) {
    server.set_fault("/pkg.zip", Fault{.stall_after = 500'000, .ranges_only = true});
    std::atomic<bool> cancel{false};
    auto record = home.app().event_sink;
    home.app().event_sink = [&](const std::string& name, const Json& payload) {
        record(name, payload);
        if (payload["downloaded"].get<std::uint64_t>() >= 500'000) cancel = true;
    };
    server.serve_bytes("/pkg.zip", body);
    DownloadRequest request{server.url("/pkg.zip"), dir / "download.zip", body.size(), sha256_hex(body), "download",
                            SimulatorId::next};
    request.ranges_from = 1;
    request.piece_bytes = kPiece;
    request.cancelled = [&] { return cancel.load(); };
    auto r = block_on(home.runtime(), download_verified(client, home.app(), request));
    server.release_stalls();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInstallCancelled);
    auto saved = Json::parse(read_text(dir / "download.resume"));
    std::uint64_t kept = 0;
    for (const Json& pair : saved["done"]) kept += pair[1].get<std::uint64_t>();
    EXPECT_GE(kept, 500'000u);

    server.clear_fault("/pkg.zip");
    server.clear_requests();
    request.cancelled = {};
    r = block_on(home.runtime(), download_verified(client, home.app(), request));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_text(dir / "download.zip"), body);
    // The ranges asked for (a stalled reply released after the cancel may still be going
    // out, so the bytes sent are not counted here).
    std::uint64_t asked_bytes = 0;
    for (const auto& range : server.ranges_served()) asked_bytes += range.last - range.first + 1;
    EXPECT_EQ(asked_bytes, body.size() - kept);
}

// The record beside the part file is believed only as far as it fits: ranges beyond the
// part file, another file's record, or a record that does not read start from zero, and a
// resumed file whose digest fails starts over once.
TEST_F(RangedDownloadTest, ARecordThatDoesNotFitStartsFromZero) {
    const std::string digest = sha256_hex(body);
    auto record = [&](const std::string& url, const std::string& done) {
        return R"({"url":")" + url + R"(","size":6500000,"sha256":")" + digest + R"(","done":)" + done + "}";
    };
    struct Case {
        const char* what;
        std::string part;
        std::string record;
        std::uint64_t sent;  // bytes the download then brings
    };
    const std::string url = server.url("/pkg.zip");
    const Case cases[] = {
        {"the first million on disk", body.substr(0, 1'000'000), record(url, "[[0,1000000]]"), 5'500'000},
        {"ranges beyond the part file", body.substr(0, 1'000'000), record(url, "[[0,2000000]]"), 6'500'000},
        {"another file's record", body.substr(0, 1'000'000), record(url + "?v=2", "[[0,1000000]]"), 6'500'000},
        {"a record that does not read", body.substr(0, 1'000'000), "{\"url\":", 6'500'000},
        {"damaged kept bytes", std::string(1'000'000, 'x'), record(url, "[[0,1000000]]"), 5'500'000 + 6'500'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(dir / "download.part", c.part);
        write_text(dir / "download.resume", c.record);
        server.clear_requests();
        auto r = ranged(body);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_text(dir / "download.zip"), body);
        EXPECT_EQ(server.bytes_sent("/pkg.zip"), c.sent);
        fs::remove_all(dir);
    }
}

TEST(HashFile, DigestOfAFileOrNothing) {
    TempHome home;
    fs::path p = home.root() / "abc";
    write_text(p, "abc");
    EXPECT_EQ(hash_file(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const std::string big = testing::generated_bytes(3'000'001, 9);
    write_text(p, big);
    EXPECT_EQ(hash_file(p), sha256_hex(big));
    EXPECT_EQ(hash_file(home.root() / "missing"), std::nullopt);
}

TEST(ReplaceFile, MovesIntoPlaceAndReportsFailures) {
    TempHome home;
    fs::path src = home.root() / "new.part";
    fs::path dest = home.root() / "README";
    write_text(src, "one");
    ASSERT_TRUE(replace_file(src, dest));
    EXPECT_EQ(read_text(dest), "one");
    write_text(src, "two");
    ASSERT_TRUE(replace_file(src, dest));
    EXPECT_EQ(read_text(dest), "two");
    EXPECT_FALSE(fs::exists(src));
    EXPECT_FALSE(fs::exists(home.root() / "README.file.previous"));

    auto missing = replace_file(home.root() / "nothing.part", dest);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), platform::os_error(ENOENT));
    EXPECT_EQ(read_text(dest), "two");  // restored from its backup
    EXPECT_FALSE(fs::exists(home.root() / "README.file.previous"));
}

}  // namespace
}  // namespace veltaris
