// The listing an unpack writes into the record of the installed files: after a package
// unpacks, the listing names exactly the regular files below the staging folder, each
// with the length and SHA-256 of its bytes on disk; written as the record of a payload
// root whose "game" is that folder, it reads back as written and Verify finds every file
// intact. A game package (zip) whose entry holds more or fewer bytes than its header
// states does not unpack.
//
// Input: one byte (bit 0: a launcher update, tar.gz, instead of the game's zip), then the
// archive.
#include "content/file_list.h"
#include "fuzz_support.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "platform/sha256.h"
#include "platform/system.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace {

using namespace veltaris;
namespace fs = std::filesystem;

std::unique_ptr<fuzz::ScratchDir> scratch;
fs::path package;
fs::path payload;
fs::path staging;

struct OnDisk {
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const OnDisk&) const = default;
};

// Every regular file below the staging folder (links are not followed), read whole.
std::map<std::string, OnDisk> files_on_disk() {
    std::map<std::string, OnDisk> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) fuzz::fail("an unpacked entry vanished", it->path().string());
        if (!S_ISREG(st.st_mode)) continue;
        auto bytes = platform::read_file(it->path());
        if (!bytes) fuzz::fail("an unpacked file cannot be read", it->path().string());
        out[it->path().lexically_relative(staging).generic_string()] = OnDisk{bytes->size(), platform::sha256_hex(*bytes)};
    }
    if (ec) fuzz::fail("the staging folder cannot be walked", ec.message());
    return out;
}

// The first regular entry of a zip whose data, as the archive library reads it, is longer
// or shorter than its header states; read on its own, without writing anything.
std::optional<std::string> entry_with_wrong_size(const fs::path& zip) {
    std::unique_ptr<archive, decltype(&archive_read_free)> in(archive_read_new(), archive_read_free);
    archive_read_support_format_zip(in.get());
    archive_read_set_options(in.get(), "zip:ignorecrc32");
    if (archive_read_open_filename(in.get(), zip.c_str(), 1 << 20) != ARCHIVE_OK) return std::nullopt;
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) return std::nullopt;
        if (archive_entry_filetype(entry) != AE_IFREG || !archive_entry_size_is_set(entry)) continue;
        const la_int64_t declared = archive_entry_size(entry);
        la_int64_t read = 0;
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int rr = archive_read_data_block(in.get(), &block, &size, &offset);
            if (rr == ARCHIVE_EOF) break;
            if (rr < ARCHIVE_WARN) return std::nullopt;  // a damaged entry fails the unpack anyway
            read += static_cast<la_int64_t>(size);
        }
        if (read != declared) {
            const char* name = archive_entry_pathname(entry);
            return std::string(name ? name : "") + " (" + std::to_string(declared) + " bytes stated, " +
                   std::to_string(read) + " read)";
        }
    }
}

void empty_staging() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
    if (!fs::is_empty(staging, ec)) fuzz::fail("the staging folder could not be emptied");
    fs::remove(staging / kFileListName, ec);
}

void check_listing(const std::vector<platform::UnpackedFile>& listing) {
    std::map<std::string, OnDisk> listed;
    for (const auto& f : listing) {
        FUZZ_CHECK(f.sha256.size() == 64, "a listed file without its digest: " + f.path);
        FUZZ_CHECK(listed.emplace(f.path, OnDisk{f.size, f.sha256}).second, "a file is listed twice: " + f.path);
    }
    const auto on_disk = files_on_disk();
    for (const auto& [path, file] : on_disk) {
        auto it = listed.find(path);
        FUZZ_CHECK(it != listed.end(), "an unpacked file is not listed: " + path);
        FUZZ_CHECK(it->second == file, "a listed file differs from its bytes on disk: " + path);
    }
    for (const auto& [path, file] : listed)
        FUZZ_CHECK(on_disk.contains(path), "a listed file is not on disk as a regular file: " + path);

    // The record the installer writes from it, and Verify over it.
    FileList list{"1.0.0", "1.0.0", game_entries(listing)};
    auto written = write_file_list(staging, list);
    FUZZ_CHECK(written.has_value(), "the record could not be written: " + (written ? std::string() : written.error()));
    bool all_text = true;
    for (const auto& f : list.files) all_text &= platform::lossy_utf8(f.path) == f.path;
    auto read = read_file_list(payload);
    if (all_text) {
        FUZZ_CHECK(read.has_value(), "the record of an unpacked package does not read back");
        FUZZ_CHECK(*read == list, "the record does not read back as written");
    } else if (!read) {
        // A name that is not UTF-8 is written with U+FFFD and may then read like another:
        // such a record may be refused, and the game goes without one.
        return;
    }
    std::map<std::string, int> times;
    for (const auto& f : read->files) ++times[f.path];
    // Every file the record names as it was unpacked, once, Verify finds intact; only a
    // name changed on the way (or one it now reads like) may show as damaged or missing.
    auto plain = [&](const std::string& path) {
        return path.starts_with("game/") && listed.contains(path.substr(5)) && times[path] == 1;
    };
    VerifyReport report = check_files(payload, *read, {});
    FUZZ_CHECK(report.files == list.files.size(), "Verify counts another number of files");
    for (const auto& path : report.damaged) FUZZ_CHECK(!plain(path), "Verify finds a freshly unpacked file damaged: " + path);
    for (const auto& path : report.missing) FUZZ_CHECK(!plain(path), "Verify finds a freshly unpacked file missing: " + path);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every record is written with a data sync: on a memory file system that costs nothing.
    if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    scratch = std::make_unique<fuzz::ScratchDir>("listing");
    package = scratch->path() / "package";
    payload = scratch->path() / "payload";
    staging = payload / "game";
    fs::create_directories(staging);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const bool update = data[0] & 1;
    fuzz::write_bytes(package, fuzz::text(data + 1, size - 1));

    std::vector<platform::UnpackedFile> listing;
    platform::UnpackLimits limits;
    limits.max_total_bytes = 64u << 20;
    limits.listing = &listing;
    auto unpacked = update ? platform::unpack_archive(package, staging, platform::ArchiveFormat::tar_gz, limits)
                           : platform::unpack_game_package(package, staging, limits);
    if (unpacked) {
        if (!update && !fuzz::known_fault("unpack-declared-size")) {
            auto wrong = entry_with_wrong_size(package);
            FUZZ_CHECK(!wrong, "a zip entry whose data differs from its stated size unpacked: " + wrong.value_or(""));
        }
        check_listing(listing);
    } else {
        FUZZ_CHECK(!unpacked.error().message.empty(), "a failure without a sentence");
    }
    empty_staging();
    return 0;
}
