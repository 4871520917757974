// The zip central directory reader and the plan of an update by changed entries. The
// input is read twice: as a whole package (its tail located, its directory read from where
// the tail says), and as directory bytes behind a small header that says where they lie
// (byte 0-1 the entry count, 2-5 the directory's offset). A directory that reads is sound:
// entries in offset order, back to back up to the directory, each long enough for its
// local header, name and data, every name once and inside the package. Its plans against
// a fixed kept package and against itself cover the file exactly, in order, inside bounds,
// never fetch what is in hand, and add up; the plan against itself rebuilds the input.
#include "content/zip_directory.h"
#include "fuzz_support.h"

#include <set>

namespace {

using namespace veltaris;

void append_le(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A small stored package whose names the seeds share, so that plans find entries to copy.
std::string kept_bytes() {
    const std::pair<std::string, std::string> files[] = {
        {"Game.app/", ""}, {"Game.app/Contents/MacOS/game", "#!/bin/sh\necho game\n"}, {"data.pak", "pak bytes\n"}};
    const std::uint32_t crcs[] = {0, 0x11111111, 0x22222222};
    std::string out, cd;
    int i = 0;
    for (const auto& [name, data] : files) {
        std::uint64_t at = out.size();
        for (std::string* rec : {&out, &cd}) {
            append_le(*rec, rec == &out ? 0x04034b50 : 0x02014b50, 4);
            if (rec == &cd) append_le(*rec, 0x031e, 2);
            append_le(*rec, 20, 2);
            append_le(*rec, 0, 2);
            append_le(*rec, 0, 2);
            append_le(*rec, 0x6000, 2);
            append_le(*rec, 0x5821, 2);
            append_le(*rec, crcs[i], 4);
            append_le(*rec, data.size(), 4);
            append_le(*rec, data.size(), 4);
            append_le(*rec, name.size(), 2);
            append_le(*rec, 0, 2);
            if (rec == &cd) {
                append_le(*rec, 0, 2);
                append_le(*rec, 0, 2);
                append_le(*rec, 0, 2);
                append_le(*rec, 0, 4);
                append_le(*rec, at, 4);
            }
            *rec += name;
            if (rec == &out) *rec += data;
        }
        ++i;
    }
    std::uint64_t cd_offset = out.size();
    out += cd;
    append_le(out, 0x06054b50, 4);
    append_le(out, 0, 4);
    append_le(out, 3, 2);
    append_le(out, 3, 2);
    append_le(out, cd.size(), 4);
    append_le(out, cd_offset, 4);
    append_le(out, 0, 2);
    return out;
}

std::string kept_file;
ZipDirectory kept;

void check_directory(const ZipDirectory& dir, std::uint64_t file_size) {
    FUZZ_CHECK(dir.file_size == file_size, "the directory's file size is not the file's");
    FUZZ_CHECK(dir.cd_offset <= file_size && dir.cd_size <= file_size - dir.cd_offset,
               "the directory lies outside the file");
    FUZZ_CHECK(dir.entries.size() <= kZipMaxEntries, "more entries than the bound");
    std::set<std::string> names;
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
        const ZipEntry& e = dir.entries[i];
        const std::uint64_t next = i + 1 < dir.entries.size() ? dir.entries[i + 1].local_offset : dir.cd_offset;
        FUZZ_CHECK(e.extent_end == next, "an extent does not reach the next entry");
        FUZZ_CHECK(e.local_offset < e.extent_end, "an empty or reversed extent");
        FUZZ_CHECK(e.compressed_size <= e.extent_end - e.local_offset &&
                       e.extent_end - e.local_offset - e.compressed_size >= 30 + e.name.size(),
                   "an extent too short for its header, name and data: " + e.name);
        FUZZ_CHECK(!(e.flags & 1), "an encrypted entry was read");
        FUZZ_CHECK(e.name.find('\0') == std::string::npos, "a name with a NUL was read");
        FUZZ_CHECK(!e.name.empty() && e.name.front() != '/', "an empty or absolute name was read");
        FUZZ_CHECK(e.name != ".." && e.name.rfind("../", 0) != 0 && e.name.find("/../") == std::string::npos &&
                       (e.name.size() < 3 || e.name.compare(e.name.size() - 3, 3, "/..") != 0),
                   "a name with \"..\" was read: " + e.name);
        FUZZ_CHECK(names.insert(e.name).second, "a name was read twice: " + e.name);
    }
}

// Follows the plan and checks its shape; returns the bytes it assembles.
std::string execute(const DeltaPlan& plan, std::string_view from_kept, std::string_view next, std::uint64_t tail_offset) {
    std::string out;
    std::uint64_t fetch = 0, copy = 0, tail = 0;
    const PlanStep* last = nullptr;
    for (const auto& s : plan.steps) {
        FUZZ_CHECK(s.offset == out.size(), "a step does not continue the last");
        FUZZ_CHECK(s.length > 0 && s.length <= next.size() - s.offset, "a step is empty or runs past the file");
        if (last)
            FUZZ_CHECK(last->source != s.source ||
                           (s.source == PlanStep::Source::kept && last->source_offset + last->length != s.source_offset),
                       "neighbouring steps of one source were not joined");
        switch (s.source) {
            case PlanStep::Source::kept:
                FUZZ_CHECK(s.source_offset <= from_kept.size() && s.length <= from_kept.size() - s.source_offset,
                           "a copy reads past the kept package");
                FUZZ_CHECK(s.offset + s.length <= tail_offset, "bytes in hand are copied");
                out += from_kept.substr(s.source_offset, s.length);
                copy += s.length;
                break;
            case PlanStep::Source::fetch:
                FUZZ_CHECK(s.offset + s.length <= tail_offset, "bytes in hand are fetched again");
                out += next.substr(s.offset, s.length);
                fetch += s.length;
                break;
            case PlanStep::Source::tail:
                FUZZ_CHECK(s.offset >= tail_offset, "bytes not in hand are taken from the tail");
                out += next.substr(s.offset, s.length);
                tail += s.length;
                break;
        }
        last = &s;
    }
    FUZZ_CHECK(out.size() == next.size(), "the steps do not cover the file");
    FUZZ_CHECK(fetch == plan.fetch_bytes && copy == plan.copy_bytes && tail == plan.tail_bytes,
               "the plan's totals are not its steps'");
    return out;
}

void check_plans(const ZipDirectory& dir, std::string_view file, std::uint64_t other_tail) {
    for (std::uint64_t tail_offset : {zip_tail_offset(file.size()), other_tail % (file.size() + 1), dir.cd_offset}) {
        execute(plan_delta(kept, dir, tail_offset), kept_file, file, tail_offset);
        // Against itself every entry is copied from where it is: the plan rebuilds the file.
        auto self = plan_delta(dir, dir, tail_offset);
        FUZZ_CHECK(execute(self, file, file, tail_offset) == file, "a plan against itself does not rebuild the file");
        std::uint64_t extents = 0;
        for (const auto& e : dir.entries)
            if (e.extent_end <= tail_offset) extents += e.extent_end - e.local_offset;
        FUZZ_CHECK(self.copy_bytes >= extents, "a plan against itself copies less than its entries");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kept_file = kept_bytes();
    auto where = locate_central_directory(kept_file, kept_file.size());
    if (!where) veltaris::fuzz::fail("the kept package is not read", where.error());
    auto dir = read_central_directory(std::string_view(kept_file).substr(where->cd_offset, where->cd_size), *where,
                                      kept_file.size());
    if (!dir) veltaris::fuzz::fail("the kept package is not read", dir.error());
    kept = std::move(*dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file = veltaris::fuzz::text(data, size);

    // As a package.
    const std::uint64_t tail_at = zip_tail_offset(file.size());
    if (auto where = locate_central_directory(file.substr(tail_at), file.size())) {
        FUZZ_CHECK(where->cd_offset <= where->end_records_offset && where->end_records_offset < file.size() &&
                       where->cd_size == where->end_records_offset - where->cd_offset,
                   "the located directory does not end where the end records start");
        FUZZ_CHECK(where->cd_size <= kZipMaxDirectoryBytes && where->entry_count <= kZipMaxEntries,
                   "a located directory beyond the bounds");
        auto dir = read_central_directory(file.substr(where->cd_offset, where->cd_size), *where, file.size());
        if (dir) {
            FUZZ_CHECK(dir->entries.size() == where->entry_count, "another number of entries than the count");
            check_directory(*dir, file.size());
            check_plans(*dir, file, size * 7 / 8);
        }
    }

    // As directory bytes at a place the header names, in a file that ends with a bare end record.
    if (size >= 6) {
        ZipDirectoryLocation where;
        where.entry_count = std::uint64_t{data[0]} | std::uint64_t{data[1]} << 8;
        where.cd_offset = std::uint64_t{data[2]} | std::uint64_t{data[3]} << 8 | std::uint64_t{data[4]} << 16 |
                          std::uint64_t(data[5] & 0x0F) << 24;
        const std::string_view cd = file.substr(6);
        where.cd_size = cd.size();
        where.end_records_offset = where.cd_offset + cd.size();
        const std::uint64_t file_size = where.end_records_offset + 22;
        if (auto dir = read_central_directory(cd, where, file_size)) {
            FUZZ_CHECK(dir->entries.size() == where.entry_count, "another number of entries than the count");
            check_directory(*dir, file_size);
            // A file of that size with the directory in place (zeros elsewhere), when small.
            if (file_size <= (std::uint64_t{1} << 22)) {
                std::string whole(file_size, '\0');
                whole.replace(where.cd_offset, cd.size(), cd);
                check_plans(*dir, whole, data[5]);
            }
        }
    }
    return 0;
}
