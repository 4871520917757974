// The pilot's launch options: split like shell words, never run through a shell, and handed
// to the real stand-in game after the launcher's two arguments, byte for byte.
#include "launch/launch.h"
#include "launch/launch_options.h"
#include "launch/pilot_settings.h"

#include "bridge/dispatcher.h"
#include "platform/files.h"
#include "settings/config.h"
#include "support/fake_game.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

TEST(LaunchOptionsSplit, WordsAsAShellWouldSplitThem) {
    struct Case {
        const char* text;
        Words words;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"-windowed -fps 60", {"-windowed", "-fps", "60"}},
        {"  -a   -b  ", {"-a", "-b"}},
        {R"(-name "Top Gun" -x)", {"-name", "Top Gun", "-x"}},
        {R"(-path='/a b/c' -y)", {"-path=/a b/c", "-y"}},
        {R"('it''s' "")", {"its", ""}},
        {R"(a\ b c\"d)", {"a b", "c\"d"}},
        {R"("say \"hi\" \\ \$HOME \n")", {R"(say "hi" \ $HOME \n)"}},
        {R"('no $expansion; `here` | && >out')", {"no $expansion; `here` | && >out"}},
        {"$(reboot) ;rm -rf ~", {"$(reboot)", ";rm", "-rf", "~"}},
        {"-héllo \"wörld\"", {"-héllo", "wörld"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto words = split_launch_options(c.text);
        ASSERT_TRUE(words) << words.error();
        EXPECT_EQ(*words, c.words);
    }
}

TEST(LaunchOptionsSplit, RefusesWhatCannotBeSplit) {
    // Three unfinished forms, two forbidden characters and one text a single character over the
    // limit. The explicit length 3 is needed because a string built from "a\0b" alone would end at
    // the NUL and be the valid word a.
    for (std::string text : {std::string("-name \"Top Gun"), std::string("'open"), std::string("tail\\"),
                             std::string("a\nb"), std::string("a\0b", 3), std::string(kMaxLaunchOptions + 1, 'x')}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(split_launch_options(text));
    }
    EXPECT_EQ(split_launch_options("-name \"Top Gun").error(), kUnclosedQuote);
}

// No way of writing a line break or a NUL gets one into a word: quoted, unquoted or after a
// backslash, each is refused with the same sentence.
TEST(LaunchOptionsSplit, EveryLineBreakAndNulIsRefusedWithOneSentence) {
    using namespace std::string_literals;
    // The s suffix keeps the NULs: without it "\0" would become the empty text, which splits into
    // no words and is accepted. The multi-byte sequences are line breaks outside ASCII, so looking
    // for \n and \r alone is not enough.
    for (const std::string& text :
         {"-a\\\n-b"s, "-a\\\0-b"s, "-a\\\r"s, "\"-a\\\n\""s, "'-a\n'"s, "\"x\0y\""s, "-a\n"s, "\n"s,
          "-a\r\n-b"s, "-a\v-b"s, "-a\f-b"s, "-a\\\xC2\x85"s, "-a\xE2\x80\xA8-b"s, "'-a\xE2\x80\xA9'"s, "\0"s}) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto words = split_launch_options(text);
        ASSERT_FALSE(words) << "split into " << ::testing::PrintToString(*words);
        EXPECT_EQ(words.error(), "The launch options must be one line of text.");
    }
    // Other characters outside ASCII stay as typed.
    EXPECT_EQ(split_launch_options("-name \xE2\x80\x94" "Ace\xE2\x80\x94"), (Words{"-name", "\xE2\x80\x94" "Ace\xE2\x80\x94"}));
}

// The tests store values through the setters and then look at them from three sides: the JSON of
// pilot_settings_json, the raw settings file and read_config. Each test has a new home, with no
// limit or options set.
class PilotSettingsTest : public ::testing::Test {
protected:
    TempHome home;
};

TEST_F(PilotSettingsTest, StoredAsMembersOlderLaunchersIgnore) {
    EXPECT_EQ(pilot_settings_json(home.app()), (Json{{"download_speed_limit", nullptr},
                                                     {"launch_options", Json::object()},
                                                     {"keep_download", true},
                                                     {"kept_download_bytes", 0}}));
    // The text is in MB/s of 1048576 bytes and the stored number in bytes per second, so "5"
    // becomes 5242880 and "2.5" further down 2621440.
    ASSERT_TRUE(set_download_limit(home.app(), "5"));
    ASSERT_TRUE(set_launch_options(home.app(), R"(-name "Top Gun")", SimulatorId::next));
    EXPECT_EQ(pilot_settings_json(home.app()),
              (Json{{"download_speed_limit", 5 * 1048576},
                    {"launch_options", {{"next", R"(-name "Top Gun")"}}},
                    {"keep_download", true},
                    {"kept_download_bytes", 0}}));
    const Json file = Json::parse(*platform::read_file(home.config_file()));
    EXPECT_EQ(file["download_speed_limit"], 5 * 1048576);
    EXPECT_EQ(file["launch_options"], (Json{{"next", R"(-name "Top Gun")"}}));
    // The records an older launcher reads are as they were.
    EXPECT_TRUE(file.contains("next") && file["next"].contains("install_root"));

    ASSERT_TRUE(set_download_limit(home.app(), "2.5"));
    EXPECT_EQ(read_config(home.app()).download_speed_limit, 2621440u);
    ASSERT_TRUE(set_download_limit(home.app(), std::nullopt));
    // Blank options count as none. Taking out the only simulator's entry takes the whole member
    // out of the file, rather than leaving an empty object.
    ASSERT_TRUE(set_launch_options(home.app(), "  ", SimulatorId::next));
    const Json cleared = Json::parse(*platform::read_file(home.config_file()));
    EXPECT_FALSE(cleared.contains("download_speed_limit"));
    EXPECT_FALSE(cleared.contains("launch_options"));
}

