#include "settings/config.h"

#include "platform/files.h"
#include "support/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using veltaris::testing::write_text;
using veltaris::testing::mode_of;

std::string file_text(const fs::path& p) {
    auto text = platform::read_file(p);
    return text ? *text : std::string("<unreadable: ") + text.error() + ">";
}

// ---------------------------------------------------------------------------------------
// Reading: each case is the file's text and the record it must read as. `std::nullopt`
// means the default record (the file is damaged or of the wrong shape).

Config sample_record() {
    Config c;
    c.accounts = {Account{"pilot@example.com", true, "rt-1"}, Account{"Second@Example.com", false, std::nullopt}};
    c.active_email = "pilot@example.com";
    c.classic = Installation{"0.9.0", "0.9.0-shell", std::nullopt};
    c.next = Installation{"2.1.0", "2.1.0-shell", "/games/Veltaris"};
    return c;
}

const char* const kSampleText = R"({
  "accounts": [
    {"email": "pilot@example.com", "remember": true, "refresh_token": "rt-1"},
    {"email": "Second@Example.com", "remember": false, "refresh_token": null}
  ],
  "active_email": "pilot@example.com",
  "installed_version": "0.9.0",
  "installed_shell_version": "0.9.0-shell",
  "install_root": null,
  "next": {"installed_version": "2.1.0", "installed_shell_version": "2.1.0-shell", "install_root": "/games/Veltaris"}
})";

Config with_legacy(Config c, std::optional<std::string> email, std::optional<std::string> refresh,
                   std::optional<std::string> access, std::optional<std::uint64_t> expires) {
    c.legacy_email = std::move(email);
    c.legacy_refresh_token = std::move(refresh);
    c.legacy_access_token = std::move(access);
    c.legacy_expires_at = expires;
    return c;
}

Config migrated(std::string email, std::optional<std::string> refresh) {
    Config c;
    c.accounts = {Account{email, true, std::move(refresh)}};
    c.active_email = email;
    return c;
}

struct ReadCase {
    const char* name;
    std::string text;
    std::optional<Config> expected;  // nullopt: the default record
};

