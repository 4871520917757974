/*
 * Keeps a downloaded package under a fixed name beside a small JSON claim giving its version, size
 * and SHA-256. Keeping writes the claim first and then renames the package in. Reading trusts
 * neither file alone: the claim must be well formed and its size must equal that of the package on
 * disk. The digest is only checked for form here, not computed from the package.
 */
#include "content/kept_package.h"

#include "platform/below.h"
#include "platform/files.h"
#include "platform/json.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cctype>
#include <system_error>

namespace veltaris {
namespace fs = std::filesystem;

namespace {

bool is_hex_digest(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::string claim_text(const PackageClaim& c) {
    Json j = Json::object();
    j["version"] = c.version;
    j["size"] = c.size;
    j["sha256"] = c.sha256;
    return j.dump();
}

// Gives 0 for a missing path, a link or anything but a regular file; claims of size 0 are refused,
// so 0 never matches one.
std::uint64_t regular_size(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::optional<PackageClaim> read_package_claim(const fs::path& root) {
    auto text = platform::read_below(root, kKeptClaim);
    if (!text || text->size() > 4096) return std::nullopt;
    // With exceptions off, broken JSON gives a discarded value, which fails the object test.
    Json j = Json::parse(*text, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto v = j.find("version");
    auto s = j.find("size");
    auto d = j.find("sha256");
    if (v == j.end() || !v->is_string() || s == j.end() || !s->is_number_unsigned() || d == j.end() || !d->is_string())
        return std::nullopt;
    PackageClaim claim{v->get<std::string>(), s->get<std::uint64_t>(), d->get<std::string>()};
    // Lower-cased so that digests compare equal as text: "AB" becomes "ab".
    for (char& c : claim.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (claim.version.empty() || claim.size == 0 || !is_hex_digest(claim.sha256)) return std::nullopt;
    if (regular_size(root / kKeptPackage) != claim.size) return std::nullopt;
    return claim;
}

std::uint64_t kept_package_bytes(const fs::path& root) { return regular_size(root / kKeptPackage); }

std::expected<void, std::string> keep_package(const fs::path& root, const fs::path& package, const PackageClaim& claim) {
    // Claim before package: a kill before the rename leaves a claim whose size normally disagrees
    // with what is there.
    if (auto written = platform::write_file_atomic(root / kKeptClaim, claim_text(claim), 0644); !written)
        return std::unexpected(written.error());
    // Made read-only through a descriptor that is no link's: a link swapped in for the
    // package never passes the change on to what it names.
    if (int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd, 0444);
        ::close(fd);
    }
    if (::rename(package.c_str(), (root / kKeptPackage).c_str()) != 0) {
        int err = errno;
        platform::remove_quietly(root / kKeptClaim);
        return std::unexpected(platform::os_error(err));
    }
    (void)platform::sync_folder(root);
    return {};
}

// Package first, so a kill in between leaves a claim that reads as none.
void remove_kept_package(const fs::path& root) {
    platform::remove_quietly(root / kKeptPackage);
    platform::remove_quietly(root / kKeptClaim);
}

}  // namespace veltaris
