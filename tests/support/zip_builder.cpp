/*
 * Builds zip archives for tests in two ways. ZipBuilder's chained calls only collect entries;
 * write() and bytes() then run them, in the order added, through a fresh libarchive writer, so one
 * builder can be written several times. raw_zip() lays out each record by hand and reports where
 * it put them, which lets a test change a single field with put_le(). Filler makes the repeatable
 * bytes behind both generated_file() and generated_bytes().
 */
#include "support/zip_builder.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace veltaris::testing {
namespace {

// xorshift64*: fast, repeatable filler for large test files.
struct Filler {
    std::uint64_t state;
    explicit Filler(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) {
        // A state of 0 would stay 0 under the shifts and xors and fill everything with zeros.
        if (state == 0) state = 1;
    }
    void fill(char* out, std::size_t n) {
        std::size_t i = 0;
        while (i < n) {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            std::uint64_t v = state * 0x2545F4914F6CDD1Dull;
            // A cut last word loses its other bytes. Filling in pieces therefore gives the same
            // stream as one call only while each piece but the last is a multiple of 8 long.
            std::size_t take = std::min<std::size_t>(8, n - i);
            std::memcpy(out + i, &v, take);
            i += take;
        }
    }
};

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_write_free)>;
using EntryPtr = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

}  // namespace

ZipBuilder& ZipBuilder::file(std::string name, std::string contents, unsigned mode) {
    entries_.push_back({Kind::file, std::move(name), std::move(contents), 0, 0, mode});
    return *this;
}

ZipBuilder& ZipBuilder::generated_file(std::string name, std::uint64_t size, std::uint64_t seed, unsigned mode) {
    // Only the size and seed are kept; the bytes are made while writing, so a huge entry needs no
    // memory here.
    entries_.push_back({Kind::generated, std::move(name), {}, size, seed, mode});
    return *this;
}

ZipBuilder& ZipBuilder::directory(std::string name, unsigned mode) {
    entries_.push_back({Kind::directory, std::move(name), {}, 0, 0, mode});
    return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
    entries_.push_back({Kind::symlink, std::move(name), std::move(target), 0, 0, 0777});
    return *this;
}

ZipBuilder& ZipBuilder::store(bool on) {
    store_ = on;
    return *this;
}

ZipBuilder& ZipBuilder::level(int level) {
    // Takes effect only with deflate and above 0; new_writer() passes on no other value.
    level_ = level;
    return *this;
}

namespace {

std::expected<void, std::string> write_entries(archive* a, const auto& entries) {
    auto fail = [a](const char* what) {
        const char* detail = archive_error_string(a);
        return std::unexpected(std::string(what) + ": " + (detail ? detail : "unknown error"));
    };
    // 1 MiB, a multiple of 8, so Filler's pieces join into the same bytes that generated_bytes()
    // makes for that size and seed.
    std::vector<char> buffer(1 << 20);
    for (const auto& e : entries) {
        EntryPtr entry(archive_entry_new(), archive_entry_free);
        archive_entry_copy_pathname(entry.get(), e.name.c_str());
        // A fixed time keeps the archive from depending on when the test runs.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (e.kind) {
            case ZipBuilder::Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_perm(entry.get(), e.mode);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.data.size()));
                break;
            case ZipBuilder::Kind::generated:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_perm(entry.get(), e.mode);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.size));
                break;
            case ZipBuilder::Kind::directory:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                archive_entry_set_perm(entry.get(), e.mode);
                break;
            case ZipBuilder::Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_perm(entry.get(), 0777);
                archive_entry_copy_symlink(entry.get(), e.data.c_str());
                break;
        }
        // Failures rank below ARCHIVE_WARN, so a mere warning passes and the entry is still
        // written.
        if (archive_write_header(a, entry.get()) < ARCHIVE_WARN) return fail("could not write an entry header");
        if (e.kind == ZipBuilder::Kind::file && !e.data.empty()) {
            if (archive_write_data(a, e.data.data(), e.data.size()) < 0) return fail("could not write entry data");
        } else if (e.kind == ZipBuilder::Kind::generated) {
            // A new Filler per entry makes its bytes depend on its own seed and size alone, not on
            // entries before it.
            Filler filler(e.seed);
            std::uint64_t left = e.size;
            while (left > 0) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
                filler.fill(buffer.data(), n);
                if (archive_write_data(a, buffer.data(), n) < 0) return fail("could not write entry data");
                left -= n;
            }
        }
    }
    return {};
}