std::vector<ReadCase> read_cases() {
    Config one_account;
    one_account.accounts = {Account{"a@b.c", false, std::nullopt}};

    Config escaped;
    escaped.next.install_root = "/caf\xC3\xA9/\"q\"\\";

    return {
        // Well-formed.
        {"full_record", kSampleText, sample_record()},
        {"empty_object", "{}", Config{}},
        {"white_space_around", " \n\t\r{}\r\n ", Config{}},
        {"members_in_any_order",
         R"({"next":{"install_root":"/games/Veltaris","installed_shell_version":"2.1.0-shell","installed_version":"2.1.0"},
             "install_root":null,"installed_shell_version":"0.9.0-shell","installed_version":"0.9.0",
             "active_email":"pilot@example.com",
             "accounts":[{"refresh_token":"rt-1","remember":true,"email":"pilot@example.com"},
                         {"email":"Second@Example.com"}]})",
         sample_record()},
        {"account_without_remember_is_not_remembered", R"({"accounts":[{"email":"a@b.c"}]})", one_account},
        {"escaped_strings", R"({"next":{"install_root":"/caf\u00e9/\"q\"\\"}})", escaped},
        {"unknown_members_at_every_level_even_repeated",
         R"({"theme":"dark","theme":"light","theme":{"x":1,"x":2},
             "accounts":[{"email":"a@b.c","nick":1,"nick":2,"installed_version":3,"installed_version":4}],
             "next":{"colour":[1],"colour":{"deep":{"deep":1,"deep":2}},"email":5,"email":6}})",
         one_account},
        {"unknown_member_named_like_a_nested_one", R"({"remember":"x","remember":"y","accounts":[{"email":"a@b.c"}]})",
         one_account},
        {"unknown_member_nested_62_deep",
         "{\"accounts\":[{\"email\":\"a@b.c\"}],\"junk\":" + std::string(62, '[') + std::string(62, ']') + "}",
         one_account},
        // Nesting deeper than any reader takes makes the file damaged, however far down.
        {"unknown_member_nested_too_deeply",
         "{\"accounts\":[{\"email\":\"a@b.c\"}],\"junk\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
         std::nullopt},
        {"bytes_after_a_nul", std::string("{\"accounts\":[{\"email\":\"a@b.c\"}]}\0{\"x\"", 37), std::nullopt},

        // Repeated listed members, at every level.
        {"repeated_accounts", R"({"accounts":[],"accounts":[]})", std::nullopt},
        {"repeated_active_email", R"({"active_email":"a","active_email":"a"})", std::nullopt},
        {"repeated_classic_member", R"({"install_root":null,"install_root":"/x"})", std::nullopt},
        {"repeated_next", R"({"next":{},"next":{}})", std::nullopt},
        {"repeated_member_inside_next", R"({"next":{"install_root":"/a","install_root":"/a"}})", std::nullopt},
        {"repeated_email_inside_account", R"({"accounts":[{"email":"a@b.c","email":"a@b.c"}]})", std::nullopt},
        {"repeated_remember_inside_second_account",
         R"({"accounts":[{"email":"a@b.c"},{"email":"d@e.f","remember":true,"remember":true}]})", std::nullopt},
        {"repeated_refresh_token_inside_account",
         R"({"accounts":[{"email":"a@b.c","refresh_token":null,"refresh_token":null}]})", std::nullopt},
        {"repeated_legacy_email", R"({"email":"a@b.c","email":"a@b.c"})", std::nullopt},
        {"repeated_legacy_expires_at", R"({"expires_at":1,"expires_at":2})", std::nullopt},

        // Wrong types.
        {"accounts_not_array", R"({"accounts":{}})", std::nullopt},
        {"accounts_null", R"({"accounts":null})", std::nullopt},
        {"account_not_object", R"({"accounts":["a@b.c"]})", std::nullopt},
        {"account_without_email", R"({"accounts":[{"remember":true}]})", std::nullopt},
        {"account_email_null", R"({"accounts":[{"email":null}]})", std::nullopt},
        {"account_remember_null", R"({"accounts":[{"email":"a@b.c","remember":null}]})", std::nullopt},
        {"account_remember_text", R"({"accounts":[{"email":"a@b.c","remember":"true"}]})", std::nullopt},
        {"account_refresh_token_number", R"({"accounts":[{"email":"a@b.c","refresh_token":5}]})", std::nullopt},
        {"active_email_number", R"({"active_email":1})", std::nullopt},
        {"classic_version_bool", R"({"installed_version":true})", std::nullopt},
        {"next_null", R"({"next":null})", std::nullopt},
        {"next_array", R"({"next":[]})", std::nullopt},
        {"next_member_number", R"({"next":{"installed_shell_version":2}})", std::nullopt},
        {"legacy_email_number", R"({"email":5})", std::nullopt},
        {"legacy_access_token_object", R"({"access_token":{}})", std::nullopt},
        {"legacy_expires_at_negative", R"({"expires_at":-1})", std::nullopt},
        {"legacy_expires_at_fraction", R"({"expires_at":1.5})", std::nullopt},
        {"legacy_expires_at_text", R"({"expires_at":"5"})", std::nullopt},

        // Not JSON, or not one JSON object.
        {"empty_file", "", std::nullopt},
        {"truncated", R"({"accounts":[)", std::nullopt},
        {"trailing_text", "{} x", std::nullopt},
        {"two_values", "{}{}", std::nullopt},
        {"top_level_array", "[]", std::nullopt},
        {"top_level_null", "null", std::nullopt},
        {"comment", "/* settings */ {}", std::nullopt},
        {"byte_order_mark", "\xEF\xBB\xBF{}", std::nullopt},
        {"not_utf8_in_listed_member", "{\"active_email\":\"a\xFF\"}", std::nullopt},
        {"not_utf8_in_unknown_member", "{\"junk\":\"\xC0\xAF\"}", std::nullopt},
        {"lone_surrogate_escape", R"({"active_email":"\ud800"})", std::nullopt},
        {"nul_byte_after_value", std::string("{}\0", 3), std::nullopt},

        // Single-account form of older launchers.
        {"legacy_form",
         R"({"email":"old@example.com","refresh_token":"rt-old","access_token":"at","expires_at":1700000000})",
         with_legacy(migrated("old@example.com", "rt-old"), std::nullopt, std::nullopt, "at", 1700000000)},
        {"legacy_form_without_refresh_token", R"({"email":"old@example.com"})",
         migrated("old@example.com", std::nullopt)},
        {"legacy_replaces_active_email_when_accounts_empty",
         R"({"accounts":[],"active_email":"someone@else.com","email":"old@example.com","refresh_token":null})",
         migrated("old@example.com", std::nullopt)},
        {"legacy_expires_at_negative_zero", R"({"email":"old@example.com","expires_at":-0})",
         with_legacy(migrated("old@example.com", std::nullopt), std::nullopt, std::nullopt, std::nullopt, 0)},
        {"legacy_ignored_when_accounts_present",
         R"({"accounts":[{"email":"a@b.c"}],"email":"old@example.com","refresh_token":"rt-old"})",
         with_legacy(one_account, "old@example.com", "rt-old", std::nullopt, std::nullopt)},
        {"legacy_null_email_is_no_account", R"({"email":null,"refresh_token":"rt-old"})",
         with_legacy(Config{}, std::nullopt, "rt-old", std::nullopt, std::nullopt)},
    };
}

