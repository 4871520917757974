/*
 * Exercises the small file a launch leaves for the game, the one argument the game is started
 * with, and the search for the application bundle around an executable. The handoff tests call
 * write_pilot_handoff on a fresh temporary folder, mostly with a chosen clock, and then look at
 * the returned path or error and at what is on disk. That clock decides both the file's name and
 * which earlier files count as old. Several tests change state of the whole process, such as the
 * umask or a resource limit, and put it back before they assert on the result.
 */
#include "launch/launch.h"

#include "platform/files.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// The exact bytes of a handoff: 31 of them, with no line break at the end.
constexpr std::string_view kContent = R"({"schema":"veltaris-launch-v1"})";

// Each test gets its own root. The user data path below it is only named, not created, so the code
// under test has to make the missing folders itself.
class HandoffTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "veltaris-handoff-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, which is why it gets the string's own
        // buffer and why tmpl holds the real path afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        user_data_ = root_ / "simulators" / "next" / "userdata";
    }
    void TearDown() override {
        // The error code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path handoffs() const { return user_data_ / "handoffs"; }
    // Lists the handoff folder. A folder that does not exist gives an empty list and no exception,
    // so "nothing was written" can be checked even where the folder was never made.
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (fs::directory_iterator it(handoffs(), ec), end; !ec && it != end; it.increment(ec))
            out.push_back(it->path());
        return out;
    }
    // The nanoseconds come as text so that a test spells out the digits it expects, instead of
    // repeating the conversion it is checking.
    static std::string name_for(std::string_view nanos) {
        return "veltaris-launch-" + std::to_string(::getpid()) + "-" + std::string(nanos) + ".json";
    }

    fs::path root_;
    fs::path user_data_;
};

// Follows links and keeps the permission bits together with setuid, setgid and sticky. A missing
// file gives 0, which cannot be mistaken for the expected 0600 or 0644.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST_F(HandoffTest, FreshFolderGetsOneCompactOwnerOnlyFileNamedAfterPidAndNanoseconds) {
    // The two clock readings bracket the call, so the number in the name can be checked without
    // knowing the exact instant.
    auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    auto written = write_pilot_handoff(user_data_);
    auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(written) << written.error();

    EXPECT_EQ(written->parent_path(), handoffs());
    std::smatch m;
    std::string name = written->filename().string();
    // regex_match has to cover the whole name, so extra text on either side fails. The second
    // group refuses a leading zero.
    ASSERT_TRUE(std::regex_match(name, m, std::regex("veltaris-launch-([0-9]+)-([1-9][0-9]*)\\.json")));
    EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
    long long nanos = std::stoll(m[2].str());
    EXPECT_GE(nanos, before);
    EXPECT_LE(nanos, after);

    auto bytes = platform::read_file(*written);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, kContent);
    EXPECT_EQ(bytes->size(), 31u);
    EXPECT_EQ(mode_of(*written), 0600u);
    EXPECT_EQ(files().size(), 1u);
}

// The number must be one count of nanoseconds, not seconds and a fraction glued together:
// 1700000000 s and 5 ns give 1700000000000000005, with the zeros between kept. Just under a second
// gives 999999999 without padding, and the epoch itself gives a single 0.
TEST_F(HandoffTest, NameCountsWholeNanosecondsWithoutLeadingZeros) {
    struct Case {
        system_clock::time_point at;
        std::string nanos;
    };
    const Case cases[] = {
        {system_clock::time_point(seconds(1700000000) + nanoseconds(5)), "1700000000000000005"},
        {system_clock::time_point(seconds(1700000000)), "1700000000000000000"},
        {system_clock::time_point(nanoseconds(999999999)), "999999999"},
        {system_clock::time_point(seconds(1)), "1000000000"},
        {system_clock::time_point(), "0"},
    };
    for (const auto& c : cases) {
        auto written = write_pilot_handoff(user_data_, c.at);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(written->filename().string(), name_for(c.nanos));
    }
    // All five files remain. They were modified just now, later than any of the clocks passed in,
    // so none of them looks a day old to the sweep.
    EXPECT_EQ(files().size(), std::size(cases));
}

TEST_F(HandoffTest, ModeIsOwnerOnlyWhateverTheUmask) {
    // A mask of 0777 strips every bit from the mode asked for at creation, so 0600 is reached only
    // if the mode is also set explicitly. The first round, with mask 0, creates the folders, and
    // the later rounds concern the file alone.
    for (mode_t mask : {mode_t(0), mode_t(0077), mode_t(0777)}) {
        // The mask belongs to the whole process. It is put back straight after the call, before
        // any assertion can leave the test early.
        mode_t old = ::umask(mask);
        auto written = write_pilot_handoff(user_data_);
        ::umask(old);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(mode_of(*written), 0600u) << "umask " << std::oct << mask;
        auto bytes = platform::read_file(*written);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, kContent);
    }
}

