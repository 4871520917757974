/*
 * Ends the process when a check breaks, and gives the targets a scratch folder and a way to tell
 * whether a tree changed. A target takes one snapshot before the code under test runs and another
 * after it, and difference turns the two maps into a message that is empty when they agree.
 * Failures in setting up the folder or writing a file end in fail too, so callers have no error to
 * handle.
 */
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace veltaris::fuzz {

namespace fs = std::filesystem;

void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "\n==fuzz== %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "==fuzz== %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::fflush(stderr);
    // Abort runs no destructors, so a ScratchDir alive at this point stays on disk.
    std::abort();
}

bool known_fault(std::string_view name) {
    const char* listed = std::getenv("VELTARIS_FUZZ_KNOWN");
    if (!listed) return false;
    std::string_view rest(listed);
    while (!rest.empty()) {
        auto end = rest.find_first_of(" ,\n");
        // Whole names are compared: with "a, b" the pieces are "a", an empty one and "b". At the
        // last name end is npos, and substr takes the rest.
        if (rest.substr(0, end) == name) return true;
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return false;
}

ScratchDir::ScratchDir(std::string_view tag) {
    std::error_code ec;
    fs::path base = fs::canonical(fs::temp_directory_path(ec), ec);
    // One test covers both calls: without a temporary folder the path is empty, and canonical
    // fails on that.
    if (ec) fail("no temporary folder", ec.message());
    std::string pattern = (base / ("veltaris-fuzz-" + std::string(tag) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in pattern itself.
    if (!::mkdtemp(pattern.data())) fail("mkdtemp failed", pattern);
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // Unpacked folders may lack write or search permission; give it back first.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder only on the next increment, so the permission comes in
        // time. Links are passed over because permissions would follow them and change their
        // target.
        if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
}

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void walk(const fs::path& root, const fs::path& dir, const fs::path& skip, TreeState& out) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        fs::path rel = it->path().lexically_relative(root);
        // The added slash keeps a sibling apart: skipping "written" leaves out "written/game" but
        // not "written2".
        if (!skip.empty() && (rel == skip || rel.string().starts_with(skip.string() + "/"))) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        EntryState e;
        e.mode = st.st_mode;
        e.size = static_cast<std::uint64_t>(st.st_size);
        e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
        e.inode = st.st_ino;
        e.links = st.st_nlink;
        // Only regular files are opened; opening a pipe for reading would wait for a writer.
        if (S_ISREG(st.st_mode)) e.content = read_all(it->path());
        else if (S_ISLNK(st.st_mode)) e.content = fs::read_symlink(it->path(), ec).string();
        out[rel.string()] = e;
        // The mode comes from lstat, so a link to a folder is not entered and cannot cause a loop.
        if (S_ISDIR(st.st_mode)) walk(root, it->path(), skip, out);
    }
}

}  // namespace

TreeState snapshot(const fs::path& root, const fs::path& skip) {
    TreeState out;
    walk(root, root, skip, out);
    return out;
}

std::string difference(const TreeState& before, const TreeState& after) {
    for (const auto& [name, state] : before) {
        auto it = after.find(name);
        if (it == after.end()) return "removed: " + name;
        if (!(it->second == state)) {
            char line[256];
            // Time, inode and content are compared but not printed, so equal numbers here point to
            // one of those. Long names are cut to fit.
            std::snprintf(line, sizeof line, "changed: %s (mode %o -> %o, size %llu -> %llu, links %llu -> %llu)",
                          name.c_str(), state.mode, it->second.mode, static_cast<unsigned long long>(state.size),
                          static_cast<unsigned long long>(it->second.size),
                          static_cast<unsigned long long>(state.links),
                          static_cast<unsigned long long>(it->second.links));
            return line;
        }
    }
    for (const auto& [name, state] : after)
        if (!before.contains(name)) return "added: " + name;
    return {};
}

void write_bytes(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("could not write", file.string());
}

}  // namespace veltaris::fuzz
