// veltaris-devstack: the local demo services a `dev` build points at, in one process on
// loopback: an auth service with a seeded demo pilot, an update server with a `next`
// release built from the sample game, and the launcher update feed (no update unless a
// signed launcher release is given). Two `next` releases share most of their package:
// 2.4.0 is offered at start, 2.5.0 with --second-release (or once the control API or
// SIGUSR1 publishes it), so that an installed 2.4.0 shows a small update by changed
// entries. Every range the update server serves is named in the log (standard error).
//
// With --control it also serves a small control API on loopback that end-to-end tests
// use to change what the services answer (never enabled by `make run`).
#include "app/app.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "support/auth_server.h"
#include "support/loopback.h"
#include "support/update_server.h"
#include "support/zip_builder.h"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using veltaris::AuthServer;
using veltaris::testing::Fault;
using veltaris::testing::UpdateServer;
using veltaris::Json;

namespace {

constexpr const char* kDemoEmail = "pilot@veltaris.example";
constexpr const char* kDemoPassword = "fly-veltaris-demo";
constexpr const char* kNextVersion = "2.4.0";
constexpr const char* kSecondVersion = "2.5.0";
// How long the launcher release takes to go out, and the slowest it goes.
constexpr std::uint64_t kLauncherUpdateSeconds = 2;
constexpr std::uint64_t kLauncherUpdateMinRate = 64 * 1024;

// Where the update server serves a `next` package.
std::string package_path(const std::string& version = kNextVersion) {
    return "/packages/veltaris-next-" + version + "-macos.zip";
}

// The game's assets, shared by both releases but for the one 2.5.0 changes, the one it
// adds and the one it drops.
constexpr int kAssets = 16;
constexpr std::uint64_t kAssetBytes = 192 * 1024;

struct Options {
    int auth_port = -1;    // -1: the port of the build's auth URL
    int update_port = -1;  // -1: the port of the build's update URL
    int control_port = -1; // -1: no control API; 0: any free port
    std::string auth_key;
    fs::path sample_game;
    fs::path work_dir;
    // A signed launcher release to offer through the update feed.
    std::optional<fs::path> launcher_archive;
    std::optional<fs::path> launcher_signature;
    std::string launcher_version = "1.2.0";
    // Hold the launcher release's first byte until /release-stalls (30 s at most).
    bool launcher_hold = false;
    bool confirm_signups = false;
    // Extra incompressible bytes in the `next` package, so that a download lasts long enough
    // to report progress (end-to-end tests, demos of the progress bar).
    std::uint64_t package_padding = 0;
    // The launcher update feed keeps every request waiting this long before it answers
    // (a silent feed at start; /release-stalls lets it answer at once).
    std::uint64_t feed_delay_ms = 0;
    // Offer 2.5.0 from the start instead of 2.4.0.
    bool second_release = false;
};

int port_of(const std::string& url) {
    auto colon = url.rfind(':');
    if (colon == std::string::npos) return 0;
    return std::atoi(url.c_str() + colon + 1);
}

std::string base64(const std::string& bytes) {
    // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also
    // writes a closing NUL, hence the extra byte. For 4 input bytes that is 4 * ((4 + 2) / 3) + 1
    // = 9.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // The returned length leaves out the NUL, so this trims it: the 9 bytes of the example above
    // become 8.
    out.resize(static_cast<size_t>(n));
    return out;
}

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "veltaris-devstack: %s\n"
                 "usage: veltaris-devstack [--auth-port N] [--update-port N] [--control-port N] [--auth-key K]\n"
                 "                         [--sample-game PATH] [--work-dir DIR] [--confirm-signups]\n"
                 "                         [--package-padding BYTES] [--feed-delay MS] [--second-release]\n"
                 "                         [--launcher-update ARCHIVE --launcher-signature MINISIG [--launcher-version V]\n"
                 "                          [--launcher-hold]]\n",
                 why);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    auto endpoints = veltaris::Endpoints::from_build();
    o.auth_key = endpoints.auth_key;
    o.sample_game = VELTARIS_SAMPLE_GAME_PATH;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + a).c_str());
            return argv[++i];
        };
        if (a == "--auth-port") o.auth_port = std::atoi(value().c_str());
        else if (a == "--update-port") o.update_port = std::atoi(value().c_str());
        else if (a == "--control-port") o.control_port = std::atoi(value().c_str());
        else if (a == "--auth-key") o.auth_key = value();
        else if (a == "--sample-game") o.sample_game = value();
        else if (a == "--work-dir") o.work_dir = value();
        else if (a == "--launcher-update") o.launcher_archive = fs::path(value());
        else if (a == "--launcher-signature") o.launcher_signature = fs::path(value());
        else if (a == "--launcher-version") o.launcher_version = value();
        else if (a == "--launcher-hold") o.launcher_hold = true;
        else if (a == "--confirm-signups") o.confirm_signups = true;
        else if (a == "--second-release") o.second_release = true;
        else if (a == "--package-padding") {
            std::string v = value();
            char* end = nullptr;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end || n > (std::uint64_t{1} << 30)) usage("--package-padding takes a byte count up to 1 GiB");
            o.package_padding = n;
        }
        else if (a == "--feed-delay") {
            std::string v = value();
            char* end = nullptr;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || *end || n > 3'600'000) usage("--feed-delay takes milliseconds up to an hour");
            o.feed_delay_ms = n;
        }
        else if (a == "--help" || a == "-h") usage("local demo services for the launcher");
        else usage(("unknown option " + a).c_str());
    }
    if (o.auth_port < 0) o.auth_port = port_of(endpoints.auth_url);
    if (o.update_port < 0) o.update_port = port_of(endpoints.update_url);
    if (o.launcher_archive.has_value() != o.launcher_signature.has_value())
        usage("--launcher-update and --launcher-signature go together");
    return o;
}