TEST_F(PilotSettingsTest, RefusesBadValuesAndKeepsTheOldOnes) {
    ASSERT_TRUE(set_download_limit(home.app(), "5"));
    ASSERT_TRUE(set_launch_options(home.app(), "-a", SimulatorId::next));
    // 0, 0.05, 1001 and -1 lie outside the range; the rest are not plain decimal numbers. A
    // general number parser would take 1e3 as the allowed 1000, so the form of the text has to be
    // checked as well.
    for (const char* bad : {"0", "0.05", "1001", "-1", "5 MB", "1e3", "1.2.3", ".", "nan"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(set_download_limit(home.app(), bad).error(), "Enter a download speed limit from 0.1 to 1000 MB/s.");
    }
    EXPECT_EQ(set_launch_options(home.app(), "'open", SimulatorId::next).error(), kUnclosedQuote);
    EXPECT_EQ(read_config(home.app()).download_speed_limit, 5u * 1048576);
    EXPECT_EQ(read_config(home.app()).launch_options.at(SimulatorId::next), "-a");
}

// A settings file with members this launcher cannot use still gives the accounts beside them.
TEST_F(PilotSettingsTest, UnusableMembersAreDroppedNotTheSettings) {
    // Dropping is done entry by entry: the number 7 for next goes, while the text for classic
    // beside it stays.
    auto parsed = parse_config(R"({"accounts":[{"email":"a@b.c","remember":true,"refresh_token":null}],
        "active_email":"a@b.c","download_speed_limit":"fast","launch_options":{"next":7,"classic":"-x"}})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->active_email, "a@b.c");
    EXPECT_EQ(parsed->download_speed_limit, std::nullopt);
    EXPECT_EQ(parsed->launch_options, (std::map<SimulatorId, std::string>{{SimulatorId::classic, "-x"}}));
}

// Starts the fake game through launch_game, with a pilot already signed in. The environment
// variable tells that game where to leave its record, and it is process-wide, so TearDown removes
// it before other tests run.
class LaunchWithOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        record = home.root() / "game-record.txt";
        ::setenv(kFakeGameRecordEnv, record.c_str(), 1);
        Config c;
        c.accounts = {Account{"pilot@example.test", true, "refresh"}};
        c.active_email = "pilot@example.test";
        ASSERT_TRUE(write_config(home.app(), c));
        std::lock_guard lock(home.app().sessions.mutex);
        // The expiry lies far past the home's clock, so the session counts as current; this
        // fixture starts no auth service that could renew it. The lock ends with SetUp, before any
        // launch begins.
        home.app().sessions.slot =
            LiveSession{"pilot@example.test", "access", "refresh", home.now.load() + 1'000'000};
    }
    void TearDown() override { ::unsetenv(kFakeGameRecordEnv); }

    fs::path user_data() const { return home.data_dir() / "simulators" / "next" / "userdata"; }

    TempHome home;
    fs::path record;
};

TEST_F(LaunchWithOptionsTest, TheGameGetsThePilotsWordsAfterItsOwnTwo) {
    install_fake_game(home.data_dir() / "simulators" / "next" / "game");
    ASSERT_TRUE(set_launch_options(home.app(), R"(-name "Top Gun" -path='/a b/*' ';touch pwned' $(id) "")",
                                   SimulatorId::next));
    auto launched = block_on(home.runtime(), launch_game(home.app(), SimulatorId::next));
    ASSERT_TRUE(launched) << launched.error();
    // A successful launch_game does not mean the record is there yet, so the test waits for the
    // separate process to write it.
    auto run = wait_for_fake_game(record);
    ASSERT_TRUE(run) << "the game did not start";
    // Two arguments of the launcher plus six words, the last one empty. The count must hold before
    // begin() + 2 below is valid.
    ASSERT_EQ(run->args.size(), 8u);
    EXPECT_EQ(run->args[0], "-UserDir=" + user_data().string());
    EXPECT_TRUE(run->args[1].starts_with("-VeltarisLaunchFile="));
    EXPECT_EQ(Words(run->args.begin() + 2, run->args.end()),
              (Words{"-name", "Top Gun", "-path=/a b/*", ";touch pwned", "$(id)", ""}));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(LaunchWithOptionsTest, OptionsThatNoLongerSplitStopTheLaunchWithTheirSentence) {
    install_fake_game(home.data_dir() / "simulators" / "next" / "game");
    // Written straight into the settings, since set_launch_options would refuse the open quote.
    ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.launch_options[SimulatorId::next] = "-name \"open"; }));
    auto launched = block_on(home.runtime(), launch_game(home.app(), SimulatorId::next));
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), kUnclosedQuote);
    EXPECT_FALSE(home.app().install_activity.held());
    // is_empty throws for a missing folder, so this also requires handoffs to exist after the
    // refused launch.
    EXPECT_TRUE(fs::is_empty(user_data() / "handoffs")) << "a handoff file was left behind";
}

}  // namespace
}  // namespace veltaris
