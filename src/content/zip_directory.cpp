/*
 * Turns the central directory of a zip package into a checked list of entries, and plans how a new
 * package can be assembled from the bytes of a kept one. read_zip_directory_fd reads the end of
 * the file, locate_central_directory finds the directory from it, and read_central_directory
 * parses and sorts the records; the first check that fails ends the chain with a sentence.
 * plan_delta then compares two such directories and splits the new file into runs to copy, to
 * fetch, or to take from its tail. It relies on the order and the extents that
 * read_central_directory sets up. Apart from the reads through the descriptor, everything works on
 * bytes and values passed in.
 */
#include "content/zip_directory.h"

#include "platform/archive.h"
#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace veltaris {
namespace {

// Signatures as Reader::u32 yields them: the bytes 50 4B 05 06 in the file read as 0x06054b50.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
// Sizes of the fixed parts only. Names, extra fields and comments come on top, and a zip64 end
// record may be longer than its 56 bytes, so these serve as lower bounds.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
// A field holding all ones is saturated: its real value stands in a zip64 record.
constexpr std::uint16_t kFull16 = 0xFFFF;
constexpr std::uint32_t kFull32 = 0xFFFFFFFF;
// Traditional encryption, strong encryption, an encrypted central directory.
constexpr std::uint16_t kEncryptedFlags = 0x0001 | 0x0040 | 0x2000;

std::unexpected<std::string> refuse(std::string why) { return std::unexpected(std::move(why)); }

// True when the sum fits in 64 bits. Offsets and sizes come from the package, so a wrapped sum
// could otherwise pass a range check; `out` counts only when this returns true.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// Little-endian fields of a record; every read is checked against the bytes at hand.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    // Cannot wrap as long as at_ never passes the end, which holds when each read is preceded by
    // this check or runs on a slice of known length.
    bool has(std::size_t n) const { return bytes_.size() - at_ >= n; }
    std::size_t left() const { return bytes_.size() - at_; }
    std::size_t at() const { return at_; }
    // Does no bounds check itself: the caller makes sure that n bytes are left. n is at most 8,
    // the width of the result. The cast to unsigned char keeps bytes from 0x80 up from being
    // sign-extended into the higher bits.
    std::uint64_t uint(std::size_t n) {
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        at_ += n;
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(uint(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
    std::uint64_t u64() { return uint(8); }
    // The view points into the bytes the reader was given, so it lives no longer than they do.
    std::string_view take(std::size_t n) {
        auto v = bytes_.substr(at_, n);
        at_ += n;
        return v;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Needs at least 4 bytes from `at` on.
std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    Reader r(bytes.substr(at, 4));
    return r.u32();
}

// The name as the unpack reads it: refused where unpacking would refuse it, also when a
// reader that takes backslashes for separators would, and with a NUL (a C string would
// end there and name another file). The key that tells two entries of one path apart.
std::expected<std::string, std::string> entry_key(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return refuse("an entry name holds a NUL byte");
    auto path = platform::archive_entry_path(name);
    if (!path) return refuse("an entry name leads outside the package");
    if (name.find('\\') != std::string_view::npos) {
        std::string slashed(name);
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        if (!platform::archive_entry_path(slashed)) return refuse("an entry name leads outside the package");
    }
    // The key comes from the name as written; the variant with slashes is only a test and is
    // dropped.
    return *path;
}

// The zip64 extra field of a central directory record: the 64-bit values of exactly the
// fields whose 32-bit (16-bit for the disk) value is saturated, in their fixed order.
std::expected<void, std::string> read_zip64_extra(std::string_view extra, bool want_uncompressed,
                                                  bool want_compressed, bool want_offset, bool want_disk,
                                                  std::uint64_t& uncompressed, std::uint64_t& compressed,
                                                  std::uint64_t& offset, std::uint64_t& disk) {
    // The four outputs arrive holding the 32-bit (16-bit for the disk) values, and one that is not
    // wanted keeps its value.
    Reader r(extra);
    bool found = false;
    // Fewer than 4 bytes left cannot hold another id and size, so such a remainder is ignored.
    while (r.left() >= 4) {
        std::uint16_t id = r.u16();
        std::uint16_t size = r.u16();
        if (!r.has(size)) return refuse("an extra field runs past its record");
        std::string_view data = r.take(size);
        if (id != kZip64ExtraId) continue;
        if (found) return refuse("an entry has two zip64 extra fields");
        found = true;
        Reader f(data);
        // An unwanted field takes no bytes, which is what keeps the positions right. With only the
        // uncompressed size and the offset saturated, the offset is read from byte 8 of the data,
        // not from byte 16.
        auto field = [&](bool want, std::uint64_t& out, std::size_t n) -> bool {
            if (!want) return true;
            if (!f.has(n)) return false;
            out = f.uint(n);
            return true;
        };
        if (!field(want_uncompressed, uncompressed, 8) || !field(want_compressed, compressed, 8) ||
            !field(want_offset, offset, 8) || !field(want_disk, disk, 4))
            return refuse("a zip64 extra field is too short");
    }
    bool wanted = want_uncompressed || want_compressed || want_offset || want_disk;
    if (wanted && !found) return refuse("an entry lacks the zip64 extra field its sizes call for");
    return {};
}

}  // namespace

// `tail` must be the last bytes of the file. The offsets inside the records count from the start
// of the file, so they are compared with tail_start before they index into `tail`.
std::expected<ZipDirectoryLocation, std::string> locate_central_directory(std::string_view tail,
                                                                          std::uint64_t file_size) {
    if (tail.size() > file_size) return refuse("the tail is longer than the file");
    if (tail.size() < kEndSize) return refuse("the file is too short for a zip package");
    const std::uint64_t tail_start = file_size - tail.size();

    // The end record is the last one whose comment reaches exactly to the end of the file.
    std::size_t end_at = std::string_view::npos;
    // Scans backwards from the last place where the record fits. The decrement runs before the
    // second test and the body, hence the + 1: in a tail of 1000 bytes the first position tried is
    // 978. The scan stops where even the longest comment, 65535 bytes, would not reach the end.
    for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0 && tail.size() - at <= kEndSize + 0xFFFF;) {
        if (u32_at(tail, at) != kEndSignature) continue;
        Reader r(tail.substr(at + 20, 2));
        // The comment length must fit exactly: with a comment of 10 bytes in a tail of 1000, the
        // record at 968 gives 968 + 22 + 10 = 1000. A signature that merely turns up inside a
        // comment is passed over unless its length fits too.
        if (at + kEndSize + r.u16() == tail.size()) {
            end_at = at;
            break;
        }
    }
    if (end_at == std::string_view::npos) return refuse("no end of central directory record at the end of the file");

    Reader end(tail.substr(end_at, kEndSize));
    end.u32();
    std::uint16_t disk = end.u16();
    std::uint16_t cd_disk = end.u16();
    std::uint16_t disk_entries = end.u16();
    std::uint16_t total_entries = end.u16();
    std::uint32_t cd_size32 = end.u32();
    std::uint32_t cd_offset32 = end.u32();

    ZipDirectoryLocation where;
    where.end_records_offset = tail_start + end_at;
    where.entry_count = total_entries;
    where.cd_size = cd_size32;
    where.cd_offset = cd_offset32;

    // The length test comes first, so that the subtraction cannot wrap when the end record starts
    // the tail.
    const bool has_locator =
        end_at >= kZip64LocatorSize && u32_at(tail, end_at - kZip64LocatorSize) == kZip64LocatorSignature;
    if (has_locator) {
        Reader loc(tail.substr(end_at - kZip64LocatorSize, kZip64LocatorSize));
        loc.u32();
        std::uint32_t z_disk = loc.u32();
        std::uint64_t z_offset = loc.u64();
        std::uint32_t disks = loc.u32();
        if (z_disk != 0 || disks > 1) return refuse("the package is split over several disks");
        const std::uint64_t locator_at = tail_start + end_at - kZip64LocatorSize;
        // The order of the tests matters: the difference is taken only once z_offset is known not
        // to lie beyond the locator. Past this check the whole fixed part of the record lies
        // within `tail`.
        if (z_offset < tail_start || z_offset > locator_at || locator_at - z_offset < kZip64EndSize)
            return refuse("the zip64 locator points outside the end of the file");
        const std::size_t z_at = static_cast<std::size_t>(z_offset - tail_start);
        Reader z(tail.substr(z_at, kZip64EndSize));
        if (z.u32() != kZip64EndSignature) return refuse("the zip64 locator points at no zip64 end record");
        std::uint64_t record_size = z.u64();
        std::uint64_t record_end;
        // The stated size leaves out the signature and the size field itself, 12 bytes. A plain
        // 56-byte record at offset 1000 states 44, and 1000 + 12 + 44 = 1056 must be where the
        // locator starts.
        if (!add(z_offset + 12, record_size, record_end) || record_end != locator_at)
            return refuse("the zip64 end record does not end at its locator");
        z.u16();
        z.u16();
        std::uint32_t z_this_disk = z.u32();
        std::uint32_t z_cd_disk = z.u32();
        std::uint64_t z_disk_entries = z.u64();
        std::uint64_t z_entries = z.u64();
        std::uint64_t z_cd_size = z.u64();
        std::uint64_t z_cd_offset = z.u64();
        if (z_this_disk != 0 || z_cd_disk != 0 || z_disk_entries != z_entries)
            return refuse("the package is split over several disks");
        // Each 32-bit field is either saturated or says what the zip64 record says.
        if ((disk != kFull16 && disk != 0) || (cd_disk != kFull16 && cd_disk != 0) ||
            (disk_entries != kFull16 && disk_entries != z_entries) ||
            (total_entries != kFull16 && total_entries != z_entries) ||
            (cd_size32 != kFull32 && cd_size32 != z_cd_size) || (cd_offset32 != kFull32 && cd_offset32 != z_cd_offset))
            return refuse("the end record and the zip64 end record disagree");
        where.entry_count = z_entries;
        where.cd_size = z_cd_size;
        where.cd_offset = z_cd_offset;
        where.end_records_offset = z_offset;
        where.zip64 = true;
    } else {
        if (disk != 0 || cd_disk != 0 || disk_entries != total_entries)
            return refuse("the package is split over several disks");
    }

    // These limits come before anyone allocates: the count sizes the containers in
    // read_central_directory, and cd_size the buffer in read_zip_directory_fd.
    if (where.entry_count > kZipMaxEntries) return refuse("the central directory claims too many entries");
    if (where.cd_size > kZipMaxDirectoryBytes) return refuse("the central directory is too large");
    std::uint64_t cd_end;
    // The directory must touch the end records, the zip64 one when there is one. It leaves no
    // unexplained bytes between them, and it ties the offset and the size to each other.
    if (!add(where.cd_offset, where.cd_size, cd_end) || cd_end != where.end_records_offset)
        return refuse("the central directory does not end where the end records start");
    // Each record takes at least 46 bytes, so 100 entries need a directory of 4600 bytes or more.
    // Dividing avoids a product that could overflow.
    if (where.entry_count > where.cd_size / kCentralSize)
        return refuse("the central directory is too small for its entry count");
    return where;
}

std::expected<ZipDirectory, std::string> read_central_directory(std::string_view cd, const ZipDirectoryLocation& where,
                                                                std::uint64_t file_size) {
    std::uint64_t cd_end;
    // Checked again here because the location is a parameter and need not come from
    // locate_central_directory.
    if (!add(where.cd_offset, where.cd_size, cd_end) || cd_end > file_size)
        return refuse("the central directory lies past the end of the file");
    if (cd.size() != where.cd_size) return refuse("the central directory bytes are not of its stated size");
    if (where.entry_count > kZipMaxEntries || where.entry_count > cd.size() / kCentralSize)
        return refuse("the central directory claims too many entries");

    ZipDirectory dir;
    dir.file_size = file_size;
    dir.cd_offset = where.cd_offset;
    dir.cd_size = where.cd_size;
    dir.entries.reserve(static_cast<std::size_t>(where.entry_count));
    std::unordered_set<std::string> keys;
    keys.reserve(static_cast<std::size_t>(where.entry_count));

    Reader r(cd);
    while (r.left() > 0) {
        // Tested before the record is parsed, so the list never grows beyond the count it was
        // reserved for; the opposite case, too few records, is caught after the loop.
        if (dir.entries.size() == where.entry_count) return refuse("the central directory holds more records than it counts");
        if (!r.has(kCentralSize)) return refuse("a central directory record is cut short");
        if (r.u32() != kCentralSignature) return refuse("a central directory record has no signature");
        ZipEntry e;
        e.version_made_by = r.u16();
        e.version_needed = r.u16();
        e.flags = r.u16();
        e.method = r.u16();
        e.mod_time = r.u16();
        e.mod_date = r.u16();
        e.crc32 = r.u32();
        std::uint32_t compressed32 = r.u32();
        std::uint32_t uncompressed32 = r.u32();
        std::uint16_t name_len = r.u16();
        std::uint16_t extra_len = r.u16();
        std::uint16_t comment_len = r.u16();
        std::uint16_t disk16 = r.u16();
        r.u16();  // internal attributes
        e.external_attributes = r.u32();
        std::uint32_t offset32 = r.u32();
        // Widened to size_t before adding, since three 16-bit lengths can exceed 65535 together.
        // One check covers the three takes below.
        if (!r.has(std::size_t{name_len} + extra_len + comment_len)) return refuse("a central directory record is cut short");
        std::string_view name = r.take(name_len);
        std::string_view extra = r.take(extra_len);
        r.take(comment_len);

        if (e.flags & kEncryptedFlags) return refuse("the package holds an encrypted entry");
        // The 32-bit values go in first; read_zip64_extra then overwrites just the saturated ones.
        e.compressed_size = compressed32;
        e.uncompressed_size = uncompressed32;
        e.local_offset = offset32;
        std::uint64_t disk = disk16;
        if (auto z = read_zip64_extra(extra, uncompressed32 == kFull32, compressed32 == kFull32, offset32 == kFull32,
                                      disk16 == kFull16, e.uncompressed_size, e.compressed_size, e.local_offset, disk);
            !z)
            return std::unexpected(z.error());
        if (disk != 0) return refuse("the package is split over several disks");

        auto key = entry_key(name);
        if (!key) return std::unexpected(key.error());
        // Duplicates are judged by the key, so two spellings that unpack to one path count as one
        // entry. The entry itself keeps the name as written, whose length is needed for the extent
        // check below.
        if (!keys.insert(std::move(*key)).second) return refuse("the package names one entry twice");
        e.name.assign(name);

        if (e.local_offset >= dir.cd_offset) return refuse("an entry lies outside the local data");
        dir.entries.push_back(std::move(e));
    }
    if (dir.entries.size() != where.entry_count) return refuse("the central directory holds fewer records than it counts");

    // Records may come in any order, but extents need the order in which the entries lie in the
    // file. plan_delta depends on this order as well.
    std::sort(dir.entries.begin(), dir.entries.end(),
              [](const ZipEntry& a, const ZipEntry& b) { return a.local_offset < b.local_offset; });
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
        ZipEntry& e = dir.entries[i];
        // An entry reaches up to the next one, the last up to the directory, so whatever follows
        // its compressed data belongs to it. With entries at 0 and 500 and the directory at 900,
        // the extents are 0 to 500 and 500 to 900.
        e.extent_end = i + 1 < dir.entries.size() ? dir.entries[i + 1].local_offset : dir.cd_offset;
        // The local header, the name and the compressed data must fit before the next entry.
        std::uint64_t least;
        if (!add(kLocalHeaderSize + e.name.size(), e.compressed_size, least))
            return refuse("an entry's size does not fit");
        // Two entries at the same offset give an empty extent and are refused here. In an extent
        // of 500 bytes, a 10-byte name and 400 compressed bytes need 30 + 10 + 400 = 440 and fit.
        if (e.extent_end <= e.local_offset || e.extent_end - e.local_offset < least)
            return refuse("entries overlap");
    }
    return dir;
}

namespace {

// The result of read_exactly_at is told apart by sign: positive is an errno value, negative means
// the file ended before `size` bytes were read. A partial read is never returned.
std::expected<std::string, std::string> read_at(int fd, std::uint64_t offset, std::uint64_t size) {
    std::string out(static_cast<std::size_t>(size), '\0');
    const int failed = platform::read_exactly_at(fd, out.data(), out.size(), offset);
    if (failed > 0) return refuse(std::string("the package could not be read: ") + std::strerror(failed));
    if (failed < 0) return refuse("the package ended early while being read");
    return out;
}

}  // namespace

std::expected<ZipDirectory, std::string> read_zip_directory_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(std::string("the package could not be read: ") + std::strerror(errno));
    // The size found here anchors every later offset, so it has to be that of a regular file.
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return refuse("the package is not a regular file");
    const auto file_size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t tail_at = zip_tail_offset(file_size);
    auto tail = read_at(fd, tail_at, file_size - tail_at);
    if (!tail) return std::unexpected(tail.error());
    auto where = locate_central_directory(*tail, file_size);
    if (!where) return std::unexpected(where.error());
    // The directory ends where the end records start, and those lie in the tail. If it also starts
    // in the tail, it is there completely and no second read is needed.
    if (where->cd_offset >= tail_at) {
        std::string_view cd(*tail);
        return read_central_directory(cd.substr(static_cast<std::size_t>(where->cd_offset - tail_at),
                                                static_cast<std::size_t>(where->cd_size)),
                                      *where, file_size);
    }
    auto cd = read_at(fd, where->cd_offset, where->cd_size);
    if (!cd) return std::unexpected(cd.error());
    return read_central_directory(*cd, *where, file_size);
}