// The `next` release `version`: the sample game packaged as "VeltarisNext.app" with its assets.
std::string build_package(const Options& o, const std::string& version) {
    auto game = veltaris::platform::read_file(o.sample_game);
    if (!game) {
        std::fprintf(stderr, "veltaris-devstack: cannot read the sample game %s: %s\n", o.sample_game.c_str(),
                     game.error().c_str());
        std::exit(1);
    }
    veltaris::testing::ZipBuilder zip;
    zip.directory("VeltarisNext.app/")
        .directory("VeltarisNext.app/Contents/")
        .directory("VeltarisNext.app/Contents/MacOS/")
        .file("VeltarisNext.app/Contents/MacOS/VeltarisNext", *game, 0755)
        .directory("VeltarisNext.app/Contents/Resources/")
        .file("VeltarisNext.app/Contents/Resources/release.txt", "Veltaris Next " + version + "\n");
    const bool second = version == kSecondVersion;
    zip.directory("VeltarisNext.app/Contents/Resources/assets/");
    for (int i = 0; i < kAssets; ++i) {
        if (second && i == kAssets - 1) continue;  // dropped by 2.5.0
        const std::uint64_t seed = second && i == 3 ? 1003 : static_cast<std::uint64_t>(i) + 1;
        zip.store().generated_file("VeltarisNext.app/Contents/Resources/assets/map-" + std::to_string(i) + ".bin",
                                   kAssetBytes, seed);
    }
    if (second) zip.store().generated_file("VeltarisNext.app/Contents/Resources/assets/depot-race.bin", kAssetBytes, 2001);
    if (o.package_padding > 0) {
        // Pseudo-random filler (xorshift), stored uncompressed: the package grows by about
        // the padding and the download takes that many bytes.
        std::string filler(o.package_padding, '\0');
        std::uint64_t x = 0x9e3779b97f4a7c15ULL;
        for (auto& c : filler) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x >> 56);
        }
        zip.store().file("VeltarisNext.app/Contents/Resources/padding.bin", std::move(filler));
    }
    auto bytes = zip.bytes();
    if (!bytes) {
        std::fprintf(stderr, "veltaris-devstack: cannot build the sample package: %s\n", bytes.error().c_str());
        std::exit(1);
    }
    return *bytes;
}

