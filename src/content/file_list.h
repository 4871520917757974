// The record of the installed files beside the game ("game-files.json" in the payload
// root): every file of "game" and of "content" with its length and SHA-256, written when a
// package is unpacked, and "Verify files", which checks the files on disk against it.
#pragma once

#include "app/app.h"
#include "content/manifest.h"
#include "platform/archive.h"
#include "settings/config.h"
#include "settings/simulator.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltaris {

inline constexpr const char* kFileListName = "game-files.json";

// One installed file: its path below the payload root ("/"-separated, starting with
// "game/" or "content/"), its length and its SHA-256.
struct ListedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;

    bool operator==(const ListedFile&) const = default;
};

// The list is bound to the release it was written for: it describes the files on disk only
// while the settings record that same shell version and version as installed. It is
// written before the new game replaces the old one, so a list and a game folder of
// different releases can meet only while the settings still name the older release, and
// such a list is then not used.
struct FileList {
    std::string shell_version;  // of the game in "game"
    std::string version;        // of the release whose content files it names
    std::vector<ListedFile> files;

    bool operator==(const FileList&) const = default;
};

Json file_list_json(const FileList& list);
// Nothing when the text is not a list of this launcher's, or names a path outside the
// payload root.
std::optional<FileList> parse_file_list(std::string_view text);

// Replaces the payload root's list atomically (temporary file, sync, rename, folder sync).
std::expected<void, std::string> write_file_list(const std::filesystem::path& payload_root, const FileList& list);
// The payload root's list as it stands; nothing when absent or unreadable.
std::optional<FileList> read_file_list(const std::filesystem::path& payload_root);
// The list when it describes the installation the settings record; nothing otherwise.
std::optional<FileList> trusted_file_list(const std::filesystem::path& payload_root, const Installation& installation);

// The game's part of a list, from the files an unpacking wrote below the staging folder.
std::vector<ListedFile> game_entries(const std::vector<platform::UnpackedFile>& unpacked);
// The content part: the release's content files as its manifest states them (names the
// content pass would refuse are left out; the installation fails on them anyway).
std::vector<ListedFile> content_entries(const Manifest& manifest);

// What a check of the files found: how many the list names, and the paths (as listed) of
// those whose length or digest differs and of those that are gone.
struct VerifyReport {
    std::uint64_t files = 0;
    std::vector<std::string> damaged;
    std::vector<std::string> missing;
};
Json verify_report_json(const VerifyReport& report);

// Reads every listed file below `payload_root` and compares it with the list; files that
// the list does not name are left out. `progress` receives the bytes checked so far and
// the total (the listed lengths), now and then and once at the end. Blocking.
VerifyReport check_files(const std::filesystem::path& payload_root, const FileList& list,
                         const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);

// The command "verify_files": checks the simulator's installed files against its list,
// sending "install-progress" events of the phase "verify". Gives the report, or JSON null
// when the installation has no usable list (installed before lists were kept, or its list
// belongs to another release); refused while an installation, launch or location change
// runs.
awaitable<std::expected<Json, std::string>> verify_files(App& app, SimulatorId simulator);

}  // namespace veltaris
