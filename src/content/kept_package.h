// The verified package of the installed release, kept in the payload root after an install
// (one at most) for updates by changed entries and repairs without a download. Beside it a
// small claim names the release it is (shell version, size, SHA-256); the claim is only a
// claim: before any reuse the package is hashed again and compared with it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace veltaris {

inline constexpr const char* kKeptPackage = "package.zip";
inline constexpr const char* kKeptClaim = "package.json";

struct PackageClaim {
    std::string version;  // the release's shell version
    std::uint64_t size = 0;
    std::string sha256;   // 64 lowercase hex characters

    bool operator==(const PackageClaim&) const = default;
};

// The claim beside the kept package, when both are there and the claim reads; the package
// must be a regular file of the claimed size (not hashed here).
std::optional<PackageClaim> read_package_claim(const std::filesystem::path& payload_root);

// The kept package's bytes on disk (0: none).
std::uint64_t kept_package_bytes(const std::filesystem::path& payload_root);

// Makes the verified `package` the kept one: its claim is written, the file made read-only
// and renamed into place, replacing the one kept before. A kill at any point leaves at most
// a claim that does not match its package, which the next reuse finds out by hashing.
std::expected<void, std::string> keep_package(const std::filesystem::path& payload_root,
                                              const std::filesystem::path& package, const PackageClaim& claim);

// Deletes the kept package and its claim (the package first).
void remove_kept_package(const std::filesystem::path& payload_root);

}  // namespace veltaris
