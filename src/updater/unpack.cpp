/*
 * Extracts a gzip-compressed tar into a staging folder, one entry at a time, with libarchive's
 * reader feeding its disk writer. Before an entry reaches the disk, its name goes through
 * `inside_name`, and a link's target through `inside_name` (hard links) or `link_stays_inside`
 * (symbolic links). Accepted names are then rewritten to lie under `staging`, so the checks must
 * see the original names first. The first refusal or library failure ends the run and leaves the
 * entries written so far for the caller to remove.
 */
#include "updater/unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string_view>

namespace veltaris::updater {
namespace {

namespace fs = std::filesystem;

// The free functions also close a handle that is still open, so an early return needs no cleanup;
// unique_ptr skips the call for a null handle.
struct ReaderDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

std::string failure(std::string what) { return "extract failed: " + what; }

std::string library_error(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return failure(text && *text ? std::string(text) : std::string(fallback));
}

// The entry's name relative to the archive root, or nothing when it would leave it:
// absolute names and ".." components are refused; "./" prefixes are dropped. An empty
// result names the root itself.
std::optional<fs::path> inside_name(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path clean;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto slash = name.find('/', start);
        auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Refused even where it would cancel out: "a/../b" fails, while "./a//b/" becomes "a/b"
        // and "./" becomes the empty path.
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") clean /= fs::path(std::string(part));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return clean;
}

// A symbolic link stays inside when its target, read from the link's folder, does not
// climb above the archive root.
bool link_stays_inside(const fs::path& link_name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // Starts at the number of folders above the link, which needs a name already cleaned by
    // `inside_name`. For the link "a/b/l" the depth is 2: target "../../x" goes 1, 0, 1 and
    // passes, "../../../x" reaches -1 and fails.
    int depth = 0;
    for (const auto& part : link_name.parent_path()) {
        (void)part;
        ++depth;
    }
    std::size_t start = 0;
    while (start <= target.size()) {
        auto slash = target.find('/', start);
        auto part = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            // Tested at every step, not at the end: from a depth of 1, "../../a/b" would finish at
            // 1 again after passing through -1.
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

}  // namespace

std::expected<void, std::string> unpack_tar_gz(const fs::path& archive_path, const fs::path& staging) {
    std::unique_ptr<archive, ReaderDeleter> in(archive_read_new());
    std::unique_ptr<archive, WriterDeleter> out(archive_write_disk_new());
    if (!in || !out) return std::unexpected(failure("out of memory"));
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());

    // Names are made absolute below (inside `staging`) after our own checks, so the
    // library's absolute-path refusal cannot be used; its ".." and symlink guards can.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return std::unexpected(library_error(in.get(), "the archive could not be opened"));

    while (true) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.get(), &entry);
        // End of archive is a positive code, so the error test below would let it through as an
        // entry. Warnings pass that test and the entry is still unpacked.
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return std::unexpected(library_error(in.get(), "the archive is damaged"));

        const char* raw_name = archive_entry_pathname(entry);
        std::string shown = raw_name ? raw_name : "";
        auto name = inside_name(shown);
        if (!name) return std::unexpected(failure("the entry \"" + shown + "\" points outside the archive"));

        const char* hardlink = archive_entry_hardlink(entry);
        auto type = archive_entry_filetype(entry);
        // A hard link's target is a name from the archive root, not from the link's folder, so it
        // gets the same check and the same `staging` prefix as an entry name.
        if (hardlink) {
            auto target = inside_name(hardlink);
            if (!target || target->empty())
                return std::unexpected(failure("the link \"" + shown + "\" points outside the archive"));
            archive_entry_set_hardlink(entry, (staging / *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (name->empty() || !target || !link_stays_inside(*name, target))
                return std::unexpected(failure("the link \"" + shown + "\" points outside the archive"));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return std::unexpected(failure("the entry \"" + shown + "\" is not a file, folder or link"));
        }
        // The root entry ("./") would only change the staging folder's own mode.
        if (name->empty()) continue;

        archive_entry_set_pathname(entry, (staging / *name).c_str());
        // Keeps the nine permission bits: 04755 becomes 0755, so set-user-id, set-group-id and
        // sticky bits are dropped.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

        rc = archive_write_header(out.get(), entry);
        if (rc < ARCHIVE_WARN) return std::unexpected(library_error(out.get(), "an entry could not be written"));
        // A hard link shares its target's content, so data stored with it is not copied; the next
        // header read skips it.
        if (archive_entry_size(entry) > 0 && !hardlink) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            while (true) {
                rc = archive_read_data_block(in.get(), &block, &size, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc < ARCHIVE_WARN) return std::unexpected(library_error(in.get(), "the archive is damaged"));
                if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
                    return std::unexpected(library_error(out.get(), "a file could not be written"));
            }
        }
        if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
            return std::unexpected(library_error(out.get(), "an entry could not be finished"));
    }
    // Closing explicitly reports failures of work the writer put off to the end, such as setting
    // folder times; the deleter would discard that result.
    if (archive_write_close(out.get()) < ARCHIVE_WARN)
        return std::unexpected(library_error(out.get(), "the unpacked files could not be finished"));
    return {};
}

}  // namespace veltaris::updater