std::string next_manifest(const UpdateServer& update, const std::string& package,
                          const std::string& version = kNextVersion) {
    Json m = Json::object();
    m["simulator"] = "next";
    m["version"] = version;
    m["downloadUrl"] = update.url(package_path(version));
    m["sizeBytes"] = package.size();
    m["sha256"] = veltaris::platform::sha256_hex(package);
    m["shellVersion"] = version;
    m["content"] = Json::array();
    // Each release has notes of its own, as a real feed would.
    m["patchNotes"] = version == std::string(kSecondVersion)
                          ? "Sharper depot textures, a steadier rate loop in the lessons, and one unused asset removed."
                          : "Foundry and Strike maps, 13 lessons, and the two-lap depot race.";
    return m.dump();
}

void serve_launcher_update(UpdateServer& update, const Options& o) {
    update.set_update_feed(204, "");
    if (!o.launcher_archive) return;
    auto sig = veltaris::platform::read_file(*o.launcher_signature);
    if (!sig) {
        std::fprintf(stderr, "veltaris-devstack: cannot read %s: %s\n", o.launcher_signature->c_str(), sig.error().c_str());
        std::exit(1);
    }
    std::string path = "/launcher/releases/" + o.launcher_archive->filename().string();
    update.serve_file(path, *o.launcher_archive, "application/gzip");
    // The release goes out in about two seconds whatever its size, so that the launcher's
    // update screen shows its percent rising, on a fast machine too.
    Fault pacing;
    std::error_code ec;
    const std::uint64_t size = fs::file_size(*o.launcher_archive, ec);
    pacing.bytes_per_second = std::max<std::uint64_t>(ec ? 0 : size / kLauncherUpdateSeconds, kLauncherUpdateMinRate);
    if (o.launcher_hold) pacing.stall_after = 0;
    update.set_fault(path, pacing);
    Json offer = Json::object();
    offer["version"] = o.launcher_version;
    offer["url"] = update.url(path);
    offer["signature"] = base64(*sig);
    offer["notes"] = "A newer launcher from the local demo services.";
    offer["pub_date"] = "2026-12-01T00:00:00Z";
    update.set_update_feed(200, offer.dump());
}

