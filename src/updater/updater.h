// The launcher's own update service (no GUI): ask the feed for a newer signed launcher,
// download it, verify its minisign signature against the build-time public key, swap it
// in for the running install unit with rollback, and restart.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veltaris::updater {

struct Offer {
    std::string version;
    std::string url;
    std::string signature;  // base64 text of a minisign signature file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};
nlohmann::ordered_json offer_json(const Offer& offer);  // {"version", "notes", "pub_date"...} for the page

struct Settings {
    std::string endpoint;        // ".../launcher/update/{{target}}/{{arch}}/{{current_version}}"
    std::string pubkey;          // base64 text of a minisign public-key file
    std::string current_version; // "1.1.0"
    std::filesystem::path install_unit;  // the .app bundle (macOS) or the portable folder
};

// "Started" {contentLength?}, "Progress" {chunkLength}, "Finished" {}.
using EventFn = std::function<void(const std::string& event, const nlohmann::ordered_json& data)>;

class Updater {
public:
    explicit Updater(Settings settings);

    // Nothing when there is no newer launcher; a sentence when the check failed.
    std::expected<std::optional<Offer>, std::string> check();
    // Downloads, verifies and installs the offer found by the last check (checking again
    // if there was none). Blocking; events arrive on the calling thread.
    std::expected<void, std::string> download_and_install(const EventFn& on_event);

    // The command line that starts the (updated) launcher again.
    std::vector<std::string> restart_command() const;

    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    std::optional<Offer> last_offer_;
};

// The install unit of the running executable: on macOS the enclosing .app bundle, elsewhere
// the executable's folder.
std::filesystem::path current_install_unit();

}  // namespace veltaris::updater
