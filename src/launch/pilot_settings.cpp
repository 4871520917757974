/*
 * Checks the settings the pilot types before storing them in the config, and gives the stored ones
 * back as JSON. Both setters validate before they call update_config(), so refused input changes
 * nothing. The limit is kept as whole bytes per second, the launch options as the text typed.
 */
#include "launch/pilot_settings.h"

#include "content/lifecycle.h"
#include "launch/launch_options.h"
#include "settings/config.h"

#include <cmath>
#include <cstdlib>

namespace veltaris {

namespace {

constexpr const char* kBadLimit = "Enter a download speed limit from 0.1 to 1000 MB/s.";
constexpr double kMebibyte = 1'048'576.0;

// A plain decimal number: digits with at most one point, nothing else.
std::optional<double> parse_rate(const std::string& text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    int points = 0, digits = 0;
    for (char c : text) {
        if (c == '.') ++points;
        else if (c >= '0' && c <= '9') ++digits;
        else return std::nullopt;
    }
    // A lone "." has no digit and is refused, while ".5" and "5." pass.
    if (points > 1 || digits == 0) return std::nullopt;
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Json pilot_settings_json(const App& app) {
    const Config config = read_config(app);
    Json j = Json::object();
    j["download_speed_limit"] = config.download_speed_limit ? Json(*config.download_speed_limit) : Json(nullptr);
    Json options = Json::object();
    for (const auto& [s, text] : config.launch_options) options[std::string(to_string(s))] = text;
    j["launch_options"] = std::move(options);
    j["keep_download"] = config.keeps_download();
    j["kept_download_bytes"] = kept_packages_size(app);
    return j;
}

std::expected<void, std::string> set_download_limit(App& app, const std::optional<std::string>& limit) {
    std::optional<std::uint64_t> bytes;
    if (limit && !limit->empty()) {
        auto rate = parse_rate(*limit);
        // Zero is refused too: only absent or empty input lifts the limit, by leaving `bytes`
        // unset.
        if (!rate || *rate < 0.1 || *rate > 1000) return std::unexpected(std::string(kBadLimit));
        // For example, "0.1" gives 104857.6, stored as 104858.
        bytes = static_cast<std::uint64_t>(std::llround(*rate * kMebibyte));
    }
    return update_config(app, [&](Config& c) { c.download_speed_limit = bytes; });
}

std::expected<void, std::string> set_launch_options(App& app, const std::string& options, SimulatorId simulator) {
    // The words are dropped after this check; pilot_arguments() splits the stored text again at
    // launch.
    if (auto words = split_launch_options(options); !words) return std::unexpected(words.error());
    return update_config(app, [&](Config& c) {
        // Blanks alone hold no words, so the entry goes; a quoted empty word ('') is stored.
        if (options.find_first_not_of(" \t") == std::string::npos) c.launch_options.erase(simulator);
        else c.launch_options[simulator] = options;
    });
}

}  // namespace veltaris