// Control API for end-to-end tests (loopback only, only with --control-port).
void add_control_routes(httplib::Server& control, AuthServer& auth, UpdateServer& update, const std::string& package,
                        const std::string& manifest, const std::string& second_manifest) {
    auto reply = [](httplib::Response& res, const Json& body) { res.set_content(body.dump(), "application/json"); };
    control.Post("/release", [&, reply](const httplib::Request& req, httplib::Response& res) {
        // {"version":"2.5.0"} offers the second release, {"version":"2.4.0"} the first again.
        Json b = Json::parse(req.body, nullptr, false);
        const bool second = b.is_object() && b.value("version", "") == kSecondVersion;
        update.set_manifest("next", second ? second_manifest : manifest);
        reply(res, Json{{"ok", true}, {"version", second ? kSecondVersion : kNextVersion}});
    });
    control.Post("/manifest", [&, reply](const httplib::Request& req, httplib::Response& res) {
        // {"simulator":"next","status":200,"body":"..."} or {"simulator":"next","unavailable":true}
        // or {"simulator":"next","reset":true}
        Json b = Json::parse(req.body, nullptr, false);
        std::string sim = b.value("simulator", "next");
        if (b.value("unavailable", false)) update.set_release_unavailable(sim);
        else if (b.value("reset", false)) update.set_manifest(sim, manifest);
        else update.set_manifest(sim, b.value("body", ""), b.value("status", 200));
        reply(res, Json{{"ok", true}});
    });
    control.Post("/package-fault", [&, reply](const httplib::Request& req, httplib::Response& res) {
        // {"status":500} | {"cut_after":N} | {"stall_after":N} | {} to clear
        Json b = Json::parse(req.body, nullptr, false);
        const std::string path = package_path(b.is_object() ? b.value("version", kNextVersion) : kNextVersion);
        b.erase("version");
        veltaris::testing::Fault f;
        if (b.contains("status")) f.status = b["status"].get<int>();
        if (b.contains("cut_after")) f.cut_after = b["cut_after"].get<std::uint64_t>();
        if (b.contains("stall_after")) f.stall_after = b["stall_after"].get<std::uint64_t>();
        if (b.empty()) update.clear_fault(path);
        else update.set_fault(path, f);
        reply(res, Json{{"ok", true}});
    });
    control.Post("/package-requests", [&, reply](const httplib::Request& req, httplib::Response& res) {
        // {} gives the Range header of each package request ("" without one) and the body
        // bytes sent since the last {"clear":true}, which forgets them.
        // {"version":"2.5.0"} asks about the second release's package.
        Json b = Json::parse(req.body, nullptr, false);
        const std::string path = package_path(b.is_object() ? b.value("version", kNextVersion) : kNextVersion);
        if (b.is_object() && b.value("clear", false)) {
            update.clear_requests();
            reply(res, Json{{"ok", true}});
            return;
        }
        Json ranges = Json::array();
        for (const auto& r : update.requests()) {
            if (r.path != path) continue;
            auto it = r.headers.find("Range");
            ranges.push_back(it == r.headers.end() ? std::string() : it->second);
        }
        Json served = Json::array();
        for (const auto& r : update.ranges_served())
            if (r.path == path) served.push_back(Json::array({r.first, r.last}));
        reply(res, Json{{"ok", true}, {"ranges", ranges}, {"served", served}, {"bytes_sent", update.bytes_sent(path)}});
    });
    control.Post("/release-stalls", [&, reply](const httplib::Request&, httplib::Response& res) {
        update.release_stalls();
        reply(res, Json{{"ok", true}});
    });
    control.Post("/feed", [&, reply](const httplib::Request& req, httplib::Response& res) {
        Json b = Json::parse(req.body, nullptr, false);
        update.set_update_feed(b.value("status", 204), b.value("body", ""));
        reply(res, Json{{"ok", true}});
    });
    control.Post("/serve", [&, reply](const httplib::Request& req, httplib::Response& res) {
        // {"path":"/x","file":"/abs/path"} serves a file (for launcher update archives).
        Json b = Json::parse(req.body, nullptr, false);
        update.serve_file(b.value("path", "/x"), fs::path(b.value("file", "")));
        reply(res, Json{{"ok", true}, {"url", update.url(b.value("path", "/x"))}});
    });
    control.Post("/signups", [&, reply](const httplib::Request& req, httplib::Response& res) {
        Json b = Json::parse(req.body, nullptr, false);
        auth.set_signup_requires_confirmation(b.value("confirm", false));
        reply(res, Json{{"ok", true}});
    });
    control.Post("/user", [&, reply](const httplib::Request& req, httplib::Response& res) {
        Json b = Json::parse(req.body, nullptr, false);
        auth.add_user(b.value("email", ""), b.value("password", ""), b.value("confirmed", true));
        reply(res, Json{{"ok", true}});
    });
    control.Post("/auth-fault", [&, reply](const httplib::Request& req, httplib::Response& res) {
        // {"route":"password|refresh|signup|recover","status":400,"body":"..."} | {"clear":true}
        Json b = Json::parse(req.body, nullptr, false);
        if (b.value("clear", false)) {
            auth.clear_faults();
        } else {
            std::string r = b.value("route", "password");
            auto route = r == "refresh" ? AuthServer::Route::refresh
                         : r == "signup" ? AuthServer::Route::signup
                         : r == "recover" ? AuthServer::Route::recover
                                          : AuthServer::Route::password;
            auth.add_fault(route, AuthServer::Fault::reply(b.value("status", 500), b.value("body", "{}")),
                           b.value("times", 1));
        }
        reply(res, Json{{"ok", true}});
    });
    (void)package;
}