// Without a given time each call reads the clock anew, so two launches of one process differ in
// the nanosecond part of the name.
TEST_F(HandoffTest, TwoWritesMakeTwoFilesThatBothStay) {
    auto first = write_pilot_handoff(user_data_);
    auto second = write_pilot_handoff(user_data_);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(fs::exists(*first));
    EXPECT_TRUE(fs::exists(*second));
}

TEST_F(HandoffTest, ExistingEntryOfTheSameNameIsLeftUntouched) {
    // A fixed time makes the name predictable, ending in 042, so the file planted under it is
    // certain to collide.
    auto at = system_clock::time_point(seconds(1700000000) + nanoseconds(42));
    fs::create_directories(handoffs());
    fs::path clash = handoffs() / name_for("1700000000000000042");
    {
        std::ofstream out(clash);
        out << "the game's own notes";
    }
    ::chmod(clash.c_str(), 0644);

    // The collision is an error, with no second try under another name. Content and mode are
    // checked afterwards, since truncating or a chmod would each harm the existing file.
    auto written = write_pilot_handoff(user_data_, at);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Cannot save the pilot handoff.");
    EXPECT_EQ(*platform::read_file(clash), "the game's own notes");
    EXPECT_EQ(mode_of(clash), 0644u);
}

TEST_F(HandoffTest, LinkOfTheSameNameIsNotFollowed) {
    auto at = system_clock::time_point(seconds(1700000000) + nanoseconds(7));
    fs::create_directories(handoffs());
    // The target is deliberately missing. An ordinary creating open would go through the dangling
    // link and make it, so its absence afterwards shows the link was not followed.
    fs::path target = root_ / "elsewhere.json";
    fs::create_symlink(target, handoffs() / name_for("1700000000000000007"));

    auto written = write_pilot_handoff(user_data_, at);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Cannot save the pilot handoff.");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(HandoffTest, HandoffFolderThatCannotBeMadeIsReported) {
    fs::create_directories(user_data_);
    {
        // A plain file where the folder should be makes creating the folder fail. The "prepare"
        // sentence tells this apart from a failure to write the file.
        std::ofstream out(handoffs());
        out << "not a folder";
    }
    auto written = write_pilot_handoff(user_data_);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "Cannot prepare the pilot handoff.");

    // A user data folder that is itself a file.
    fs::path file = root_ / "plain-file";
    { std::ofstream out(file); }
    auto under_file = write_pilot_handoff(file);
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error(), "Cannot prepare the pilot handoff.");
}

TEST_F(HandoffTest, ClockBeforeTheEpochIsAnErrorAndWritesNothing) {
    // One second before the epoch would make the count negative, which the name has no form for.
    // The test leaves the wording open and only rules out the sentence for a failed save.
    auto written = write_pilot_handoff(user_data_, system_clock::time_point(seconds(-1)));
    ASSERT_FALSE(written);
    EXPECT_FALSE(written.error().empty());
    EXPECT_NE(written.error(), "Cannot save the pilot handoff.");
    EXPECT_TRUE(files().empty());
}

// A file size limit makes the write fail part-way (EFBIG), as a full disk would.
TEST_F(HandoffTest, FailedWriteLeavesNoPartialFile) {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write returns
    // an error that the code can handle.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // With a limit of 10 the first 10 of the 31 bytes fit and the rest fails. With 0 not even the
    // first byte is written. Both must end with the file removed.
    for (rlim_t limit : {rlim_t(10), rlim_t(0)}) {
        struct rlimit small = old;
        // Only the soft limit is lowered, because a process without privileges could not raise its
        // hard limit again.
        small.rlim_cur = limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto written = write_pilot_handoff(user_data_);
        ::setrlimit(RLIMIT_FSIZE, &old);
        // The old limit is back by now, so it cannot cut short whatever the test program itself
        // writes to a file.
        ASSERT_FALSE(written) << "limit " << limit;
        EXPECT_EQ(written.error(), "Cannot save the pilot handoff.");
        EXPECT_TRUE(files().empty()) << "limit " << limit;
    }
    std::signal(SIGXFSZ, old_handler);
}

