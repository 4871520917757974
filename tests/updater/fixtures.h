// Test fixtures for the updater suites: temporary folders, minisign keys and signatures
// made by the real minisign tool, gzip-compressed tar archives built entry by entry
// (hostile ones included), and snapshots of a folder tree for byte-for-byte comparison.
#pragma once

#include "support/files.h"
#include "support/tar_builder.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace veltaris::updater::testing {

namespace fs = std::filesystem;

using veltaris::testing::TempFolder;

// Runs a program (found on PATH) without a shell; its exit status, or -1 when it could
// not be started. Output goes to /dev/null.
int run_program(const std::vector<std::string>& argv);

using veltaris::testing::read_text;
using veltaris::testing::write_text;
std::string base64(const std::string& bytes);

// A passwordless minisign key pair in `folder`.
struct KeyPair {
    fs::path public_file;
    fs::path secret_file;
    std::string public_base64() const { return base64(read_text(public_file)); }
};
KeyPair make_keys(const fs::path& folder, const std::string& name);
// Signs `file` (prehashed unless `legacy`) and gives the signature file's text.
std::string sign(const KeyPair& keys, const fs::path& file, const std::string& trusted_comment, bool legacy = false);

// gzip-compressed tar archives written entry by entry (tests/support).
using TarBuilder = veltaris::testing::TarBuilder;

// Every entry below `root`: its type, permission bits and contents (or link target).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const fs::path& root);

// Pseudo-random bytes that do not compress.
std::string noise(std::size_t size, std::uint64_t seed);

}  // namespace veltaris::updater::testing