class ReadConfig : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadConfig, ReadsAsRecordOrDefault) {
    const ReadCase& c = GetParam();
    TempHome home;
    write_text(home.config_file(), c.text);

    Config read = read_config(home.app());
    EXPECT_EQ(read, c.expected.value_or(Config{}));
    // Reading never changes the file, damaged or not: the next write replaces it.
    EXPECT_EQ(file_text(home.config_file()), c.text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadConfig, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadConfigFile, MissingFileReadsAsDefaultAndCreatesTheFolder) {
    TempHome home;
    ASSERT_FALSE(fs::exists(home.config_dir()));
    EXPECT_EQ(read_config(home.app()), Config{});
    EXPECT_TRUE(fs::is_directory(home.config_dir()));
    EXPECT_FALSE(fs::exists(home.config_file()));
}

TEST(ReadConfigFile, UnreadableEntryReadsAsDefault) {
    TempHome home;
    fs::create_directories(home.config_file());  // a folder where the file should be
    EXPECT_EQ(read_config(home.app()), Config{});
}

TEST(ReadConfigFile, FolderThatCannotBeCreatedReadsAsDefaultAndWriteGivesTheOsError) {
    TempHome home;
    write_text(home.config_dir().parent_path(), "not a folder");
    EXPECT_EQ(read_config(home.app()), Config{});
    auto written = write_config(home.app(), sample_record());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), platform::os_error(ENOTDIR));
}

TEST(ReadConfigFile, DamagedFileStaysUntilTheNextWrite) {
    TempHome home;
    const std::string damaged = R"({"accounts":[{"email":"a@b.c","remember":nul)";
    write_text(home.config_file(), damaged);
    EXPECT_EQ(read_config(home.app()), Config{});
    EXPECT_EQ(read_config(home.app()), Config{});
    EXPECT_EQ(file_text(home.config_file()), damaged);

    ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "x@y.z"; }));
    Config expected;
    expected.active_email = "x@y.z";
    EXPECT_EQ(read_config(home.app()), expected);
}

// ---------------------------------------------------------------------------------------
// Writing: the exact bytes.

const char* const kDefaultText = R"({
  "accounts": [],
  "active_email": null,
  "installed_version": null,
  "installed_shell_version": null,
  "install_root": null,
  "next": {
    "installed_version": null,
    "installed_shell_version": null,
    "install_root": null
  }
})";

TEST(WriteConfig, FirstWriteOfTheDefaultRecord) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), read_config(home.app())));
    EXPECT_EQ(file_text(home.config_file()), kDefaultText);
}

