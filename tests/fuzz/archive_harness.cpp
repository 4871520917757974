/*
 * Builds a tree of known files around a staging folder, lets an unpack function write into that
 * folder, and fails if anything else in the tree changed. The constructor lays out the tree once
 * and takes a snapshot that leaves out the staging folder; each run compares a new snapshot with
 * it. After a successful unpack the links and modes inside are checked too. A run ends by emptying
 * the staging folder, since the next one reuses it.
 */
#include "archive_harness.h"

#include <unistd.h>

#include <system_error>

namespace veltaris::fuzz {

namespace fs = std::filesystem;

namespace {

void make_file(const fs::path& p, std::string_view text, fs::perms mode) {
    write_bytes(p, text);
    fs::permissions(p, mode);
}

// Gives every folder below `dir` owner access again, so that it can be searched and
// emptied whatever modes an archive gave it.
void open_up(const fs::path& dir) {
    std::error_code ec;
    // The walk enters a folder only on the increment after visiting it, so the access added in the
    // body is in place in time.
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        // lstat keeps links out: fs::permissions follows them and would change a target that may
        // lie outside.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
}

}  // namespace

ArchiveHarness::ArchiveHarness(std::string_view tag) : scratch_(tag) {
    archive_ = scratch_.path() / "input.archive";
    root_ = scratch_.path() / "root";
    //   root/{a, b, x, d/, d/f, l -> a}
    //   root/box/{a, b, x, d/, d/f, l -> a, staging/}
    for (const fs::path& level : {root_, root_ / "box"}) {
        fs::create_directories(level / "d");
        make_file(level / "a", "sentinel a\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        make_file(level / "b", "sentinel b\n", fs::perms::owner_read | fs::perms::owner_write);
        make_file(level / "x", "#!/bin/sh\n", fs::perms::owner_all);
        make_file(level / "d" / "f", "sentinel d/f\n", fs::perms::owner_read | fs::perms::owner_write);
        fs::create_symlink("a", level / "l");
    }
    staging_ = root_ / "box" / "staging";
    fs::create_directory(staging_);
    baseline_ = snapshot(root_, "box/staging");
}

void ArchiveHarness::run(std::string_view bytes,
                         const std::function<std::string(const fs::path&, const fs::path&)>& unpack) {
    write_bytes(archive_, bytes);
    std::string failure = unpack(archive_, staging_);

    struct stat st {};
    // Checked before anything walks the folder. With lstat, a link to a folder does not pass for
    // the folder.
    if (::lstat(staging_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail("the staging folder itself was replaced");
    std::string changed = difference(baseline_, snapshot(root_, "box/staging"));
    if (!changed.empty()) fail("the unpack changed the tree outside the staging folder", changed);

    if (failure.empty()) check_staging_after_success();
    empty_staging();
}

void ArchiveHarness::check_staging_after_success() {
    std::error_code ec;
    fs::path inside = fs::canonical(staging_);
    open_up(staging_);
    for (auto it = fs::recursive_directory_iterator(staging_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (st.st_mode & (S_ISUID | S_ISGID)) fail("an unpacked entry kept a set-id bit", it->path().string());
        if (!S_ISLNK(st.st_mode)) continue;
        std::error_code lec;
        // Also resolves links whose target does not exist: the existing part is followed and the
        // rest is normalised as text.
        fs::path resolved = fs::weakly_canonical(it->path(), lec);
        if (lec) continue;  // a loop of links resolves nowhere, so it leads nowhere outside either
        // For example, a link to root/box/b gives "../b" and is refused, while one to staging/d/f
        // gives "d/f".
        auto rel = resolved.lexically_relative(inside);
        if (rel.empty() || *rel.begin() == "..")
            fail("an unpacked link leads outside the staging folder",
                 it->path().string() + " -> " + fs::read_symlink(it->path(), lec).string());
    }
}

void ArchiveHarness::empty_staging() {
    std::error_code ec;
    // Needed here as well, because a failed unpack skips the check that would have opened the
    // folders.
    open_up(staging_);
    for (fs::directory_iterator it(staging_, ec), end; !ec && it != end; it.increment(ec)) fs::remove_all(it->path(), ec);
    if (!fs::is_empty(staging_, ec)) fail("the staging folder could not be emptied", staging_.string());
}

}  // namespace veltaris::fuzz
