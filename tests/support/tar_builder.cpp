/*
 * Collects entry descriptions in call order and turns them into a compressed archive in memory
 * when bytes() is called. The adding methods just append and return the builder, so calls chain,
 * and names and targets are stored without checks or clean-up. Since bytes() leaves the entries
 * untouched and starts a new archive on each call, a builder can be extended and written again.
 */
#include "support/tar_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>

namespace veltaris::testing {

TarBuilder& TarBuilder::file(std::string name, std::string contents, unsigned mode) {
    entries_.push_back({Kind::file, std::move(name), {}, std::move(contents), mode});
    return *this;
}
TarBuilder& TarBuilder::directory(std::string name, unsigned mode) {
    entries_.push_back({Kind::directory, std::move(name), {}, {}, mode});
    return *this;
}
TarBuilder& TarBuilder::symlink(std::string name, std::string target) {
    entries_.push_back({Kind::symlink, std::move(name), std::move(target), {}, 0777});
    return *this;
}
TarBuilder& TarBuilder::hardlink(std::string name, std::string target) {
    // No data is stored for this kind; hardlink_data is a kind of its own so that bytes() knows
    // when a link has a body to write.
    entries_.push_back({Kind::hardlink, std::move(name), std::move(target), {}, 0644});
    return *this;
}
TarBuilder& TarBuilder::hardlink_with_data(std::string name, std::string target, std::string contents, unsigned mode) {
    entries_.push_back({Kind::hardlink_data, std::move(name), std::move(target), std::move(contents), mode});
    return *this;
}
TarBuilder& TarBuilder::fifo(std::string name) {
    entries_.push_back({Kind::fifo, std::move(name), {}, {}, 0644});
    return *this;
}
TarBuilder& TarBuilder::char_device(std::string name) {
    entries_.push_back({Kind::char_device, std::move(name), {}, {}, 0666});
    return *this;
}

std::string TarBuilder::bytes() const {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The format belongs to the archive and not to an entry, so a single link with data switches
    // the whole output to full pax. It has to be chosen before the archive is opened.
    bool data_links = std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.kind == Kind::hardlink_data; });
    if (data_links) archive_write_set_format_pax(a);
    else archive_write_set_format_pax_restricted(a);
    std::string out;
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            // libarchive hands over compressed blocks here, and returning n reports the whole
            // block as taken. `out` must therefore stay alive and in place until the archive is
            // closed.
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    for (const auto& e : entries_) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A fixed time keeps the entries' timestamps the same from run to run.
        archive_entry_set_mtime(entry, 1700000000, 0);
        switch (e.kind) {
            case Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header, ahead of the body, so it must be known before
                // archive_write_header; libarchive takes no more body bytes than it declares.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Kind::directory: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            case Kind::hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The hard link target is what makes this a link, although the file type says
                // regular file.
                archive_entry_set_hardlink(entry, e.target.c_str());
                break;
            case Kind::hardlink_data:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.c_str());
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
            case Kind::char_device:
                archive_entry_set_filetype(entry, AE_IFCHR);
                // The device number is merely recorded in the header; no device node is created,
                // so building needs no privileges.
                archive_entry_set_rdev(entry, makedev(1, 3));
                break;
        }
        archive_write_header(a, entry);
        // Other kinds consist of a header alone, as does a file with empty contents.
        if ((e.kind == Kind::file || e.kind == Kind::hardlink_data) && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the last gzip data through the callback, so `out` is
    // complete only after this.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

}  // namespace veltaris::testing
