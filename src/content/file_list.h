// The record of the installed files (".veltaris-files.json" inside the game folder): every
// file of "game" and of "content" with its length and SHA-256, written when a package is
// unpacked, and "Verify files", which checks the files on disk against it.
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

// The record lives inside the game folder, so that it is swapped in and out together with
// the files it describes: whatever a kill interrupts, the game on disk and its record are
// of one release.
inline constexpr const char* kFileListName = ".veltaris-files.json";
// Where launchers before that kept it: beside the game, in the payload root.
inline constexpr const char* kLegacyFileListName = "game-files.json";

// One installed file: its path below the payload root ("/"-separated, starting with
// "game/" or "content/"), its length and its SHA-256.
struct ListedFile {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;

    bool operator==(const ListedFile&) const = default;
};

// The list is bound to the game it was unpacked with: `shell_version` is that game's, and
// `version` the release whose content files it names (ahead of the settings while a
// content pass runs).
struct FileList {
    std::string shell_version;  // of the game in "game"
    std::string version;        // of the release whose content files it names
    std::vector<ListedFile> files;

    bool operator==(const FileList&) const = default;
};

Json file_list_json(const FileList& list);
// Nothing when the text is not a list of this launcher's (read by the strict reader: a
// repeated member, a NUL byte or nesting past its limit refuse it), names a path outside
// the payload root, or names one path twice.
std::optional<FileList> parse_file_list(std::string_view text);

// Writes the list into `game_folder` (the staging folder before a swap, or "game")
// atomically: temporary file, sync, rename, folder sync.
std::expected<void, std::string> write_file_list(const std::filesystem::path& game_folder, const FileList& list);
// The list inside the payload root's "game" folder as it stands, read without following a
// link; nothing when absent or unreadable.
std::optional<FileList> read_file_list(const std::filesystem::path& payload_root);
// The list when it belongs to the game the settings record as installed; nothing otherwise.
std::optional<FileList> trusted_file_list(const std::filesystem::path& payload_root, const Installation& installation);

// At start, under the payload root's transaction lock: removes temporary files of record
// writes that a kill left behind, moves a record kept by an older launcher (beside the
// game) into the game folder when it belongs to the recorded game, and gives the shell
// version and release of the game on disk per its record (nothing without one).
std::optional<FileList> settle_file_list(const std::filesystem::path& payload_root, const Installation& installation);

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
// the list does not name are left out. Files are hashed side by side on a few threads (one
// read buffer each); the damaged and missing paths come in the list's order all the same.
// No link below the payload root is followed: a link where the list has a file or a folder
// counts as damaged. `progress` receives the bytes checked so far and the total (the
// listed lengths), from the calling thread only, never going back, now and then and once
// at the end. Blocking.
VerifyReport check_files(const std::filesystem::path& payload_root, const FileList& list,
                         const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);

// The command "verify_files": checks the simulator's installed files against its list,
// sending "install-progress" events of the phase "verify", and keeps the damaged game files
// it found for a repair that follows (content/repair.h). Gives the report, or JSON null
// when the installation has no usable list (installed before lists were kept, or its list
// belongs to another release); refused while an installation, launch or location change
// runs.
awaitable<std::expected<Json, std::string>> verify_files(App& app, SimulatorId simulator);

}  // namespace veltaris