TEST(WriteConfig, FullRecordWithEscapes) {
    TempHome home;
    Config c = sample_record();
    // Quotation mark, reverse solidus and control characters are escaped; everything
    // else (solidus, DEL, non-ASCII) is written as it is.
    c.classic.install_root = std::string("/a \"b\" \\c/\n\t\r\b\f\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x9B\xA9");
    c.legacy_email = "legacy@example.com";
    c.legacy_refresh_token = "legacy-rt";
    c.legacy_access_token = "legacy-at";
    c.legacy_expires_at = 5;
    ASSERT_TRUE(write_config(home.app(), c));

    const std::string expected =
        "{\n"
        "  \"accounts\": [\n"
        "    {\n"
        "      \"email\": \"pilot@example.com\",\n"
        "      \"remember\": true,\n"
        "      \"refresh_token\": \"rt-1\"\n"
        "    },\n"
        "    {\n"
        "      \"email\": \"Second@Example.com\",\n"
        "      \"remember\": false,\n"
        "      \"refresh_token\": null\n"
        "    }\n"
        "  ],\n"
        "  \"active_email\": \"pilot@example.com\",\n"
        "  \"installed_version\": \"0.9.0\",\n"
        "  \"installed_shell_version\": \"0.9.0-shell\",\n"
        "  \"install_root\": \"/a \\\"b\\\" \\\\c/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f caf\xC3\xA9 \xF0\x9F\x9B\xA9\",\n"
        "  \"next\": {\n"
        "    \"installed_version\": \"2.1.0\",\n"
        "    \"installed_shell_version\": \"2.1.0-shell\",\n"
        "    \"install_root\": \"/games/Veltaris\"\n"
        "  }\n"
        "}";
    EXPECT_EQ(file_text(home.config_file()), expected);

    // And it reads back as the same record (the legacy values are gone).
    Config back = read_config(home.app());
    c.legacy_email.reset();
    c.legacy_refresh_token.reset();
    c.legacy_access_token.reset();
    c.legacy_expires_at.reset();
    EXPECT_EQ(back, c);
}

TEST(WriteConfig, LegacyFileIsMigratedByTheNextWrite) {
    TempHome home;
    write_text(home.config_file(),
             R"({"theme":"dark","email":"old@example.com","refresh_token":"rt-old","access_token":"at",)"
             R"("expires_at":17,"next":{"installed_version":"1.0","extra":[1,2]}})");
    ASSERT_TRUE(update_config(home.app(), [](Config&) {}));
    EXPECT_EQ(file_text(home.config_file()),
              "{\n"
              "  \"accounts\": [\n"
              "    {\n"
              "      \"email\": \"old@example.com\",\n"
              "      \"remember\": true,\n"
              "      \"refresh_token\": \"rt-old\"\n"
              "    }\n"
              "  ],\n"
              "  \"active_email\": \"old@example.com\",\n"
              "  \"installed_version\": null,\n"
              "  \"installed_shell_version\": null,\n"
              "  \"install_root\": null,\n"
              "  \"next\": {\n"
              "    \"installed_version\": \"1.0\",\n"
              "    \"installed_shell_version\": null,\n"
              "    \"install_root\": null\n"
              "  }\n"
              "}");
}

TEST(WriteConfig, LegacyMembersBesideAccountsVanishAtTheNextWrite) {
    TempHome home;
    write_text(home.config_file(), R"({"accounts":[],"email":null,"refresh_token":"rt","access_token":null})");
    ASSERT_TRUE(update_config(home.app(), [](Config&) {}));
    EXPECT_EQ(file_text(home.config_file()), kDefaultText);
}

TEST(WriteConfig, NewFileIsOwnerOnlyWhateverTheUmask) {
    TempHome home;
    mode_t old = ::umask(0);
    auto written = write_config(home.app(), Config{});
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(home.config_file()), 0600u);
}

TEST(WriteConfig, ExistingWiderFileBecomesOwnerOnly) {
    TempHome home;
    write_text(home.config_file(), kDefaultText);
    fs::permissions(home.config_file(), fs::perms(0644));
    ASSERT_EQ(mode_of(home.config_file()), 0644u);

    ASSERT_TRUE(write_config(home.app(), sample_record()));
    EXPECT_EQ(mode_of(home.config_file()), 0600u);
    EXPECT_EQ(read_config(home.app()), sample_record());
}

std::vector<std::string> folder_names(const TempHome& home) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.config_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only config.json and its lock file are left in the folder: no temporary file survives a
// write.
void expect_only_config_file(const TempHome& home) {
    EXPECT_EQ(folder_names(home), (std::vector<std::string>{"config.json", "config.json.lock"}));
}