namespace {

// Decides whether the bytes of an entry can be copied from the kept package. The position may
// differ, but the extent must be equally long, since the whole extent is copied. The external
// attributes and version_made_by are left out: they stand only in the central directory, which is
// not copied from the kept package.
bool same_entry(const ZipEntry& a, const ZipEntry& b) {
    return a.name == b.name && a.crc32 == b.crc32 && a.compressed_size == b.compressed_size &&
           a.uncompressed_size == b.uncompressed_size && a.method == b.method && a.flags == b.flags &&
           a.version_needed == b.version_needed && a.mod_time == b.mod_time && a.mod_date == b.mod_date &&
           a.extent_end - a.local_offset == b.extent_end - b.local_offset;
}

// Appends a run, joined to the last step when it continues it.
void push(DeltaPlan& plan, PlanStep step) {
    if (step.length == 0) return;
    if (!plan.steps.empty()) {
        PlanStep& last = plan.steps.back();
        // Kept runs must also be adjacent in the kept package. Entries going to 1000 and 1500,
        // with lengths 500 and 300, join into one step of 800 when they come from 200 and 700, but
        // not when the second comes from elsewhere.
        if (last.source == step.source && last.offset + last.length == step.offset &&
            (step.source != PlanStep::Source::kept || last.source_offset + last.length == step.source_offset)) {
            last.length += step.length;
            return;
        }
    }
    plan.steps.push_back(step);
}

// Appends [offset, offset + length) of the new package, the part from `tail_offset` on as tail.
void push_range(DeltaPlan& plan, PlanStep step, std::uint64_t tail_offset) {
    // With tail_offset 1000, a range of 300 bytes at 900 becomes 100 bytes of its own source at
    // 900 and 200 bytes of tail at 1000. The head starts where the step did, so its source_offset
    // stays right.
    const std::uint64_t end = step.offset + step.length;
    if (step.offset < tail_offset) {
        PlanStep head = step;
        head.length = std::min(end, tail_offset) - step.offset;
        push(plan, head);
    }
    if (end > tail_offset) {
        const std::uint64_t from = std::max(step.offset, tail_offset);
        push(plan, {PlanStep::Source::tail, from, end - from, 0});
    }
}

}  // namespace

