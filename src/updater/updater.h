// The launcher's own update service (no GUI): ask the feed for a newer signed launcher,
// download it, verify its minisign signature against the build-time public key and that
// it was signed as the offered release for this platform, install it in place of the
// running install unit through the install engine (the game's download loop, extraction
// policy and folder swap), and restart.
#pragma once

#include "platform/json.h"
#include "platform/system.h"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris::updater {

// The file that marks a folder as a portable launcher install, which the updater may
// replace as a whole. A folder without it (a build tree, /usr/bin) is never replaced.
inline constexpr const char* kPortableMarker = platform::kPortableMarker;

struct Offer {
    std::string version;
    std::string url;
    std::string signature;  // base64 text of a minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};
// {"version", "notes"?, "pub_date"?} for the page; absent members are left out.
Json offer_json(const Offer& offer);

// What the feed's reply to a check means: an offer of a launcher newer than
// `current_version`, nothing (status 204, or an offer that is not newer), or the check's
// failure sentence, which never quotes the reply. `https_only`: the feed was read over
// https, so the offer must name an https address too.
std::expected<std::optional<Offer>, std::string> read_feed_reply(long status, std::string_view body,
                                                                 const std::string& current_version, bool https_only);

// How long a silent server may keep the updater waiting and how much it accepts.
struct Limits {
    long connect_timeout_ms = 15'000;
    long stall_seconds = 30;             // a transfer that moves nothing for this long fails
    long check_timeout_ms = 60'000;      // the whole feed request
    std::size_t max_feed_bytes = 64 * 1024;
    std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
    std::uint64_t max_unpacked_bytes = std::uint64_t{8} << 30;
};

struct Settings {
    std::string endpoint;        // ".../launcher/update/{{target}}/{{arch}}/{{current_version}}"
    std::string pubkey;          // base64 text of a minisign public-key file
    std::string current_version; // "1.1.0"
    std::filesystem::path install_unit;  // the .app bundle (macOS) or the portable folder
    // The launcher's executable relative to the install unit; empty: the running one's.
    std::filesystem::path executable = {};
    Limits limits = {};
};

// "Started" {contentLength?}, "Progress" {chunkLength}, "Finished" {}.
using EventFn = std::function<void(const std::string& event, const Json& data)>;

// Safe to share between threads; one download-and-install runs at a time.
class Updater {
public:
    explicit Updater(Settings settings);

    // Nothing when there is no newer launcher; a sentence when the check failed.
    std::expected<std::optional<Offer>, std::string> check();
    // Downloads, verifies and installs the offer found by the last check (checking again
    // if there was none). Blocking; events arrive on the calling thread. Nothing
    // downloaded is unpacked before its signature is verified, and on any failure the
    // install unit is left as it was.
    std::expected<void, std::string> download_and_install(const EventFn& on_event);

    // The command line that starts the (updated) launcher again: the executable inside
    // the install unit and the arguments this process was started with.
    std::vector<std::string> restart_command() const;

    const Settings& settings() const { return settings_; }

    // The feed address with its placeholders filled in for this machine.
    std::string feed_url() const;

private:
    std::expected<void, std::string> install(const Offer& offer, const EventFn& on_event);

    Settings settings_;
    std::filesystem::path executable_;          // absolute; inside the install unit when it lives there
    std::filesystem::path executable_in_unit_;  // relative to the install unit; empty when outside it
    std::vector<std::string> arguments_;
    mutable std::mutex mutex_;
    std::optional<Offer> last_offer_;
    std::atomic<bool> installing_{false};
};

// The install unit of the running executable: on macOS the enclosing .app bundle, elsewhere
// the executable's folder.
std::filesystem::path current_install_unit();

// At start, before the first command is answered: puts the install unit back in order
// after an update that was cut short (the engine's recovery rules, with the unit, its
// backup "<unit>.previous" and the work folder ".<unit>.update" beside it). Silent; only
// for a unit the updater may replace.
void recover_interrupted_update(const std::filesystem::path& unit);

// The trusted comment a launcher update must be signed with: "veltaris-launcher <version>
// <target>-<arch>" (what scripts/release signs).
std::string expected_trusted_comment(const std::string& version);

// "darwin" or "linux", and "aarch64" or "x86_64": what the feed address names.
std::string target_name();
std::string arch_name();

}  // namespace veltaris::updater