TEST(WriteConfig, FailedWriteKeepsThePreviousFile) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    const std::string before = file_text(home.config_file());

    // A file size limit stops the write part-way, also for root.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Config bigger = sample_record();
    bigger.active_email = std::string(1000, 'x');
    auto written = write_config(home.app(), bigger);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), platform::os_error(EFBIG));
    EXPECT_EQ(file_text(home.config_file()), before);
    EXPECT_EQ(read_config(home.app()), sample_record());
    expect_only_config_file(home);
}

TEST(WriteConfig, UnserialisableRecordKeepsThePreviousFile) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    const std::string before = file_text(home.config_file());

    Config bad = sample_record();
    bad.next.install_root = std::string("/games/\xFF");  // a folder name that is not UTF-8
    auto written = write_config(home.app(), bad);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("invalid UTF-8"), std::string::npos) << written.error();
    EXPECT_EQ(file_text(home.config_file()), before);
    expect_only_config_file(home);
}

// ---------------------------------------------------------------------------------------
// Installation records.

TEST(Installations, EachSimulatorHasItsOwnRecord) {
    Config c = sample_record();
    Installation fresh{"3.0", std::nullopt, "/elsewhere"};

    Config only_next;
    only_next.next = fresh;
    EXPECT_EQ(only_next.installation(SimulatorId::classic), Installation{});
    EXPECT_EQ(only_next.installation(SimulatorId::next), fresh);

    c.set_installation(SimulatorId::next, fresh);
    EXPECT_EQ(c.installation(SimulatorId::next), fresh);
    EXPECT_EQ(c.classic, sample_record().classic);
    EXPECT_EQ(c.accounts, sample_record().accounts);

    c.set_installation(SimulatorId::classic, Installation{});
    EXPECT_EQ(c.installation(SimulatorId::classic), Installation{});
    EXPECT_EQ(c.installation(SimulatorId::next), fresh);
}

// ---------------------------------------------------------------------------------------
// Concurrency: an account writer and an installation writer on two threads, with a
// reader beside them. Every change of both writers survives, and the reader never sees a
// half-written file (which would read as the default record).

TEST(UpdateConfig, ConcurrentWritersOfDifferentFieldsBothSurvive) {
    TempHome home;
    constexpr int kRounds = 150;
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};

    std::thread accounts([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto r = update_config(home.app(), [i](Config& c) {
                c.accounts.push_back(Account{"pilot" + std::to_string(i) + "@example.com", true, "rt"});
                c.active_email = c.accounts.back().email;
            });
            if (!r) failed = true;
        }
    });
    std::thread installs([&] {
        for (int i = 0; i < kRounds; ++i) {
            auto r = update_config(home.app(), [](Config& c) {
                int n = std::stoi(c.next.installed_version.value_or("0"));
                c.next.installed_version = std::to_string(n + 1);
            });
            if (!r) failed = true;
        }
    });
    std::size_t reads = 0, went_back = 0;
    std::thread reader([&] {
        std::size_t last_accounts = 0;
        int last_version = 0;
        while (!done) {
            Config c = read_config(home.app());
            int version = std::stoi(c.next.installed_version.value_or("0"));
            if (c.accounts.size() < last_accounts || version < last_version) ++went_back;
            last_accounts = c.accounts.size();
            last_version = version;
            ++reads;
        }
    });
    accounts.join();
    installs.join();
    done = true;
    reader.join();

    EXPECT_FALSE(failed);
    EXPECT_EQ(went_back, 0u) << "of " << reads << " reads";
    Config end = read_config(home.app());
    ASSERT_EQ(end.accounts.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(end.accounts[i].email, "pilot" + std::to_string(i) + "@example.com");
    EXPECT_EQ(end.next.installed_version, std::to_string(kRounds));
    expect_only_config_file(home);
}

// ---------------------------------------------------------------------------------------
// A damaged file is kept beside itself before the first write replaces it.

constexpr std::uint64_t kJan2 = 1767323045;  // 2026-01-02T03:04:05Z

