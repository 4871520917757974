// The release manifest of one simulator, as the update server publishes it, and the
// checks and name rules that decide what the launcher will install.
#pragma once

#include "app/app.h"
#include "platform/http.h"
#include "settings/simulator.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris {

struct ContentFile {
    std::string name;
    std::string url;
    std::string sha256;
    std::uint64_t size_bytes = 0;  // "sizeBytes"; 0 turns the size check off
    bool operator==(const ContentFile&) const = default;
};

struct Manifest {
    std::optional<SimulatorId> simulator;
    std::string version;
    std::string download_url;     // "downloadUrl"
    std::uint64_t size_bytes = 0; // "sizeBytes"
    std::optional<std::string> sha256;
    std::optional<std::string> shell_version;  // "shellVersion"
    std::vector<ContentFile> content;
    std::optional<std::string> patch_notes;    // "patchNotes"
    bool operator==(const Manifest&) const = default;
};

// Strict decoding of a manifest body; the error is the decoding description.
std::expected<Manifest, std::string> parse_manifest(std::string_view body);
// Compact JSON for the page, keys in declaration order.
Json manifest_json(const Manifest& m);

// Outcome of a manifest fetch: a manifest, or no release (nullopt), or a sentence.
using ManifestResult = std::expected<std::optional<Manifest>, std::string>;
// GET <update_url>/launcher/manifest?platform=macos&simulator=<s>
awaitable<ManifestResult> get_manifest(App& app, SimulatorId simulator);
// The same with chosen limits (tests shorten them to see a stalled server give up).
awaitable<ManifestResult> get_manifest(App& app, SimulatorId simulator, http::Limits limits);

// What the update server's reply to a manifest request means: the manifest (any 2xx), no
// release (a 404 whose JSON body is an object with "error" "release_unavailable"), or the
// sentence of the failure.
ManifestResult read_manifest_reply(long status, std::string_view body, SimulatorId simulator);

// Limits of the manifest request: generous for a slow network, but a server that never
// answers, or stops sending, ends the request instead of hanging the page forever.
http::Limits manifest_request_limits();

// Checks a `next` release must pass before anything is downloaded.
std::expected<void, std::string> check_next_release(const Manifest& m);

bool valid_content_name(std::string_view name);
bool is_managed_patch_name(std::string_view name);
// Same length and equal ignoring ASCII letter case.
bool digest_matches(std::string_view computed, std::string_view expected);

}  // namespace veltaris
