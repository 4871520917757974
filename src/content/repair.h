// Repair from the kept package: only the damaged and missing files of the installed game
// are taken out of the package (found through its zip central directory), each checked
// against the record's SHA-256 and put in place atomically. Nothing is downloaded; files
// that are intact are not touched. Where the package cannot serve (an entry missing or
// damaged, a folder of the game replaced by a link or a file), the caller repairs the
// whole tree instead.
#pragma once

#include "app/app.h"
#include "content/file_list.h"
#include "content/manifest.h"
#include "settings/config.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

namespace veltaris {

// What a check found damaged or missing, kept inside the game folder beside the record so
// that a repair after it knows which files to take out again without reading the whole tree
// (it goes with the tree it describes when that tree is replaced).
inline constexpr const char* kFindingsName = ".veltaris-findings.json";

// Records the game files that `report` names for the game whose record is `list` (removes
// the findings when there are none). Failures are ignored: the findings only save work.
void record_findings(const std::filesystem::path& payload_root, const FileList& list, const VerifyReport& report);
// The recorded findings, when they belong to `list`'s release; only paths `list` names.
std::set<std::string> read_findings(const std::filesystem::path& payload_root, const FileList& list);

struct RepairRequest {
    std::filesystem::path payload_root;
    FileList list;                   // the record of the installed game, of the package's release
    std::filesystem::path package;   // the kept package, whose claim names the release
    std::function<bool()> cancelled;
    // Called once the package is found to serve, before anything is written.
    std::function<void()> on_start;
    // Called once the replacement files are written and checked, before the first one is put
    // in place: false stops the repair (a cancel that came first).
    std::function<bool()> begin_swap;
    // The room the replacement files take: a sentence when it is not there.
    std::function<std::optional<std::string>(std::uint64_t bytes)> no_room;
};

struct RepairResult {
    enum class Kind {
        repaired,      // every damaged or missing game file is back as the record has it
        whole_tree,    // the package cannot serve this repair: nothing was changed
        failed,        // `message` is the pilot's sentence (a cancel, a failed write)
    };
    Kind kind = Kind::whole_tree;
    std::string message;     // why the package cannot serve, or the sentence
    std::size_t files = 0;   // files put in place
};

// Blocking. Damage is what the last check recorded plus what the files' metadata shows
// (gone, not a regular file, another length); a link where a file belongs is replaced as a
// link. Every file is either the old one or the release's at any moment.
RepairResult repair_from_package(const RepairRequest& request);

// The repair command's part before the content pass, when the game's record and the kept
// package of the release allow it: the damaged game files put back in place, with the
// progress events of a repair ("download" at its total, "install" with "unpack", then
// "swap"). Nothing when the whole tree must be repaired instead (the reason goes to the
// diagnostic note); else success or the pilot's sentence. On success `record` is the game's
// record it went by (unchanged on disk).
awaitable<std::optional<std::expected<void, std::string>>> repair_in_place(App& app, SimulatorId simulator,
                                                                          const Manifest& manifest,
                                                                          const std::filesystem::path& payload_root,
                                                                          const Installation& installation,
                                                                          std::optional<FileList>& record);

// Removes the temporary files a repair that was killed left beside the files it replaced.
void sweep_repair_leftovers(const std::filesystem::path& payload_root);

}  // namespace veltaris