ArchivePtr new_writer(bool store, int level) {
    ArchivePtr a(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(a.get());
    archive_write_set_options(a.get(), store ? "zip:compression=store" : "zip:compression=deflate");
    if (!store && level > 0)
        archive_write_set_options(a.get(), ("zip:compression-level=" + std::to_string(level)).c_str());
    // Without this the last block would be padded, leaving extra bytes after the end of the zip.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    return a;
}

}  // namespace

std::expected<void, std::string> ZipBuilder::write(const std::filesystem::path& out) const {
    auto a = new_writer(store_, level_);
    if (archive_write_open_filename(a.get(), out.c_str()) != ARCHIVE_OK)
        return std::unexpected(std::string("could not create the archive: ") + archive_error_string(a.get()));
    if (auto r = write_entries(a.get(), entries_); !r) return r;
    // Closing writes the central directory, so it is done by hand: an error in the later free
    // would go unseen.
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return std::unexpected(std::string("could not finish the archive: ") + archive_error_string(a.get()));
    return {};
}

std::expected<std::string, std::string> ZipBuilder::bytes() const {
    auto a = new_writer(store_, level_);
    std::string out;
    auto opened = archive_write_open(
        a.get(), &out, nullptr,
        [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    if (opened != ARCHIVE_OK)
        return std::unexpected(std::string("could not create the archive: ") + archive_error_string(a.get()));
    if (auto r = write_entries(a.get(), entries_); !r) return std::unexpected(r.error());
    if (archive_write_close(a.get()) != ARCHIVE_OK)
        return std::unexpected(std::string("could not finish the archive: ") + archive_error_string(a.get()));
    return out;
}

ZipBuilder game_package(const std::string& executable, const std::string& marker) {
    ZipBuilder zip;
    // The marker ends up both in what the script prints and in build.txt, so a test can tell from
    // either which package it has. Each directory comes before the entries inside it.
    zip.directory("VeltarisNext.app/")
        .directory("VeltarisNext.app/Contents/")
        .directory("VeltarisNext.app/Contents/MacOS/")
        .file("VeltarisNext.app/Contents/MacOS/" + executable, "#!/bin/sh\necho " + marker + "\n", 0755)
        .directory("VeltarisNext.app/Contents/Resources/")
        .file("VeltarisNext.app/Contents/Resources/build.txt", marker + "\n", 0644);
    return zip;
}

namespace {

void append_le(std::string& out, std::uint64_t value, int width) {
    // Low byte first, and bits beyond the width are dropped: 0x1234 in 2 bytes becomes 34 12, and
    // 0x12345 becomes 45 23.
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

void put_le(std::string& bytes, std::uint64_t offset, std::uint64_t value, int width) {
    // Overwrites in place, so the length and the other offsets stay valid; at() throws when a byte
    // lies past the end.
    for (int i = 0; i < width; ++i) bytes.at(offset + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

RawZip raw_zip(const std::vector<RawZipEntry>& entries, const RawZipOptions& options) {
    RawZip zip;
    std::string& out = zip.bytes;
    // The prefix comes first and counts in each offset below, since these are taken from
    // out.size().
    out = options.prefix;
    const bool z64 = options.zip64;
    std::vector<std::uint32_t> crcs;
    for (const auto& e : entries) {
        std::uint32_t crc = e.crc32;
        // 0 means work it out. Another value is written as given, in both the local and the
        // central header, which allows a mismatch with the data.
        if (crc == 0)
            crc = static_cast<std::uint32_t>(
                ::crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        crcs.push_back(crc);
        zip.local_offsets.push_back(out.size());
        append_le(out, 0x04034b50, 4);
        append_le(out, z64 ? 45 : 20, 2);
        append_le(out, e.flags, 2);
        append_le(out, e.method, 2);
        append_le(out, e.mod_time, 2);
        append_le(out, e.mod_date, 2);
        append_le(out, crc, 4);
        // With zip64 the 32-bit sizes hold only a marker that sends the reader to the extra field,
        // even when the real sizes would fit. Data is written as given, so both sizes are equal
        // whatever e.method says.
        append_le(out, z64 ? 0xFFFFFFFF : e.data.size(), 4);
        append_le(out, z64 ? 0xFFFFFFFF : e.data.size(), 4);
        append_le(out, e.name.size(), 2);
        append_le(out, z64 ? 20 : 0, 2);
        out += e.name;
        if (z64) {
            append_le(out, 0x0001, 2);
            append_le(out, 16, 2);
            append_le(out, e.data.size(), 8);
            append_le(out, e.data.size(), 8);
        }
        out += e.data;
    }
    // With one entry named "a" holding 5 bytes, no prefix and no zip64, the local record takes 30
    // + 1 + 5 bytes, so this is 36; the directory then takes 46 + 1, which puts end_offset at 83.
    zip.cd_offset = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        zip.central_offsets.push_back(out.size());
        append_le(out, 0x02014b50, 4);
        // The high byte marks the entry as made on Unix, so that the mode in the external
        // attributes is understood.
        append_le(out, 0x0300 | (z64 ? 45 : 20), 2);
        append_le(out, z64 ? 45 : 20, 2);
        append_le(out, e.flags, 2);
        append_le(out, e.method, 2);
        append_le(out, e.mod_time, 2);
        append_le(out, e.mod_date, 2);
        append_le(out, crcs[i], 4);
        append_le(out, z64 ? 0xFFFFFFFF : e.data.size(), 4);
        append_le(out, z64 ? 0xFFFFFFFF : e.data.size(), 4);
        append_le(out, e.name.size(), 2);
        // 8 more than the local one, for the offset of the local header.
        append_le(out, z64 ? 28 : 0, 2);
        append_le(out, 0, 2);  // comment
        append_le(out, 0, 2);  // disk
        append_le(out, 0, 2);  // internal attributes
        append_le(out, 0100644u << 16, 4);
        append_le(out, z64 ? 0xFFFFFFFF : zip.local_offsets[i], 4);
        out += e.name;
        if (z64) {
            append_le(out, 0x0001, 2);
            append_le(out, 24, 2);
            append_le(out, e.data.size(), 8);
            append_le(out, e.data.size(), 8);
            append_le(out, zip.local_offsets[i], 8);
        }
    }
    zip.cd_size = out.size() - zip.cd_offset;
    if (z64) {
        zip.zip64_end_offset = out.size();
        append_le(out, 0x06064b50, 4);
        // Counts the record without its first 12 bytes: 2 + 2 + 4 + 4 + 4 * 8 = 44. It changes if
        // a field is added.
        append_le(out, 44, 8);
        append_le(out, 45, 2);
        append_le(out, 45, 2);
        append_le(out, 0, 4);
        append_le(out, 0, 4);
        append_le(out, entries.size(), 8);
        append_le(out, entries.size(), 8);
        append_le(out, zip.cd_size, 8);
        append_le(out, zip.cd_offset, 8);
        zip.locator_offset = out.size();
        append_le(out, 0x07064b50, 4);
        append_le(out, 0, 4);
        // Readers find the zip64 record through this offset, so the locator must come after it and
        // straight before the end record.
        append_le(out, zip.zip64_end_offset, 8);
        append_le(out, 1, 4);
    }
    zip.end_offset = out.size();
    append_le(out, 0x06054b50, 4);
    append_le(out, 0, 2);
    append_le(out, 0, 2);
    // The caller alone chooses zip64; the real counts and sizes then stand in the zip64 record,
    // and these fields hold markers.
    append_le(out, z64 ? 0xFFFF : entries.size(), 2);
    append_le(out, z64 ? 0xFFFF : entries.size(), 2);
    append_le(out, z64 ? 0xFFFFFFFF : zip.cd_size, 4);
    append_le(out, z64 ? 0xFFFFFFFF : zip.cd_offset, 4);
    append_le(out, options.comment.size(), 2);
    out += options.comment;
    return zip;
}

std::string generated_bytes(std::uint64_t size, std::uint64_t seed) {
    std::string out(static_cast<std::size_t>(size), '\0');
    Filler(seed).fill(out.data(), out.size());
    return out;
}

}  // namespace veltaris::testing