// Handoff files of earlier launches go once they are more than a day old; everything else in
// the folder stays: younger handoff files, other names, links and folders, and the file
// this launch wrote.
TEST_F(HandoffTest, HandoffFilesOlderThanADayAreSweptAtLaunch) {
    fs::create_directories(handoffs());
    auto now = system_clock::now();
    // Creates a file and sets its times back by the given age. Times are cut to whole seconds,
    // which is harmless because every age here is at least an hour away from the one-day boundary.
    auto plant = [&](const std::string& name, system_clock::duration age) {
        fs::path p = handoffs() / name;
        std::ofstream(p) << kContent;
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = system_clock::to_time_t(now - age);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return p;
    };
    // 25 and 23 hours lie on either side of the boundary. The pid in a name does not matter: these
    // belong to made-up processes and are swept all the same.
    fs::path old_one = plant("veltaris-launch-1-1000.json", hours(25));
    fs::path very_old = plant("veltaris-launch-77-5.json", hours(24 * 400));
    fs::path young = plant("veltaris-launch-2-2000.json", hours(23));
    fs::path other_name = plant("notes.json", hours(48));
    // This name begins like a handoff but goes on after .json, so it shows that the whole name has
    // to match.
    fs::path other_suffix = plant("veltaris-launch-3-3000.json.bak", hours(48));
    fs::path old_target = root_ / "outside.json";
    std::ofstream(old_target) << "keep me";
    fs::path link = handoffs() / "veltaris-launch-4-4000.json";
    fs::create_symlink(old_target, link);
    struct timespec old_times[2] = {{system_clock::to_time_t(now - hours(48)), 0}, {system_clock::to_time_t(now - hours(48)), 0}};
    // The flag ages the link itself. Without it the target's times would change, and the link
    // would stay for being young and not for being a link.
    ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
    fs::path folder = handoffs() / "veltaris-launch-5-5000.json";
    fs::create_directory(folder);
    ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), old_times, 0), 0);

    // The same now that the ages were measured from is passed in, so the result does not depend on
    // how long the planting took.
    auto written = write_pilot_handoff(user_data_, now);
    ASSERT_TRUE(written) << written.error();

    EXPECT_FALSE(fs::exists(old_one));
    EXPECT_FALSE(fs::exists(very_old));
    for (const auto& kept : {young, other_name, other_suffix, folder, *written}) EXPECT_TRUE(fs::exists(kept)) << kept;
    // exists would follow the link and answer for its target, so the link and the target are
    // checked one by one.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(old_target));

    // The file just written is never swept, even when the clock says it is old: a launch
    // whose clock runs two days ahead keeps its own file.
    auto ahead = write_pilot_handoff(user_data_, now + hours(48));
    // The new file's modification time is the real present, 48 hours before the clock passed in.
    // By age alone it would be swept, so it has to be excluded by being this launch's own.
    ASSERT_TRUE(ahead) << ahead.error();
    EXPECT_TRUE(fs::exists(*ahead));
    // Against the later clock this file is 23 + 48 = 71 hours old, and the one from the first call
    // about 48, so both go now.
    EXPECT_FALSE(fs::exists(young));
    EXPECT_FALSE(fs::exists(*written));
}

// A folder name that is not UTF-8 is still the folder's name: its bytes go to the game as
// they are, never replaced by U+FFFD (which would name another folder).
TEST(LaunchArguments, UserDirIsTheOnlyGameArgumentWithTheFolderBytesUnchanged) {
    EXPECT_EQ(launch_arguments("/home/pilot/.local/share/x/simulators/next/userdata"),
              std::vector<std::string>{"-UserDir=/home/pilot/.local/share/x/simulators/next/userdata"});
    // The literal is split after \xff because a hex escape takes every hex digit that follows, and
    // the d of the folder name would become part of it.
    EXPECT_EQ(launch_arguments("/tmp/p\xff" "d/user data"), std::vector<std::string>{"-UserDir=/tmp/p\xff" "d/user data"});
    // Mixes a valid two-byte UTF-8 sequence, \xc3\xa9, with bytes that are not valid, so
    // converting only some parts of the path would show as well.
    EXPECT_EQ(launch_arguments("/home/\xff\xfe/\xc3\xa9t\xe9"),
              std::vector<std::string>{"-UserDir=/home/\xff\xfe/\xc3\xa9t\xe9"});
}

TEST(EnclosingBundle, FirstAppComponentFromTheExecutableUp) {
    struct Case {
        fs::path executable;
        std::optional<fs::path> bundle;
    };
    // The nearest match going up wins: VeltarisNext.app inside Outer.app is chosen, and an
    // executable itself named Helper.app counts as its own bundle. The ending is compared with its
    // case, must be the whole extension, and needs a name before it, so .APP, .apps and a bare
    // .app give nothing. Relative paths stay relative.
    const Case cases[] = {
        {"/g/game/VeltarisNext.app/Contents/MacOS/VeltarisNext", fs::path("/g/game/VeltarisNext.app")},
        {"/Apps/Outer.app/game/VeltarisNext.app/Contents/MacOS/VeltarisNext",
         fs::path("/Apps/Outer.app/game/VeltarisNext.app")},
        {"/g/game/VeltarisNext.app/Contents/MacOS/Helper.app", fs::path("/g/game/VeltarisNext.app/Contents/MacOS/Helper.app")},
        {"/g/game/VeltarisNext.APP/Contents/MacOS/VeltarisNext", std::nullopt},
        {"/g/game/VeltarisNext.apps/Contents/MacOS/VeltarisNext", std::nullopt},
        {"/g/game/.app/Contents/MacOS/VeltarisNext", std::nullopt},
        {"relative/VeltarisNext.app/Contents/MacOS/x", fs::path("relative/VeltarisNext.app")},
        {"relative/x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(enclosing_bundle(c.executable), c.bundle) << c.executable;
}

}  // namespace
}  // namespace veltaris
