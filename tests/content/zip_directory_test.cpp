// The zip central directory reader over real packages (written field by field, by
// libarchive and by Info-ZIP's zip), hostile directories, and the plan of an update by
// changed entries executed against two real packages.
#include "content/zip_directory.h"
#include "support/temp_home.h"
#include "support/zip_builder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>

namespace veltaris {
namespace {

using testing::put_le;
using testing::raw_zip;
using testing::RawZip;
using testing::RawZipEntry;
using testing::RawZipOptions;

// Starts zlib's CRC-32 from 0, the value zip stores for an entry's uncompressed bytes. The tests
// use it both to check what the reader reports and, with one bit flipped, to forge a CRC that
// cannot match. The length is narrowed to uInt, so inputs must stay within its range.
std::uint32_t crc_of(std::string_view data) {
    return static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// The tail a client fetches first, and the directory read from it and from the file, as
// the update reads a package it does not have.
std::expected<ZipDirectory, std::string> read_bytes(std::string_view file) {
    // The tail's start depends on the file size alone, so it can be computed before a byte of the
    // package is read. The full size goes along with the tail because the offsets stored in the
    // end records count from the start of the file, not of the tail.
    const std::uint64_t tail_at = zip_tail_offset(file.size());
    auto where = locate_central_directory(file.substr(tail_at), file.size());
    if (!where) return std::unexpected(where.error());
    // Compares by subtraction because cd_offset + cd_size could wrap around 64 bits and look
    // small. An offset past the end would also make substr throw std::out_of_range. In either case
    // the reader is given no bytes, so the refusal comes from it as an error and not from this
    // helper as an exception.
    if (where->cd_offset > file.size() || where->cd_size > file.size() - where->cd_offset)
        return read_central_directory({}, *where, file.size());
    // The reader gets exactly the stated cd_size bytes together with the location they came from
    // and the file size, which lets it check the entries' offsets against the whole package.
    return read_central_directory(file.substr(where->cd_offset, where->cd_size), *where, file.size());
}

// Assembles the new package as the update would: kept bytes from the kept package,
// fetched bytes and the tail from the new one, and checks the plan's shape on the way.
std::string execute(const DeltaPlan& plan, std::string_view kept, std::string_view next, std::uint64_t tail_offset) {
    // Only EXPECT checks can be used in this function: a googletest ASSERT returns without a
    // value, which a function returning std::string does not allow. A bad plan is therefore played
    // to its end, and callers still have to compare the returned bytes with the new package.
    std::string out;
    std::uint64_t fetch = 0, copy = 0, tail = 0;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const PlanStep& s = plan.steps[i];
        // Every step has to start where the output so far ends. That rules out gaps, overlaps and
        // steps out of order at once, so the offsets need no other check.
        EXPECT_EQ(s.offset, out.size()) << "step " << i << " does not continue the last";
        EXPECT_GT(s.length, 0u) << "step " << i << " is empty";
        if (i > 0) {
            const PlanStep& last = plan.steps[i - 1];
            // Output offsets are already known to follow on, so two neighbours of the same source
            // could have been one step. Kept steps are the exception: they can be joined only if
            // their bytes are also adjacent in the old package. A kept run ending at old offset
            // 500 followed by one starting at 700 is rightly two steps.
            bool continues = last.source == s.source &&
                             (s.source != PlanStep::Source::kept || last.source_offset + last.length == s.source_offset);
            EXPECT_FALSE(continues) << "steps " << i - 1 << " and " << i << " were not joined";
        }
        switch (s.source) {
            case PlanStep::Source::kept:
                // substr cuts a length that runs past the end without complaint, so an overlong
                // copy would otherwise show only as an offset mismatch at the next step.
                EXPECT_LE(s.source_offset + s.length, kept.size());
                out += kept.substr(s.source_offset, s.length);
                copy += s.length;
                break;
            case PlanStep::Source::fetch:
                // A fetch may end exactly at tail_offset but not beyond it. A changed entry that
                // straddles the tail's start has to be split there, with the rest taken from the
                // tail.
                EXPECT_LE(s.offset + s.length, tail_offset) << "bytes in hand are fetched again";
                out += next.substr(s.offset, s.length);
                fetch += s.length;
                break;
            case PlanStep::Source::tail:
                // The tail holds nothing before tail_offset, so a tail step starting earlier would
                // ask for bytes that are not in hand. The bytes are read from the new package at
                // the same offset, as the tail is a plain slice of it.
                EXPECT_GE(s.offset, tail_offset);
                out += next.substr(s.offset, s.length);
                tail += s.length;
                break;
        }
    }
    // The three totals are counted again from the steps, so the plan's own figures cannot drift
    // from what carrying it out really moves.
    EXPECT_EQ(fetch, plan.fetch_bytes);
    EXPECT_EQ(copy, plan.copy_bytes);
    EXPECT_EQ(tail, plan.tail_bytes);
    return out;
}

TEST(ZipDirectory, ReadsAPackageWrittenFieldByFieldExactly) {
    // The same entries are read in both forms. In zip64 form the sizes and offsets come from other
    // records and extra fields, but the result must be the same apart from the version needed.
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        // The three entries cover a folder without data, a file with a general purpose flag set,
        // and one marked as deflated with its own time and date. The reader looks at the directory
        // only and unpacks nothing, so the bytes under method 8 need not be a real deflate stream,
        // and both sizes are expected to be 70000.
        std::vector<RawZipEntry> entries = {
            {.name = "Game.app/"},
            {.name = "Game.app/Contents/MacOS/game", .data = "#!/bin/sh\necho game\n", .flags = 0x0800},
            {.name = "Game.app/Contents/Resources/data.pak", .data = testing::generated_bytes(70000, 3), .method = 8,
             .mod_time = 0x1234, .mod_date = 0x5678},
        };
        // The prefix keeps the first entry from starting at offset 0, and the archive comment
        // keeps the end record from being the last 22 bytes of the file. A reader that assumed
        // either would fail here.
        RawZip zip = raw_zip(entries, {.zip64 = zip64, .prefix = "prefix bytes", .comment = "release 2.1"});

        // The location is checked on its own first, against the offsets the writer noted. A
        // failure then shows whether finding the directory or reading it went wrong.
        auto where = locate_central_directory(zip.bytes.substr(zip_tail_offset(zip.bytes.size())), zip.bytes.size());
        ASSERT_TRUE(where.has_value()) << where.error();
        EXPECT_EQ(where->cd_offset, zip.cd_offset);
        EXPECT_EQ(where->cd_size, zip.cd_size);
        EXPECT_EQ(where->entry_count, 3u);
        EXPECT_EQ(where->zip64, zip64);
        // The end records begin with the zip64 end record if there is one, and otherwise with the
        // plain end record. The directory has to stop exactly there, which is what several
        // refusals further down rest on.
        EXPECT_EQ(where->end_records_offset, zip64 ? zip.zip64_end_offset : zip.end_offset);

        auto dir = read_bytes(zip.bytes);
        ASSERT_TRUE(dir.has_value()) << dir.error();
        EXPECT_EQ(dir->file_size, zip.bytes.size());
        EXPECT_EQ(dir->cd_offset, zip.cd_offset);
        EXPECT_EQ(dir->cd_size, zip.cd_size);
        // Has to be an ASSERT, since the loop below indexes three entries and would run past a
        // shorter vector.
        ASSERT_EQ(dir->entries.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            const ZipEntry& e = dir->entries[i];
            SCOPED_TRACE(e.name);
            EXPECT_EQ(e.name, entries[i].name);
            EXPECT_EQ(e.crc32, crc_of(entries[i].data));
            EXPECT_EQ(e.compressed_size, entries[i].data.size());
            EXPECT_EQ(e.uncompressed_size, entries[i].data.size());
            EXPECT_EQ(e.method, entries[i].method);
            EXPECT_EQ(e.flags, entries[i].flags);
            EXPECT_EQ(e.mod_time, entries[i].mod_time);
            EXPECT_EQ(e.mod_date, entries[i].mod_date);
            // Zip writes the version times ten: 45 stands for 4.5, the first with zip64, and 20
            // for 2.0.
            EXPECT_EQ(e.version_needed, zip64 ? 45 : 20);
            EXPECT_EQ(e.local_offset, zip.local_offsets[i]);
            // An extent runs from an entry's local header to the next entry's header, or to the
            // directory for the last one. It is therefore not just header plus compressed size:
            // whatever a writer puts after the data belongs to it and is copied along with the
            // entry.
            EXPECT_EQ(e.extent_end, i + 1 < 3 ? zip.local_offsets[i + 1] : zip.cd_offset);
        }
    }
}

// A package written by libarchive (deflate with data descriptors, as the update server's
// packages are built here) and one by Info-ZIP's zip, read from disk through a descriptor.
TEST(ZipDirectory, ReadsPackagesOfRealWritersThroughADescriptor) {
    TempHome home;
    const auto libarchive_zip = home.root() / "libarchive.zip";
    auto builder = testing::game_package("VeltarisNext", "build-7");
    builder.generated_file("VeltarisNext.app/Contents/Resources/big.pak", 300000, 9);
    ASSERT_TRUE(builder.write(libarchive_zip).has_value());

    std::vector<std::pair<std::filesystem::path, std::map<std::string, std::string>>> packages;
    std::map<std::string, std::string> expected;
    // Generated entries carry only a size and a seed, so their contents are produced again here.
    // Other entries hold their bytes directly.
    for (const auto& e : builder.entries()) {
        expected[e.name] = e.kind == testing::ZipBuilder::Kind::generated ? testing::generated_bytes(e.size, e.seed)
                                                                            : e.data;
    }
    packages.emplace_back(libarchive_zip, expected);

    // The shell looks for the program first, so a machine without it still runs the libarchive
    // half and the test does not fail for a missing tool.
    if (std::system("command -v zip >/dev/null 2>&1") == 0) {
        const auto tree = home.root() / "tree";
        std::filesystem::create_directories(tree / "a" / "b");
        std::ofstream(tree / "a" / "one.txt") << "one\n";
        std::ofstream(tree / "a" / "b" / "two.bin") << testing::generated_bytes(50000, 4);
        std::ofstream(tree / "three.txt") << std::string(10000, 'x');
        // As zip writes them, and with zip64 records forced (-fz) on a small file.
        for (const char* flags : {"", "-fz"}) {
            const auto info_zip = home.root() / (std::string("infozip") + flags + ".zip");
            // Changing into the tree makes the stored names relative, as the expected map has
            // them. The -z option reads the archive comment from standard input, where a line
            // holding a single dot ends it, so the here-document answers the prompt and the
            // command never waits for a terminal.
            std::string cmd = "cd '" + tree.string() + "' && zip -q -r -X " + flags + " -z '" + info_zip.string() +
                              "' a three.txt <<'EOF'\nan archive comment\n.\nEOF";
            ASSERT_EQ(std::system(cmd.c_str()), 0);
            // Recursion stores the folders as entries of their own, hence the empty contents for
            // "a/" and "a/b/". Leaving them out would fail the name lookup and the final count.
            packages.emplace_back(info_zip, std::map<std::string, std::string>{
                                                {"a/", ""},
                                                {"a/one.txt", "one\n"},
                                                {"a/b/", ""},
                                                {"a/b/two.bin", testing::generated_bytes(50000, 4)},
                                                {"three.txt", std::string(10000, 'x')}});
        }
    } else {
        std::cout << "[ NOTE ] Info-ZIP's zip is not installed: only libarchive's package is read\n";
    }

    for (const auto& [path, files] : packages) {
        SCOPED_TRACE(path.filename().string());
        std::ifstream in(path, std::ios::binary);
        // The whole file is also read into memory, so the local headers can be compared with what
        // the directory says about them.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The descriptor is closed right after the read and before the result is asserted, because
        // a failed ASSERT leaves the function and would leak it.
        auto dir = read_zip_directory_fd(fd);
        ::close(fd);
        ASSERT_TRUE(dir.has_value()) << dir.error();
        auto from_bytes = read_bytes(bytes);
        ASSERT_TRUE(from_bytes.has_value());
        auto where = locate_central_directory(std::string_view(bytes).substr(zip_tail_offset(bytes.size())), bytes.size());
        ASSERT_TRUE(where.has_value());
        // Only the package made with -fz should be recognised as zip64. This also proves that the
        // option took effect, without which the second Info-ZIP package would test nothing new.
        EXPECT_EQ(where->zip64, path.filename().string().find("-fz") != std::string::npos);
        // Reading through a descriptor and reading from memory have to agree in every field of
        // every entry.
        EXPECT_EQ(dir->entries, from_bytes->entries);

        std::map<std::string, std::string> seen;
        // Follows the extents from offset 0: each must start where the last one ended, and the
        // final one must end at the directory. Together they cover the local data without a hole,
        // so copying or fetching whole extents loses no byte.
        std::uint64_t at = 0;
        for (const auto& e : dir->entries) {
            EXPECT_EQ(e.local_offset, at) << e.name << ": extents are not back to back";
            at = e.extent_end;
            // A local header of this name starts the extent.
            EXPECT_EQ(bytes.substr(e.local_offset, 4), std::string("PK\x03\x04", 4)) << e.name;
            // The fixed part of a local header is 30 bytes and the name follows it directly.
            EXPECT_EQ(bytes.substr(e.local_offset + 30, e.name.size()), e.name);
            // An upper bound and not an equality, because an extent may also hold the local extra
            // field and, for streamed entries, a data descriptor after the data.
            EXPECT_LE(e.local_offset + 30 + e.name.size() + e.compressed_size, e.extent_end);
            seen[e.name] = "";
            auto want = files.find(e.name);
            // Each name read must be an expected one, and the count of distinct names below must
            // match. Together these show that no entry is missing and none was invented.
            ASSERT_NE(want, files.end()) << e.name;
            EXPECT_EQ(e.uncompressed_size, want->second.size()) << e.name;
            EXPECT_EQ(e.crc32, crc_of(want->second)) << e.name;
        }
        EXPECT_EQ(at, dir->cd_offset);
        EXPECT_EQ(seen.size(), files.size());
    }
}

// Two releases: one entry changed, one removed, one added, the rest the same.
struct Releases {
    // Entries are given in the order they are written. The order matters to the tests, since it
    // decides which unchanged entries are neighbours in both packages and can be copied as one
    // run.
    std::vector<RawZipEntry> old_entries, new_entries;
    std::set<std::string> unchanged;
};

// The new game script is one byte longer than the old, so even a.pak and b.pak sit one byte
// further on. new.pak takes the place of gone.pak between b.pak and c.pak, which breaks the
// unchanged paks into two runs in both packages.
Releases changed_release() {
    Releases r;
    r.old_entries = {
        {.name = "Game.app/"},
        {.name = "Game.app/Contents/MacOS/game", .data = "#!/bin/sh\necho build-1\n"},
        {.name = "Game.app/Contents/Resources/a.pak", .data = testing::generated_bytes(40000, 1)},
        {.name = "Game.app/Contents/Resources/b.pak", .data = testing::generated_bytes(30000, 2)},
        {.name = "Game.app/Contents/Resources/gone.pak", .data = testing::generated_bytes(5000, 5)},
        {.name = "Game.app/Contents/Resources/c.pak", .data = testing::generated_bytes(20000, 3)},
    };
    r.new_entries = {
        r.old_entries[0],
        {.name = "Game.app/Contents/MacOS/game", .data = "#!/bin/sh\necho build-2!\n"},
        r.old_entries[2],
        r.old_entries[3],
        {.name = "Game.app/Contents/Resources/new.pak", .data = testing::generated_bytes(7000, 6)},
        r.old_entries[5],
    };
    // Has to list exactly the entries shared by both lists above. The expected copy size is summed
    // over these names, so a change to either list needs the same change here.
    r.unchanged = {"Game.app/", "Game.app/Contents/Resources/a.pak", "Game.app/Contents/Resources/b.pak",
                   "Game.app/Contents/Resources/c.pak"};
    return r;
}

TEST(ZipDeltaPlan, CopiesUnchangedEntriesAndFetchesTheRest) {
    for (bool zip64 : {false, true}) {
        SCOPED_TRACE(zip64 ? "zip64" : "plain");
        Releases r = changed_release();
        RawZip kept = raw_zip(r.old_entries, {.zip64 = zip64});
        RawZip next = raw_zip(r.new_entries, {.zip64 = zip64});
        auto kept_dir = read_bytes(kept.bytes);
        auto next_dir = read_bytes(next.bytes);
        ASSERT_TRUE(kept_dir && next_dir);

        // Nothing in hand but the end record: every other byte is copied or fetched.
        const std::uint64_t tail_offset = next.end_offset;
        // With the tail starting at the plain end record, the zip64 end record and its locator
        // count as bytes to fetch. That is why both forms give the same sequence of steps.
        DeltaPlan plan = plan_delta(*kept_dir, *next_dir, tail_offset);
        EXPECT_EQ(execute(plan, kept.bytes, next.bytes, tail_offset), next.bytes);

        // The expected figure is summed from the offsets the package writer noted and not from the
        // directory under test, so an error in the reader's extents cannot cancel itself out.
        std::uint64_t unchanged_bytes = 0;
        for (std::size_t i = 0; i < r.new_entries.size(); ++i) {
            std::uint64_t end = i + 1 < r.new_entries.size() ? next.local_offsets[i + 1] : next.cd_offset;
            if (r.unchanged.count(r.new_entries[i].name)) unchanged_bytes += end - next.local_offsets[i];
        }
        EXPECT_EQ(plan.copy_bytes, unchanged_bytes);
        EXPECT_EQ(plan.tail_bytes, next.bytes.size() - tail_offset);
        // Each byte of the new package has exactly one source, so the fetched part is what remains
        // after the copied part and the tail.
        EXPECT_EQ(plan.fetch_bytes, next.bytes.size() - unchanged_bytes - plan.tail_bytes);
        // The directory entry, the changed game, two copied paks, the new pak, a copied pak,
        // the directory and end records to fetch, the end record in hand.
        using S = PlanStep::Source;
        std::vector<S> sources;
        for (const auto& s : plan.steps) sources.push_back(s.source);
        // Four entries are unchanged but only three kept steps appear: a.pak and b.pak follow each
        // other in both packages and become one copy. The last fetch is the directory, which
        // differs between the releases.
        EXPECT_EQ(sources, (std::vector<S>{S::kept, S::fetch, S::kept, S::fetch, S::kept, S::fetch, S::tail}));
    }
}

TEST(ZipDeltaPlan, UnchangedEntriesThatMovedAreCopiedFromWhereTheyWere) {
    Releases r = changed_release();
    // The new release grows an entry in front and a longer name for the game: every
    // unchanged entry lies elsewhere in the new package.
    r.new_entries.insert(r.new_entries.begin(), {.name = "README.txt", .data = "read me\n"});
    RawZip kept = raw_zip(r.old_entries);
    RawZip next = raw_zip(r.new_entries, {.comment = "second release"});
    auto kept_dir = read_bytes(kept.bytes);
    auto next_dir = read_bytes(next.bytes);
    ASSERT_TRUE(kept_dir && next_dir);

    DeltaPlan plan = plan_delta(*kept_dir, *next_dir, next.end_offset);
    EXPECT_EQ(execute(plan, kept.bytes, next.bytes, next.end_offset), next.bytes);
    std::size_t moved = 0;
    // A copy that moved reads from one offset and writes to another. A plan that used the output
    // offset for both would copy the wrong bytes, which the comparison above would also catch.
    for (const auto& s : plan.steps)
        if (s.source == PlanStep::Source::kept && s.source_offset != s.offset) ++moved;
    EXPECT_EQ(moved, 3u);  // the folder is joined to nothing; a.pak and b.pak are one run; c.pak
    // With README.txt in front, the indexes are 1 for the folder, 3 for a.pak, 4 for b.pak and 6
    // for c.pak. The ones left out are README.txt at 0, the changed game at 2 and new.pak at 5,
    // which are all fetched.
    EXPECT_EQ(plan.copy_bytes, next_dir->entries[1].extent_end - next_dir->entries[1].local_offset +
                                   next_dir->entries[3].extent_end - next_dir->entries[3].local_offset +
                                   next_dir->entries[4].extent_end - next_dir->entries[4].local_offset +
                                   next_dir->entries[6].extent_end - next_dir->entries[6].local_offset);

    // With the usual tail in hand, what it covers is taken from it and not copied or fetched.
    const std::uint64_t tail_offset = zip_tail_offset(next.bytes.size());
    // If the package fitted into the tail, this plan would be the same as the one for a tail at 0
    // below, and the mixed case would go untested.
    ASSERT_GT(tail_offset, 0u);
    DeltaPlan with_tail = plan_delta(*kept_dir, *next_dir, tail_offset);
    EXPECT_EQ(execute(with_tail, kept.bytes, next.bytes, tail_offset), next.bytes);
    // execute checks that fetch steps stop at the tail but does not check this for kept steps. The
    // exact total closes that gap: a copy reaching past tail_offset would leave fewer than
    // kZipTailBytes to take from the tail.
    EXPECT_EQ(with_tail.tail_bytes, kZipTailBytes);
    EXPECT_EQ(with_tail.steps.back().source, PlanStep::Source::tail);

    // A package smaller than the tail is wholly in hand: nothing is fetched or copied.
    DeltaPlan whole = plan_delta(*kept_dir, *next_dir, 0);
    // The whole package must come out as a single step from the start to the end of the file, even
    // though most of its entries are unchanged and could have been copied.
    ASSERT_EQ(whole.steps.size(), 1u);
    EXPECT_EQ(whole.steps[0], (PlanStep{PlanStep::Source::tail, 0, next.bytes.size(), 0}));
}

TEST(ZipDeltaPlan, ExecutesBetweenTwoLibarchivePackages) {
    auto old_builder = testing::game_package("VeltarisNext", "build-1");
    // world.pak has the same size and seed in both builders, so its contents are identical.
    // old.pak exists only in the first package and new.pak only in the second.
    old_builder.generated_file("VeltarisNext.app/Contents/Resources/world.pak", 200000, 1)
        .generated_file("VeltarisNext.app/Contents/Resources/old.pak", 3000, 2);
    auto new_builder = testing::game_package("VeltarisNext", "build-2");
    new_builder.generated_file("VeltarisNext.app/Contents/Resources/world.pak", 200000, 1)
        .generated_file("VeltarisNext.app/Contents/Resources/new.pak", 150000, 7);
    auto kept = old_builder.bytes();
    auto next = new_builder.bytes();
    ASSERT_TRUE(kept && next);
    auto kept_dir = read_bytes(*kept);
    auto next_dir = read_bytes(*next);
    ASSERT_TRUE(kept_dir.has_value()) << kept_dir.error();
    ASSERT_TRUE(next_dir.has_value()) << next_dir.error();

    const std::uint64_t tail_offset = zip_tail_offset(next->size());
    ASSERT_GT(tail_offset, 0u);
    DeltaPlan plan = plan_delta(*kept_dir, *next_dir, tail_offset);
    EXPECT_EQ(execute(plan, *kept, *next, tail_offset), *next);
    // Counts bytes as packed, extents included. The bound holds only while the generated data does
    // not deflate to much less than its size, the tail stays clear of world.pak, and both packages
    // give that entry the same time, since a new time alone causes a fetch.
    EXPECT_GT(plan.copy_bytes, 200000u);  // world.pak and the folders
    EXPECT_GT(plan.fetch_bytes, 0u);
}

TEST(ZipDeltaPlan, AnEntryWhoseTimeOrSizeChangedIsFetched) {
    std::vector<RawZipEntry> old_entries = {{.name = "a", .data = "same bytes"}, {.name = "b", .data = "other"}};
    auto new_entries = old_entries;
    // A copy takes the local header along with the data. Copying this entry would put the old time
    // into the new package, so equal contents are not enough to keep it.
    new_entries[0].mod_time = 0x7000;        // same bytes, a new time in its local header
    new_entries[1].data = "othe\x72";        // same bytes
    // Flipping the lowest bit guarantees a CRC other than the kept entry's, while name, size and
    // data stay the same. The plan has only the two directories to go by, so it must treat the
    // entry as changed.
    new_entries[1].crc32 = crc_of("other") ^ 1;  // a directory that lies about the CRC
    RawZip kept = raw_zip(old_entries);
    RawZip next = raw_zip(new_entries);
    auto kept_dir = read_bytes(kept.bytes);
    auto next_dir = read_bytes(next.bytes);
    ASSERT_TRUE(kept_dir && next_dir);
    DeltaPlan plan = plan_delta(*kept_dir, *next_dir, next.end_offset);
    // Neither entry may be copied. The result still equals the new package, since everything
    // before the tail is fetched from it.
    EXPECT_EQ(plan.copy_bytes, 0u);
    EXPECT_EQ(execute(plan, kept.bytes, next.bytes, next.end_offset), next.bytes);
}

// Hostile directories: each one refused with a sentence, none crashes.
TEST(ZipDirectory, RefusesHostileDirectories) {
    // The starting point for the cases: a folder at index 0 and files at 1 and 2. The damage below
    // refers to these indexes and to the seven letters of "dir/one", so renaming or reordering
    // entries would shift the bytes being overwritten.
    const std::vector<RawZipEntry> sound = {
        {.name = "dir/"},
        {.name = "dir/one", .data = "first file"},
        {.name = "dir/two", .data = std::string(300, 't')},
    };
    // The text in what also serves as the key into the table of expected sentences and so must be
    // unique. damage edits the finished package, and is null where the entries themselves are
    // already the fault.
    struct Case {
        const char* what;
        bool zip64;
        std::vector<RawZipEntry> entries;
        std::function<void(RawZip&)> damage;
    };
    // Renames the middle entry in a copy of the sound list. The name with a NUL is built with an
    // explicit length of 12, being 7 letters, the NUL and "../x", because a plain literal would
    // stop at the NUL and give a valid name.
    auto named = [&](std::string name) {
        auto e = sound;
        e[1].name = std::move(name);
        return e;
    };
    // Gives the file offset of a field in central record i. The fields used are 0 signature, 8
    // flags, 20 compressed size, 28 name length, 30 extra length, 34 disk number and 42 local
    // offset. The name starts at 46, so 46 + 7 + 2 skips "dir/one" and the extra field's two-byte
    // id to reach its length.
    auto cd = [](const RawZip& z, int i, int field) { return z.central_offsets.at(i) + field; };
    // A record takes at least 46 bytes. Three sound records need 3 * 46 + 4 + 7 + 7 = 156, less
    // than the 184 that a count of 4 calls for, so the size check refuses it. With a 60 letter
    // name the directory grows to 209 bytes, passes that check, and fails only once the records
    // run out. Both cases are needed to reach both refusals.
    const std::vector<Case> cases = {
        {"local offset outside the file", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 42), 0x7FFFFFF0, 4); }},
        {"local offset inside the directory", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 2, 42), z.cd_offset + 2, 4); }},
        {"overlapping entries", false, sound,
         [&](RawZip& z) { put_le(z.bytes, cd(z, 2, 42), z.local_offsets[1] + 20, 4); }},
        {"two entries at one offset", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 2, 42), z.local_offsets[1], 4); }},
        {"a compressed size past the next entry", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 20), 5000, 4); }},
        {"count larger than the records", false, sound,
         [&](RawZip& z) { put_le(z.bytes, z.end_offset + 8, 4, 2), put_le(z.bytes, z.end_offset + 10, 4, 2); }},
        {"count larger than the records that fit", false, named(std::string(60, 'n')),
         [&](RawZip& z) { put_le(z.bytes, z.end_offset + 8, 4, 2), put_le(z.bytes, z.end_offset + 10, 4, 2); }},
        {"count smaller than the records", false, sound,
         [&](RawZip& z) { put_le(z.bytes, z.end_offset + 8, 2, 2), put_le(z.bytes, z.end_offset + 10, 2, 2); }},
        {"counts of the disk and the total differ", false, sound, [&](RawZip& z) { put_le(z.bytes, z.end_offset + 8, 2, 2); }},
        {"huge count", false, sound,
         [&](RawZip& z) { put_le(z.bytes, z.end_offset + 8, 0xFFFE, 2), put_le(z.bytes, z.end_offset + 10, 0xFFFE, 2); }},
        {"huge zip64 count", true, sound,
         [&](RawZip& z) { put_le(z.bytes, z.zip64_end_offset + 24, 1ull << 40, 8), put_le(z.bytes, z.zip64_end_offset + 32, 1ull << 40, 8); }},
        {"directory offset past the end", false, sound, [&](RawZip& z) { put_le(z.bytes, z.end_offset + 16, z.cd_offset + 1000, 4); }},
        {"directory size past the end", false, sound, [&](RawZip& z) { put_le(z.bytes, z.end_offset + 12, z.cd_size + 1000, 4); }},
        {"zip64 directory past the end", true, sound,
         [&](RawZip& z) { put_le(z.bytes, z.zip64_end_offset + 48, 0xFFFFFFFFFFFFFF00ull, 8); }},
        {"zip64 directory size overflows", true, sound,
         [&](RawZip& z) { put_le(z.bytes, z.zip64_end_offset + 40, 0xFFFFFFFFFFFFFFFFull, 8); }},
        {"comment length longer than the comment", false, sound, [&](RawZip& z) { put_le(z.bytes, z.end_offset + 20, 5, 2); }},
        {"comment length shorter than the comment", false, sound, [&](RawZip& z) {
             // Eight bytes now follow the end record while its length field, set next, admits to
             // three. The record then ends five bytes before the end of the file, so it does not
             // count as an end record.
             z.bytes += "trailing";
             put_le(z.bytes, z.end_offset + 20, 3, 2);
         }},
        {"zip64 locator pointing outside the file", true, sound,
         [&](RawZip& z) { put_le(z.bytes, z.locator_offset + 8, z.bytes.size() + 100, 8); }},
        {"zip64 locator pointing at no zip64 record", true, sound,
         [&](RawZip& z) { put_le(z.bytes, z.locator_offset + 8, z.cd_offset, 8); }},
        {"zip64 locator pointing back by 2^64", true, sound,
         [&](RawZip& z) { put_le(z.bytes, z.locator_offset + 8, 0xFFFFFFFFFFFFFFF0ull, 8); }},
        {"zip64 record size lies", true, sound, [&](RawZip& z) { put_le(z.bytes, z.zip64_end_offset + 4, 0xFFFFFFFFFFFFFFF8ull, 8); }},
        {"zip64 record disagrees with the end record", true, sound, [&](RawZip& z) { put_le(z.bytes, z.end_offset + 10, 2, 2); }},
        {"zip64 extra field missing", true, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 0, 30), 0, 2); }},
        {"zip64 extra field too short", true, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 46 + 7 + 2), 16, 2); }},
        {"extra field runs past its record", true, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 46 + 7 + 2), 400, 2); }},
        {"split over disks", false, sound, [&](RawZip& z) { put_le(z.bytes, z.end_offset + 4, 1, 2); }},
        {"entry on another disk", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 34), 1, 2); }},
        {"record without its signature", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 0), 0x12345678, 4); }},
        {"record cut short by its name length", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 2, 28), 500, 2); }},
        {"duplicate name", false, {sound[0], sound[1], {.name = "dir/one", .data = "again"}}, nullptr},
        {"duplicate name through \"./\"", false, {sound[0], sound[1], {.name = "./dir//one", .data = "again"}}, nullptr},
        {"\"../x\"", false, named("../x"), nullptr},
        {"\"dir/../../x\"", false, named("dir/../../x"), nullptr},
        {"absolute name", false, named("/etc/passwd"), nullptr},
        {"backslash \"..\"", false, named("..\\x"), nullptr},
        {"NUL in a name", false, named(std::string("dir/one\0../x", 12)), nullptr},
        {"empty name", false, named(""), nullptr},
        {"encrypted entry", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 8), 0x0001, 2); }},
        {"strongly encrypted entry", false, sound, [&](RawZip& z) { put_le(z.bytes, cd(z, 1, 8), 0x0041, 2); }},
        {"no end record", false, sound, [&](RawZip& z) { z.bytes.resize(z.end_offset); }},
        {"nothing but an end record's start", false, sound, [&](RawZip& z) { z.bytes = z.bytes.substr(z.end_offset, 10); }},
    };
    // What each refusal says (one sentence, for the log).
    const std::map<std::string, std::string> says = {
        {"local offset outside the file", "an entry lies outside the local data"},
        {"local offset inside the directory", "an entry lies outside the local data"},
        {"overlapping entries", "entries overlap"},
        {"two entries at one offset", "entries overlap"},
        {"a compressed size past the next entry", "entries overlap"},
        {"count larger than the records", "the central directory is too small for its entry count"},
        {"count smaller than the records", "the central directory holds more records than it counts"},
        {"counts of the disk and the total differ", "the package is split over several disks"},
        {"huge count", "the central directory is too small for its entry count"},
        {"huge zip64 count", "the central directory claims too many entries"},
        {"directory offset past the end", "the central directory does not end where the end records start"},
        {"directory size past the end", "the central directory does not end where the end records start"},
        {"zip64 directory past the end", "the central directory does not end where the end records start"},
        {"zip64 directory size overflows", "the central directory is too large"},
        {"comment length longer than the comment", "no end of central directory record at the end of the file"},
        {"comment length shorter than the comment", "no end of central directory record at the end of the file"},
        {"zip64 locator pointing outside the file", "the zip64 locator points outside the end of the file"},
        {"zip64 locator pointing at no zip64 record", "the zip64 locator points at no zip64 end record"},
        {"zip64 locator pointing back by 2^64", "the zip64 locator points outside the end of the file"},
        {"zip64 record size lies", "the zip64 end record does not end at its locator"},
        {"zip64 record disagrees with the end record", "the end record and the zip64 end record disagree"},
        {"zip64 extra field missing", "an entry lacks the zip64 extra field its sizes call for"},
        {"zip64 extra field too short", "a zip64 extra field is too short"},
        {"extra field runs past its record", "an extra field runs past its record"},
        {"split over disks", "the package is split over several disks"},
        {"entry on another disk", "the package is split over several disks"},
        {"record without its signature", "a central directory record has no signature"},
        {"record cut short by its name length", "a central directory record is cut short"},
        {"duplicate name", "the package names one entry twice"},
        {"duplicate name through \"./\"", "the package names one entry twice"},
        {"\"../x\"", "an entry name leads outside the package"},
        {"\"dir/../../x\"", "an entry name leads outside the package"},
        {"absolute name", "an entry name leads outside the package"},
        {"backslash \"..\"", "an entry name leads outside the package"},
        {"NUL in a name", "an entry name holds a NUL byte"},
        {"empty name", "an entry name leads outside the package"},
        {"encrypted entry", "the package holds an encrypted entry"},
        {"strongly encrypted entry", "the package holds an encrypted entry"},
        {"no end record", "no end of central directory record at the end of the file"},
        {"nothing but an end record's start", "the file is too short for a zip package"},
        {"count larger than the records that fit", "the central directory holds fewer records than it counts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own package, so the damage of one cannot reach the next.
        RawZip z = raw_zip(c.entries, {.zip64 = c.zip64});
        if (c.damage) c.damage(z);
        auto dir = read_bytes(z.bytes);
        // The entry count in the message is evaluated only when the check fails, which is when a
        // directory exists to count. A failure here ends the whole test, leaving the later cases
        // unrun.
        ASSERT_FALSE(dir.has_value()) << "read " << dir->entries.size() << " entries";
        EXPECT_FALSE(dir.error().empty());
        // Comparing the exact sentence shows that the intended check refused the package and not
        // an earlier one by chance. A new case needs a row in the table as well: at() throws for a
        // name it does not find.
        EXPECT_EQ(dir.error(), says.at(c.what));
        EXPECT_EQ(dir.error().find('\n'), std::string::npos);
    }
    // The sound package itself reads, in both forms, so that each refusal above is the damage's.
    for (bool zip64 : {false, true}) EXPECT_TRUE(read_bytes(raw_zip(sound, {.zip64 = zip64}).bytes).has_value());
}

TEST(ZipDirectory, RefusesDirectoryBytesThatAreNotOfTheStatedSize) {
    RawZip z = raw_zip({{.name = "a", .data = "x"}});
    // The whole file is passed as its own tail, which is valid as long as the bytes reach to the
    // stated end of the file.
    auto where = locate_central_directory(z.bytes, z.bytes.size());
    ASSERT_TRUE(where.has_value());
    std::string_view all(z.bytes);
    // One byte fewer than the location promises, as after a short download, must be refused and
    // not read as far as it goes.
    EXPECT_FALSE(read_central_directory(all.substr(z.cd_offset, z.cd_size - 1), *where, z.bytes.size()).has_value());
    // The directory bytes are right this time, but the stated file size ends where the directory
    // begins, so the location lies outside the file.
    EXPECT_FALSE(read_central_directory(all.substr(z.cd_offset, z.cd_size), *where, z.cd_offset).has_value());
    EXPECT_FALSE(locate_central_directory(all, z.bytes.size() - 1).has_value());  // a tail longer than the file
}

}  // namespace
}  // namespace veltaris