volatile std::sig_atomic_t g_stop = 0;
volatile std::sig_atomic_t g_publish = 0;
void on_signal(int) { g_stop = 1; }
void on_publish(int) { g_publish = 1; }

}  // namespace

int main(int argc, char** argv) {
    Options o = parse(argc, argv);

    AuthServer auth(o.auth_key);
    auth.add_user(kDemoEmail, kDemoPassword, true);
    auth.set_signup_requires_confirmation(o.confirm_signups);
    if (auto started = auth.start(o.auth_port); !started) {
        std::fprintf(stderr, "veltaris-devstack: cannot start the auth service on port %d: %s\n", o.auth_port,
                     started.error().c_str());
        return 1;
    }

    UpdateServer update;
    if (!update.start(o.update_port)) {
        std::fprintf(stderr, "veltaris-devstack: cannot start the update server: port %d is already in use\n",
                     o.update_port);
        return 1;
    }
    update.set_range_log([](const std::string& line) {
        std::fprintf(stderr, "veltaris-devstack: %s\n", line.c_str());
        std::fflush(stderr);
    });
    std::string package = build_package(o, kNextVersion);
    std::string manifest = next_manifest(update, package);
    const std::string second_package = build_package(o, kSecondVersion);
    const std::string second_manifest = next_manifest(update, second_package, kSecondVersion);
    update.serve_bytes(package_path(), package, "application/zip");
    update.serve_bytes(package_path(kSecondVersion), second_package, "application/zip");
    update.set_manifest("next", o.second_release ? second_manifest : manifest);
    update.set_release_unavailable("classic");
    serve_launcher_update(update, o);
    update.set_feed_delay(std::chrono::milliseconds(o.feed_delay_ms));

    httplib::Server control;
    veltaris::testing::own_port(control);
    std::thread control_thread;
    int control_port = 0;
    if (o.control_port >= 0) {
        add_control_routes(control, auth, update, package, manifest, second_manifest);
        control_port = o.control_port == 0 ? control.bind_to_any_port("127.0.0.1")
                                           : (control.bind_to_port("127.0.0.1", o.control_port) ? o.control_port : -1);
        if (control_port < 0) {
            std::fprintf(stderr, "veltaris-devstack: cannot start the control API: port %d is already in use\n",
                         o.control_port);
            return 1;
        }
        control_thread = std::thread([&] { control.listen_after_bind(); });
        while (!control.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::printf("DEVSTACK auth %s\n", auth.url().c_str());
    std::printf("DEVSTACK key %s\n", o.auth_key.c_str());
    std::printf("DEVSTACK update %s\n", update.base_url().c_str());
    if (control_port > 0) std::printf("DEVSTACK control http://127.0.0.1:%d\n", control_port);
    std::printf("DEVSTACK pilot %s %s\n", kDemoEmail, kDemoPassword);
    std::printf("DEVSTACK ready\n");
    std::fflush(stdout);

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGHUP, on_signal);
    std::signal(SIGUSR1, on_publish);
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (g_publish) {
            g_publish = 0;
            update.set_manifest("next", second_manifest);
            std::fprintf(stderr, "veltaris-devstack: offering release %s\n", kSecondVersion);
            std::fflush(stderr);
        }
    }

    if (control_thread.joinable()) {
        control.stop();
        control_thread.join();
    }
    update.stop();
    auth.stop();
    return 0;
}
