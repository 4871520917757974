/*
 * Creates and removes scratch folders and small tmpfs mounts through object lifetime, and offers
 * free functions that read, write and compare what tests leave on disk. The snapshot builds on
 * read_text, so two trees can be compared as plain maps.
 */
#include "support/files.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace veltaris::testing {

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltaris-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
}

TempFolder::~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Restore write access anywhere a test took it away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
        if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The iterator yields what lies below path_ but not path_ itself, which needs write and search
    // access too before its entries can be removed.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

SmallDisk::SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : at_(at) {
    std::error_code ec;
    std::filesystem::create_directories(at_, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    // mounted_ also decides whether the destructor unmounts, so it is true only when both the
    // folder and the mount succeeded.
    mounted_ = !ec && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // A lazy unmount detaches the disk at once even if a file on it is still open.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().lexically_relative(folder).string();
        // Links are tested first because is_regular_file follows them, and a link to a file would
        // otherwise be recorded as that file's bytes. Whatever is neither link nor regular file
        // gets a trailing slash and an empty value.
        if (it->is_symlink(ec)) out[name] = "-> " + fs::read_symlink(it->path(), ec).string();
        else if (it->is_regular_file(ec)) out[name] = read_text(it->path());
        else out[name + "/"] = "";
    }
    return out;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_text(const std::filesystem::path& p, std::string_view text, unsigned mode) {
    std::filesystem::create_directories(p.parent_path());
    {
        // The block closes the stream, so the bytes are flushed before the mode is set.
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    ::chmod(p.c_str(), mode);
}

unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    // The mask strips the file type: 0100644 becomes 0644.
    return st.st_mode & 07777;
}

}  // namespace veltaris::testing
