// The record of the installed files (".veltaris-files.json" in the game folder) and Verify's check over a payload
// root. A record is read only when it is the one JSON value the text holds, each member
// given once and each path listed once, and says what the text says; a record read,
// written and read again is the same record; and the check of a fixture payload root
// (files, an empty file, a folder, links, a pipe) reports each listed file as an
// independent look at the disk finds it, with steady progress, and changes nothing.
#include "content/file_list.h"
#include "fuzz_support.h"
#include "platform/json_strict.h"
#include "platform/sha256.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

namespace {

using namespace veltaris;
namespace fs = std::filesystem;

std::unique_ptr<fuzz::ScratchDir> scratch;
fs::path root;
fuzz::TreeState baseline;

// The payload root the records are checked against (make_seeds.py names the same files
// with their digests).
void make_fixture() {
    root = scratch->path() / "payload";
    fs::create_directories(root / "game" / "Game.app" / "Contents" / "MacOS");
    fs::create_directories(root / "game" / "dir");
    fs::create_directories(root / "content");
    fuzz::write_bytes(root / "game" / "Game.app" / "Contents" / "MacOS" / "game", "#!/bin/sh\necho game\n");
    fs::permissions(root / "game" / "Game.app" / "Contents" / "MacOS" / "game", fs::perms::owner_all);
    fuzz::write_bytes(root / "game" / "Game.app" / "Contents" / "Info.plist", "<plist/>\n");
    fuzz::write_bytes(root / "game" / "empty", "");
    fuzz::write_bytes(root / "game" / "locked", "locked\n");
    fs::permissions(root / "game" / "locked", fs::perms::none);
    fs::create_symlink("Game.app", root / "game" / "to-app");
    fs::create_symlink("empty", root / "game" / "to-empty");
    if (::mkfifo((root / "game" / "pipe").c_str(), 0600) != 0) fuzz::fail("mkfifo failed");
    fuzz::write_bytes(root / "content" / "Game-Mac_P.pak", "pak bytes\n");
    fuzz::write_bytes(scratch->path() / "outside", "outside\n");
}

enum class Seen { intact, damaged, missing };

// A member of an object, or null when it has none.
Json member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// What the disk holds for one entry, looked at without the checker's code: no component
// below the payload root is followed (a link or a file where a folder belongs is damage,
// a name that is not there is missing), the bytes are read whole.
Seen look(const ListedFile& entry) {
    const fs::path p = root / entry.path;
    struct stat st {};
    fs::path at = root;
    const fs::path relative(entry.path);
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        at /= *it;
        if (::lstat(at.c_str(), &st) != 0) return errno == ENOENT ? Seen::missing : Seen::damaged;
        if (std::next(it) != relative.end() && !S_ISDIR(st.st_mode)) return Seen::damaged;
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size) return Seen::damaged;
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && in.fail()) return Seen::damaged;
    std::string expected = entry.sha256;
    for (char& c : expected) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return platform::sha256_hex(bytes) == expected ? Seen::intact : Seen::damaged;
}

// An accepted record is the only reading of the text: one JSON value (nothing after a NUL
// byte), the members it reads given once, each path once, and the same values.
void check_strict_reading(std::string_view text, const FileList& list) {
    if (fuzz::known_fault("file-list-strict")) return;
    std::string why;
    auto value = json::parse_strict(text, &why);
    FUZZ_CHECK(value.has_value(), "a record was read from text that is not one JSON value: " + why);
    FUZZ_CHECK(value->is_object(), "a record was read from a value that is no object");
    for (const char* key : {"format", "shell_version", "version", "files"})
        FUZZ_CHECK(!json::repeated(*value, key), std::string("a record was read with a repeated member: ") + key);
    FUZZ_CHECK(member(*value, "shell_version") == list.shell_version && member(*value, "version") == list.version,
               "the record's versions are not the text's");
    const Json files = member(*value, "files");
    FUZZ_CHECK(files.is_array() && files.size() == list.files.size(), "the record's files are not the text's");
    std::set<std::string> paths;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Json& f = files[i];
        for (const char* key : {"path", "size", "sha256"})
            FUZZ_CHECK(!json::repeated(f, key), std::string("a record was read with a repeated file member: ") + key);
        const ListedFile& e = list.files[i];
        FUZZ_CHECK(member(f, "path") == e.path && member(f, "size") == e.size && member(f, "sha256") == e.sha256,
                   "a file of the record is not the text's: " + e.path);
        FUZZ_CHECK(paths.insert(e.path).second, "a record was read with a path listed twice: " + e.path);
    }
}

void check_verify(const FileList& list) {
    std::uint64_t total = 0;
    bool overflow = false;
    for (const auto& f : list.files) overflow |= __builtin_add_overflow(total, f.size, &total);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;
    VerifyReport report = check_files(root, list, [&](std::uint64_t done, std::uint64_t of) { steps.emplace_back(done, of); });

    FUZZ_CHECK(report.files == list.files.size(), "the report counts another number of files");
    std::vector<std::string> damaged, missing;
    for (const auto& entry : list.files) {
        Seen seen = look(entry);
        if (seen == Seen::damaged) damaged.push_back(entry.path);
        if (seen == Seen::missing) missing.push_back(entry.path);
    }
    FUZZ_CHECK(report.damaged == damaged, "the damaged files differ from what the disk holds");
    FUZZ_CHECK(report.missing == missing, "the missing files differ from what the disk holds");

    FUZZ_CHECK(steps.size() >= 2, "the check sent no first and last progress");
    if (!overflow) {
        FUZZ_CHECK(steps.front() == std::pair(std::uint64_t{0}, total), "the first progress is not 0 of the total");
        FUZZ_CHECK(steps.back() == std::pair(total, total), "the last progress is not the total");
        std::uint64_t last = 0;
        for (auto [done, of] : steps) {
            FUZZ_CHECK(of == total && done <= total && done >= last,
                       "progress went back or past the total: " + std::to_string(done) + " of " + std::to_string(of));
            last = done;
        }
    }
    std::string changed = fuzz::difference(baseline, fuzz::snapshot(scratch->path(), "written"));
    FUZZ_CHECK(changed.empty(), "the check changed the payload root: " + changed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The record is written with a data sync: on a memory file system that costs nothing.
    if (!std::getenv("TMPDIR") && fs::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    scratch = std::make_unique<fuzz::ScratchDir>("file-list");
    make_fixture();
    fs::create_directories(scratch->path() / "written" / "game");
    baseline = fuzz::snapshot(scratch->path(), "written");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    auto list = parse_file_list(text);
    if (!list) return 0;
    check_strict_reading(text, *list);

    // Written into the payload root as the installer writes it, and read back.
    const fs::path written = scratch->path() / "written";
    auto saved = write_file_list(written / "game", *list);
    FUZZ_CHECK(saved.has_value(), "the record could not be written: " + (saved ? std::string() : saved.error()));
    auto again = read_file_list(written);
    FUZZ_CHECK(again.has_value(), "the written record does not read back");
    FUZZ_CHECK(*again == *list, "the record changed on the way through the file");

    check_verify(*list);
    return 0;
}