TEST(DamagedFile, IsKeptOwnerOnlyBeforeTheFirstWriteReplacesIt) {
    using namespace std::string_literals;
    const std::string two_accounts =
        R"({"accounts":[{"email":"a@example.com","remember":true,"refresh_token":"rt-a"},)"
        R"({"email":"b@example.com","remember":true,"refresh_token":"rt-b"}],"active_email":"a@example.com",)";
    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"a value of the wrong type", two_accounts + R"("next":{"install_root":5}})"},
        {"cut short", two_accounts},
        {"not UTF-8", two_accounts + "\"x\":\"\xC3\"}"},
        {"a repeated member", two_accounts + R"("active_email":null})"},
        {"nested too deep", two_accounts + R"("x":)" + std::string(100, '[') + std::string(100, ']') + "}"},
        {"bytes after a NUL", two_accounts + R"("next":null})" + "\0"s},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        home.now = kJan2;
        write_text(home.config_file(), c.text);
        fs::permissions(home.config_file(), fs::perms(0644));
        ASSERT_EQ(read_config(home.app()), Config{});  // the reading rules are unchanged

        ASSERT_TRUE(update_config(home.app(), [](Config& cfg) { cfg.active_email = "new@example.com"; }));
        const fs::path kept = home.config_dir() / "config.json.damaged-20260102T030405Z";
        EXPECT_EQ(file_text(kept), c.text);
        EXPECT_EQ(mode_of(kept), 0600u);
        EXPECT_EQ(read_config(home.app()).active_email, "new@example.com");

        // The file is whole again: the next writes keep nothing more.
        home.now = kJan2 + 60;
        ASSERT_TRUE(write_config(home.app(), sample_record()));
        EXPECT_EQ(folder_names(home),
                  (std::vector<std::string>{"config.json", "config.json.damaged-20260102T030405Z", "config.json.lock"}));
    }
}

TEST(DamagedFile, AMissingOrWholeFileIsNotKept) {
    TempHome home;
    ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "a@example.com"; }));
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    write_text(home.config_file(), R"({"accounts":[],"unknown":[1,2,3]})");  // whole, with a member we drop
    ASSERT_TRUE(update_config(home.app(), [](Config&) {}));
    expect_only_config_file(home);
}

TEST(DamagedFile, OnlyTheThreeNewestCopiesAreKept) {
    TempHome home;
    write_text(home.config_dir() / "config.json.damaged-notes.txt", "mine");
    for (int i = 0; i < 5; ++i) {
        home.now = kJan2 + static_cast<std::uint64_t>(i) * 3600;
        write_text(home.config_file(), "{broken " + std::to_string(i));
        ASSERT_TRUE(write_config(home.app(), sample_record()));
    }
    EXPECT_EQ(folder_names(home), (std::vector<std::string>{
                                      "config.json", "config.json.damaged-20260102T050405Z",
                                      "config.json.damaged-20260102T060405Z", "config.json.damaged-20260102T070405Z",
                                      "config.json.damaged-notes.txt", "config.json.lock"}));
    EXPECT_EQ(file_text(home.config_dir() / "config.json.damaged-20260102T070405Z"), "{broken 4");
    EXPECT_EQ(file_text(home.config_dir() / "config.json.damaged-20260102T050405Z"), "{broken 2");
}

// ---------------------------------------------------------------------------------------
// Another process holding the settings lock: a read-change-write waits for it, a plain read
// does not.

TEST(SettingsLock, AReadChangeWriteWaitsForAnotherProcessHoldingTheLock) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    const fs::path lock_file = home.config_dir() / "config.json.lock";
    EXPECT_EQ(mode_of(lock_file), 0600u);

    int hold[2], release[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(lock_file.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
        char c = 'x';
        if (::write(hold[1], &c, 1) != 1) _exit(1);
        if (::read(release[0], &c, 1) != 1) _exit(1);
        _exit(0);  // ending releases the lock
    }
    char c;
    ASSERT_EQ(::read(hold[0], &c, 1), 1);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(update_config(home.app(), [](Config& cfg) { cfg.active_email = "late@example.com"; }));
        written = true;
    });
    EXPECT_EQ(read_config(home.app()), sample_record());  // readers take no lock
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(written) << "the write did not wait for the other process";
    EXPECT_EQ(read_config(home.app()).active_email, "pilot@example.com");

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    writer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_config(home.app()).active_email, "late@example.com");
    for (int fd : {hold[0], hold[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace veltaris
