// Per-user folders of the application: the settings folder and the local data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris::platform {

// macOS: ~/Library/Application Support/<id>; elsewhere ${XDG_CONFIG_HOME:-~/.config}/<id>.
std::expected<std::filesystem::path, std::string> config_dir(const std::string& identifier);
// macOS: the same folder as config_dir; elsewhere ${XDG_DATA_HOME:-~/.local/share}/<id>.
std::expected<std::filesystem::path, std::string> data_dir(const std::string& identifier);

}  // namespace veltaris::platform