// The steps cover the new package from byte 0 to its end in order, without gaps or overlaps.
// `next.entries` must be sorted by offset with extents filled in, as read_central_directory leaves
// them.
DeltaPlan plan_delta(const ZipDirectory& kept, const ZipDirectory& next, std::uint64_t tail_offset) {
    tail_offset = std::min(tail_offset, next.file_size);
    // The keys are views of the names in `kept`, which outlives the map.
    std::unordered_map<std::string_view, const ZipEntry*> by_name;
    by_name.reserve(kept.entries.size());
    for (const auto& e : kept.entries) by_name.emplace(e.name, &e);

    DeltaPlan plan;
    std::uint64_t at = 0;
    for (const auto& e : next.entries) {
        // Leaving the loop early still gives a complete plan: the bytes from `at` on are fetched
        // or taken from the tail below.
        if (e.local_offset < at || e.extent_end > next.file_size) break;  // not a directory this reader made
        // Bytes before the first entry belong to no extent and cannot be matched, so they are
        // fetched. Where an entry starts at `at` the length is 0 and push drops the step.
        push_range(plan, {PlanStep::Source::fetch, at, e.local_offset - at, 0}, tail_offset);
        auto found = by_name.find(e.name);
        const std::uint64_t length = e.extent_end - e.local_offset;
        if (found != by_name.end() && same_entry(*found->second, e) && found->second->extent_end <= kept.file_size)
            push_range(plan, {PlanStep::Source::kept, e.local_offset, length, found->second->local_offset}, tail_offset);
        else
            push_range(plan, {PlanStep::Source::fetch, e.local_offset, length, 0}, tail_offset);
        at = e.extent_end;
    }
    // What remains after the last extent is the central directory and the end records, which
    // describe the new package and so are not looked for in the kept one.
    if (at < next.file_size) push_range(plan, {PlanStep::Source::fetch, at, next.file_size - at, 0}, tail_offset);

    // Counted from the finished steps, after the split at the tail, so the three sums add up to
    // next.file_size.
    for (const auto& s : plan.steps) {
        if (s.source == PlanStep::Source::kept) plan.copy_bytes += s.length;
        if (s.source == PlanStep::Source::fetch) plan.fetch_bytes += s.length;
        if (s.source == PlanStep::Source::tail) plan.tail_bytes += s.length;
    }
    return plan;
}

}  // namespace veltaris
