// The pilot's own settings beyond accounts and installations, kept in config.json as
// members older launchers ignore: the download speed limit and, per simulator, the game's
// launch options. Read and written for the page's Settings panel.
#pragma once

#include "app/app.h"
#include "settings/simulator.h"

#include <expected>
#include <optional>
#include <string>

namespace veltaris {

// {"download_speed_limit": bytes per second or null, "launch_options": {"next": text, ...},
//  "keep_download": whether the last download is kept, "kept_download_bytes": its bytes}
Json pilot_settings_json(const App& app);

// `limit` is a rate in MB/s (1 MB = 1,048,576 bytes) as the pilot typed it, from 0.1 to
// 1000; absent or empty lifts the limit. A running download takes the change within 2 s.
std::expected<void, std::string> set_download_limit(App& app, const std::optional<std::string>& limit);

// Stores the simulator's launch options after checking that they split into words
// (launch_options.h); empty text clears them.
std::expected<void, std::string> set_launch_options(App& app, const std::string& options, SimulatorId simulator);

}  // namespace veltaris
