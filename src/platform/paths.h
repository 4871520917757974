// Per-user folders of the application: the settings folder, the local data folder and the
// runtime folder (paths_linux.cpp, paths_macos.cpp).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace veltaris::platform {

// $HOME, or the account's home directory when HOME is unset.
std::expected<std::filesystem::path, std::string> home_dir();

// macOS: ~/Library/Application Support/<id>; elsewhere ${XDG_CONFIG_HOME:-~/.config}/<id>.
std::expected<std::filesystem::path, std::string> config_dir(const std::string& identifier);
// macOS: the same folder as config_dir; elsewhere ${XDG_DATA_HOME:-~/.local/share}/<id>.
std::expected<std::filesystem::path, std::string> data_dir(const std::string& identifier);
// Where the running launcher keeps what lives only as long as it runs (its instance
// socket). macOS: the same folder as config_dir; elsewhere $XDG_RUNTIME_DIR/<id>, or the
// settings folder when XDG_RUNTIME_DIR is unset.
std::expected<std::filesystem::path, std::string> runtime_dir(const std::string& identifier);

}  // namespace veltaris::platform
