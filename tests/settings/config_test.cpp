/*
 * Exercises the launcher's settings record through real files in a temporary home: how JSON text
 * becomes a `Config`, the exact bytes written back, and what happens to the folder around them.
 * Tests drive `read_config`, `write_config` and `update_config`, then compare records, file text,
 * modes and folder listings. A damaged file reads as the default record but is kept aside by the
 * next write, under a name built from the home's settable clock. Writers take turns through a lock
 * file, which the tests hold from forked child processes using pipes as signals. Ownership and
 * permission cases also run in a child that has given up root and reports back as a string.
 */
#include "settings/config.h"

#include "platform/files.h"
#include "support/files.h"
#include "support/other_user.h"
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
#include <grp.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <thread>
#include <functional>
#include <iostream>
#include <map>

namespace veltaris {
namespace {

namespace fs = std::filesystem;
using veltaris::testing::write_text;
using veltaris::testing::mode_of;

// Gives a marked text instead of failing when the file cannot be read, so a comparison against
// expected bytes fails and prints the read error.
std::string file_text(const fs::path& p) {
    auto text = platform::read_file(p);
    return text ? *text : std::string("<unreadable: ") + text.error() + ">";
}

// ---------------------------------------------------------------------------------------
// Reading: each case is the file's text and the record it must read as. `std::nullopt`
// means the default record (the file is damaged or of the wrong shape).

Config sample_record() {
    // Touches both shapes of account (remembered with a token, not remembered without one) and
    // both installations. The classic one is stored in top-level members and has no install root;
    // the next one is nested under "next" and has all three values.
    Config c;
    c.accounts = {Account{"pilot@example.com", true, "rt-1"}, Account{"Second@Example.com", false, std::nullopt}};
    c.active_email = "pilot@example.com";
    c.classic = Installation{"0.9.0", "0.9.0-shell", std::nullopt};
    c.next = Installation{"2.1.0", "2.1.0-shell", "/games/Veltaris"};
    return c;
}

// Must parse to exactly sample_record(). Its layout, with whole objects on one line, is not the
// one the writer produces, so it serves as input and never as the expected result of a write.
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

// Takes the record by value and fills in what the reader leaves in the legacy fields. Parameters
// follow the order email, refresh token, access token, expiry.
Config with_legacy(Config c, std::optional<std::string> email, std::optional<std::string> refresh,
                   std::optional<std::string> access, std::optional<std::uint64_t> expires) {
    c.legacy_email = std::move(email);
    c.legacy_refresh_token = std::move(refresh);
    c.legacy_access_token = std::move(access);
    c.legacy_expires_at = expires;
    return c;
}

// The record expected once a single-account file has been turned into a list of accounts: one
// remembered account that is also the active one. The email is copied into the account and not
// moved, because active_email needs it on the next line.
Config migrated(std::string email, std::optional<std::string> refresh) {
    Config c;
    c.accounts = {Account{email, true, std::move(refresh)}};
    c.active_email = email;
    return c;
}

// One input file and its expected record; each becomes a test of its own.
struct ReadCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores, as GoogleTest demands.
    const char* name;
    // A std::string and not a C string, because some cases hold a NUL byte in the middle or at the
    // end.
    std::string text;
    std::optional<Config> expected;  // nullopt: the default record
};

// To add a rule for reading, add an entry here; no other code needs to change. Records shared by
// several cases are built first.
std::vector<ReadCase> read_cases() {
    // Expected wherever unknown or missing members must make no difference: "remember" left out
    // means false, and a missing refresh token means none.
    Config one_account;
    one_account.accounts = {Account{"a@b.c", false, std::nullopt}};

    Config escaped;
    escaped.next.install_root = "/caf\xC3\xA9/\"q\"\\";

    // Cases with a NUL give the string's length, since a plain C string would end at the NUL. In
    // "bytes_after_a_nul" the first 32 bytes alone are a whole, valid record; the length 37 adds
    // the NUL and four more bytes, which must make the file damaged. The nesting cases fix the
    // limit from one side each: 62 arrays inside the outer object are accepted, 20000 are not.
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

// Carries no state of its own; each test makes its own TempHome.
class ReadConfig : public ::testing::TestWithParam<ReadCase> {};

// Damaged text and text of the wrong shape are told apart from good text by the record alone,
// since read_config returns a plain Config and reports no error.
TEST_P(ReadConfig, ReadsAsRecordOrDefault) {
    const ReadCase& c = GetParam();
    TempHome home;
    write_text(home.config_file(), c.text);

    Config read = read_config(home.app());
    // A case without an expected record falls back to Config{}. So "{}" and a damaged file give
    // equal results here; the DamagedFile tests are where the two differ.
    EXPECT_EQ(read, c.expected.value_or(Config{}));
    // Reading never changes the file, damaged or not: the next write replaces it.
    EXPECT_EQ(file_text(home.config_file()), c.text);
}

// The last argument names each test after its case, so a failure shows as, for example,
// Cases/ReadConfig.ReadsAsRecordOrDefault/truncated instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Cases, ReadConfig, ::testing::ValuesIn(read_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Reading has one side effect: it makes the settings folder. It must not make the file, or a mere
// read would look like saved settings.
TEST(ReadConfigFile, MissingFileReadsAsDefaultAndCreatesTheFolder) {
    TempHome home;
    // Without this precondition the later check for the folder could pass on a folder that was
    // there from the start.
    ASSERT_FALSE(fs::exists(home.config_dir()));
    EXPECT_EQ(read_config(home.app()), Config{});
    EXPECT_TRUE(fs::is_directory(home.config_dir()));
    EXPECT_FALSE(fs::exists(home.config_file()));
}

// Here the path exists but holds no readable text, unlike the missing file above. The result must
// still be the default record and not an error or an exception.
TEST(ReadConfigFile, UnreadableEntryReadsAsDefault) {
    TempHome home;
    fs::create_directories(home.config_file());  // a folder where the file should be
    EXPECT_EQ(read_config(home.app()), Config{});
}

// The same obstacle gives two outcomes: a read has no way to report it and falls back to the
// default, while a write must return the system's error so that the caller can show it.
TEST(ReadConfigFile, FolderThatCannotBeCreatedReadsAsDefaultAndWriteGivesTheOsError) {
    TempHome home;
    // A regular file takes the place of the settings folder's parent, so creating the folder below
    // it fails with ENOTDIR. Permissions would not do for this, as they do not stop root.
    write_text(home.config_dir().parent_path(), "not a folder");
    EXPECT_EQ(read_config(home.app()), Config{});
    auto written = write_config(home.app(), sample_record());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), platform::os_error(ENOTDIR));
}

TEST(ReadConfigFile, DamagedFileStaysUntilTheNextWrite) {
    TempHome home;
    // Ends in the middle of the word null, as a write cut short might leave it. The account before
    // the cut is intact, yet none of it may be used.
    const std::string damaged = R"({"accounts":[{"email":"a@b.c","remember":nul)";
    write_text(home.config_file(), damaged);
    EXPECT_EQ(read_config(home.app()), Config{});
    // Reading a second time shows that the first read neither repaired nor replaced the file.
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

// Fixes the layout byte for byte: two-space indentation, members in a set order, absent values
// written as null and not left out, and no newline at the end.
TEST(WriteConfig, FirstWriteOfTheDefaultRecord) {
    TempHome home;
    // The read comes first and supplies both the default record and the settings folder.
    ASSERT_TRUE(write_config(home.app(), read_config(home.app())));
    EXPECT_EQ(file_text(home.config_file()), kDefaultText);
}

TEST(WriteConfig, FullRecordWithEscapes) {
    TempHome home;
    // In the literal below, the space after \x7f is needed: a hex escape takes in every hex digit
    // that follows, so "\x7fcaf" would be read as one escape that is too large.
    Config c = sample_record();
    // Quotation mark, reverse solidus and control characters are escaped; everything
    // else (solidus, DEL, non-ASCII) is written as it is.
    c.classic.install_root = std::string("/a \"b\" \\c/\n\t\r\b\f\x01\x1f\x7f caf\xC3\xA9 \xF0\x9F\x9B\xA9");
    // All four legacy fields are set so that the exact comparison below shows that none of them
    // reaches the file.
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
    // The legacy fields are cleared in the expected record before comparing, since they were not
    // written and cannot come back. Everything else, including the control characters in the path,
    // must survive the round trip.
    c.legacy_email.reset();
    c.legacy_refresh_token.reset();
    c.legacy_access_token.reset();
    c.legacy_expires_at.reset();
    EXPECT_EQ(back, c);
}

// Covers the whole way from an old file to a new one: the single account moves into the list and
// becomes active, the access token and expiry go, and so do the unknown members "theme" and
// "extra". The version inside "next" is kept, and its missing members appear as null.
TEST(WriteConfig, LegacyFileIsMigratedByTheNextWrite) {
    TempHome home;
    write_text(home.config_file(),
             R"({"theme":"dark","email":"old@example.com","refresh_token":"rt-old","access_token":"at",)"
             R"("expires_at":17,"next":{"installed_version":"1.0","extra":[1,2]}})");
    // A change that does nothing still causes a write, and that write is what replaces the old
    // form on disk.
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

// With a null email there is no account to migrate, so the lone refresh token is dropped and the
// file ends up the same as a first write of the default record.
TEST(WriteConfig, LegacyMembersBesideAccountsVanishAtTheNextWrite) {
    TempHome home;
    write_text(home.config_file(), R"({"accounts":[],"email":null,"refresh_token":"rt","access_token":null})");
    ASSERT_TRUE(update_config(home.app(), [](Config&) {}));
    EXPECT_EQ(file_text(home.config_file()), kDefaultText);
}

TEST(WriteConfig, NewFileIsOwnerOnlyWhateverTheUmask) {
    TempHome home;
    // A mask of 0 removes no permission bits, so the mode seen afterwards comes from the writer
    // alone. The mask belongs to the whole process, which is why it is put back before any
    // assertion can leave the test.
    mode_t old = ::umask(0);
    auto written = write_config(home.app(), Config{});
    ::umask(old);
    ASSERT_TRUE(written);
    EXPECT_EQ(mode_of(home.config_file()), 0600u);
}

// The mode of the file being replaced must not carry over to the new one, because the new one
// holds refresh tokens.
TEST(WriteConfig, ExistingWiderFileBecomesOwnerOnly) {
    TempHome home;
    write_text(home.config_file(), kDefaultText);
    // Set explicitly, since the mode write_text leaves might depend on the umask; the check after
    // it makes sure the file really starts out wider.
    fs::permissions(home.config_file(), fs::perms(0644));
    ASSERT_EQ(mode_of(home.config_file()), 0644u);

    ASSERT_TRUE(write_config(home.app(), sample_record()));
    EXPECT_EQ(mode_of(home.config_file()), 0600u);
    EXPECT_EQ(read_config(home.app()), sample_record());
}

// Sorted because a directory is listed in no set order. Expected lists must follow byte order, in
// which names starting with a dot come before those starting with a letter.
std::vector<std::string> folder_names(const TempHome& home) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.config_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Only config.json and its lock file are left in the folder: no temporary file survives a
// write.
void expect_only_config_file(const TempHome& home) {
    // The lock file is expected to stay after a write, so its presence does not mean that the lock
    // is held.
    EXPECT_EQ(folder_names(home), (std::vector<std::string>{"config.json", "config.json.lock"}));
}

// The limit of 64 bytes is far below the size of the new text, so the write fails after it has
// begun. The old file can survive that only if the new bytes go somewhere else first and take its
// place when complete.
TEST(WriteConfig, FailedWriteKeepsThePreviousFile) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    const std::string before = file_text(home.config_file());

    // A file size limit stops the write part-way, also for root.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call returns EFBIG instead, which is the error checked below.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored without any privilege.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Config bigger = sample_record();
    // A thousand characters make the text exceed the limit whatever the layout adds. The limit and
    // the signal handler are both restored before the assertions, as they affect every file this
    // process writes.
    bigger.active_email = std::string(1000, 'x');
    auto written = write_config(home.app(), bigger);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), platform::os_error(EFBIG));
    EXPECT_EQ(file_text(home.config_file()), before);
    EXPECT_EQ(read_config(home.app()), sample_record());
    // Also shows that the partly written temporary file was removed when the write failed.
    expect_only_config_file(home);
}

// Here the failure comes from turning the record into text and not from the disk. JSON must be
// valid UTF-8, while a Linux path may hold any bytes other than NUL, so such a path has to be
// refused without harm to the stored file.
TEST(WriteConfig, UnserialisableRecordKeepsThePreviousFile) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    const std::string before = file_text(home.config_file());

    Config bad = sample_record();
    bad.next.install_root = std::string("/games/\xFF");  // a folder name that is not UTF-8
    auto written = write_config(home.app(), bad);
    ASSERT_FALSE(written);
    // Checks a part of the message only, so the rest of its wording is free to change.
    EXPECT_NE(written.error().find("invalid UTF-8"), std::string::npos) << written.error();
    EXPECT_EQ(file_text(home.config_file()), before);
    expect_only_config_file(home);
}

// ---------------------------------------------------------------------------------------
// Installation records.

TEST(Installations, EachSimulatorHasItsOwnRecord) {
    Config c = sample_record();
    // Has no shell version on purpose: if setting it merged with the old record instead of
    // replacing it, "2.1.0-shell" would remain and the comparison below would fail.
    Installation fresh{"3.0", std::nullopt, "/elsewhere"};

    Config only_next;
    only_next.next = fresh;
    // Asking for a simulator with no installation gives an empty record and does not fall back to
    // the other one's.
    EXPECT_EQ(only_next.installation(SimulatorId::classic), Installation{});
    EXPECT_EQ(only_next.installation(SimulatorId::next), fresh);

    c.set_installation(SimulatorId::next, fresh);
    EXPECT_EQ(c.installation(SimulatorId::next), fresh);
    EXPECT_EQ(c.classic, sample_record().classic);
    EXPECT_EQ(c.accounts, sample_record().accounts);

    // Storing an empty installation is how a record is cleared; the other simulator's entry must
    // not move.
    c.set_installation(SimulatorId::classic, Installation{});
    EXPECT_EQ(c.installation(SimulatorId::classic), Installation{});
    EXPECT_EQ(c.installation(SimulatorId::next), fresh);
}

// ---------------------------------------------------------------------------------------
// Concurrency: an account writer and an installation writer on two threads, with a
// reader beside them. Every change of both writers survives, and the reader never sees a
// half-written file (which would read as the default record).

TEST(UpdateConfig, ConcurrentWritersOfDifferentFieldsBothSurvive) {
    // The two writers touch different fields of the same file, so each write rewrites the other's
    // data too. If the read and the write of one update were not a single locked step, an account
    // or a version step would be lost.
    TempHome home;
    constexpr int kRounds = 150;
    std::atomic<bool> failed{false};
    std::atomic<bool> done{false};

    std::thread accounts([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The change adds to whatever record it is handed and captures nothing but its round
            // number, so the result is right however the two writers interleave.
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
                // Uses the version as a counter: absent counts as 0, and each update adds one.
                // After 150 rounds it must be "150"; any lower number tells how many updates were
                // overwritten.
                int n = std::stoi(c.next.installed_version.value_or("0"));
                c.next.installed_version = std::to_string(n + 1);
            });
            if (!r) failed = true;
        }
    });
    // Plain integers are enough, because the reader thread alone changes them and this thread
    // looks at them after joining it.
    std::size_t reads = 0, went_back = 0;
    std::thread reader([&] {
        std::size_t last_accounts = 0;
        int last_version = 0;
        while (!done) {
            Config c = read_config(home.app());
            int version = std::stoi(c.next.installed_version.value_or("0"));
            // Both values can only grow, so a step back means a bad read. A half-written file
            // would read as the default record, with 0 accounts and version 0, and be counted
            // here.
            if (c.accounts.size() < last_accounts || version < last_version) ++went_back;
            last_accounts = c.accounts.size();
            last_version = version;
            ++reads;
        }
    });
    accounts.join();
    installs.join();
    // Set after both writers are joined, so the reader runs beside them to the end. Joining the
    // reader afterwards makes its counters readable without a lock.
    done = true;
    reader.join();

    EXPECT_FALSE(failed);
    EXPECT_EQ(went_back, 0u) << "of " << reads << " reads";
    Config end = read_config(home.app());
    // Must stop the test on failure, as the loop below indexes all 150 entries. The emails are in
    // order because a single thread appended them.
    ASSERT_EQ(end.accounts.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) EXPECT_EQ(end.accounts[i].email, "pilot" + std::to_string(i) + "@example.com");
    EXPECT_EQ(end.next.installed_version, std::to_string(kRounds));
    expect_only_config_file(home);
}

// ---------------------------------------------------------------------------------------
// A damaged file is kept beside itself before the first write replaces it.

constexpr std::uint64_t kJan2 = 1767323045;  // 2026-01-02T03:04:05Z

// Each case damages the text in a different way, and each must count as damaged for the write just
// as it does for the read. The copy matters because the write that follows starts from the default
// record and would otherwise destroy both accounts.
TEST(DamagedFile, IsKeptOwnerOnlyBeforeTheFirstWriteReplacesIt) {
    using namespace std::string_literals;
    // Ends with a comma and without the closing brace, so by itself it is the "cut short" case.
    // The other cases that use it add a tail that makes the whole text invalid in one particular
    // way.
    const std::string two_accounts =
        R"({"accounts":[{"email":"a@example.com","remember":true,"refresh_token":"rt-a"},)"
        R"({"email":"b@example.com","remember":true,"refresh_token":"rt-b"}],"active_email":"a@example.com",)";
    struct Case {
        const char* what;
        // Holds the NUL of one case, added with the s suffix; appending the plain literal "\0"
        // would add nothing. The empty text is damaged too and leaves an empty copy.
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
        // The original is readable by everyone, and the copy must not be: it still contains the
        // refresh tokens.
        fs::permissions(home.config_file(), fs::perms(0644));
        ASSERT_EQ(read_config(home.app()), Config{});  // the reading rules are unchanged

        ASSERT_TRUE(update_config(home.app(), [](Config& cfg) { cfg.active_email = "new@example.com"; }));
        // The name carries the moment of the write in UTC, taken from home.now: 1767323045 becomes
        // 20260102T030405Z.
        const fs::path kept = home.config_dir() / "config.json.damaged-20260102T030405Z";
        EXPECT_EQ(file_text(kept), c.text);
        EXPECT_EQ(mode_of(kept), 0600u);
        EXPECT_EQ(read_config(home.app()).active_email, "new@example.com");

        // The file is whole again: the next writes keep nothing more.
        home.now = kJan2 + 60;
        // The clock was moved on by 60 seconds, so a second copy would be called ...T030505Z and
        // show up in the listing instead of hiding behind the first one's name.
        ASSERT_TRUE(write_config(home.app(), sample_record()));
        EXPECT_EQ(folder_names(home),
                  (std::vector<std::string>{"config.json", "config.json.damaged-20260102T030405Z", "config.json.lock"}));
    }
}

// Three writes that must keep nothing: over no file, over a whole file, and over a whole file with
// a member the record does not know. The unknown member is lost in the last one without counting
// as damage.
TEST(DamagedFile, AMissingOrWholeFileIsNotKept) {
    TempHome home;
    ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email = "a@example.com"; }));
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    write_text(home.config_file(), R"({"accounts":[],"unknown":[1,2,3]})");  // whole, with a member we drop
    ASSERT_TRUE(update_config(home.app(), [](Config&) {}));
    expect_only_config_file(home);
}

// Five damaged files, one hour apart, give copies stamped 03:04:05 to 07:04:05. The writes must
// drop the first two, which leaves 05, 06 and 07, made in rounds 2, 3 and 4.
TEST(DamagedFile, OnlyTheThreeNewestCopiesAreKept) {
    TempHome home;
    // Shares the prefix of the copies but has no time stamp, so it must be neither deleted nor
    // counted among the three.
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
    // The contents prove that the names belong to the right rounds: the newest copy holds the text
    // of round 4 and the oldest one left that of round 2.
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

    // Two pipes keep the processes in step without guessing at times: through hold the child says
    // that it has the lock, and through release the parent tells it to finish.
    int hold[2], release[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(release), 0);
    // Forked before the writer thread starts, so the child is a copy of this thread's state with
    // no other thread of this test caught half-way.
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(lock_file.c_str(), O_RDWR);
        // The child leaves through _exit on every path. A normal return would run destructors and
        // the rest of the test run a second time, in the child.
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
        char c = 'x';
        if (::write(hold[1], &c, 1) != 1) _exit(1);
        if (::read(release[0], &c, 1) != 1) _exit(1);
        _exit(0);  // ending releases the lock
    }
    char c;
    // Blocks until the child's byte arrives, so from here on the lock is known to be held.
    ASSERT_EQ(::read(hold[0], &c, 1), 1);

    std::atomic<bool> written{false};
    std::thread writer([&] {
        EXPECT_TRUE(update_config(home.app(), [](Config& cfg) { cfg.active_email = "late@example.com"; }));
        written = true;
    });
    EXPECT_EQ(read_config(home.app()), sample_record());  // readers take no lock
    // Half a second gives a write that ignores the lock ample time to finish and be noticed. A
    // slow machine can hide such a fault but cannot make correct code fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(written) << "the write did not wait for the other process";
    EXPECT_EQ(read_config(home.app()).active_email, "pilot@example.com");

    // This byte lets the child exit, which frees the lock and in turn the writer; joining the
    // writer before sending it would wait forever.
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    writer.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The waiting update went through afterwards and was not dropped.
    EXPECT_EQ(read_config(home.app()).active_email, "late@example.com");
    for (int fd : {hold[0], hold[1], release[0], release[1]}) ::close(fd);
}

// ---------------------------------------------------------------------------------------
// Entries of another kind at the file's place: moved aside whole, never followed.

enum class Kind { none, link, folder, fifo, device };

// Uses lstat, so a link is reported as a link whatever it points to. Whatever matches no earlier
// test falls through to device; is_plain_file is what recognises an ordinary file.
Kind kind_of(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Kind::none;
    if (S_ISLNK(st.st_mode)) return Kind::link;
    if (S_ISDIR(st.st_mode)) return Kind::folder;
    if (S_ISFIFO(st.st_mode)) return Kind::fifo;
    return Kind::device;
}

// False for a link to a regular file, which is the difference the OtherEntries test depends on:
// the new file must be a real one and not the old link with a new target.
bool is_plain_file(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Each case puts something other than a regular file at config.json, then reads, then updates. The
// read must give the default record, the write must produce a fresh private file, and the odd
// entry must turn up unchanged under the name for damaged files.
TEST(OtherEntries, AreMovedAsideWholeAndAFreshFileIsWritten) {
    struct Case {
        const char* what;
        // What must be found at the kept name afterwards, so a link has to arrive as a link and
        // not as a copy of its target.
        Kind kind;
        // Makes the entry at `config`; `outside` is a folder beside the settings folder.
        std::function<bool(const fs::path& config, const fs::path& outside)> make;
    } cases[] = {
        {"a dangling link", Kind::link,
         [](const fs::path& config, const fs::path& outside) {
             // The target does not exist. A write that followed the link would create gone.json in
             // the outside folder, and the snapshot comparison would show it.
             return ::symlink((outside / "gone.json").c_str(), config.c_str()) == 0;
         }},
        {"a link to a settings file elsewhere", Kind::link,
         [](const fs::path& config, const fs::path& outside) {
             // The target is a perfectly good settings file, so this case catches a reader that
             // follows the link: it would return sample_record() instead of the default.
             write_text(outside / "settings.json", kSampleText, 0644);
             return ::symlink((outside / "settings.json").c_str(), config.c_str()) == 0;
         }},
        {"a link to a damaged file elsewhere", Kind::link,
         [](const fs::path& config, const fs::path& outside) {
             write_text(outside / "notes.txt", "{not settings", 0644);
             return ::symlink((outside / "notes.txt").c_str(), config.c_str()) == 0;
         }},
        {"a link to a folder elsewhere", Kind::link,
         [](const fs::path& config, const fs::path& outside) {
             write_text(outside / "docs" / "a.txt", "a", 0644);
             return ::symlink((outside / "docs").c_str(), config.c_str()) == 0;
         }},
        {"a folder", Kind::folder,
         [](const fs::path& config, const fs::path&) {
             // Puts a file inside the folder, so the entry cannot be got rid of as an empty folder
             // and the later check can see that its content moved with it.
             write_text(config / "inside.txt", "kept", 0644);
             return true;
         }},
        {"a fifo", Kind::fifo, [](const fs::path& config, const fs::path&) { return ::mkfifo(config.c_str(), 0600) == 0; }},
        {"a device", Kind::device,
         [](const fs::path& config, const fs::path&) {
             return ::mknod(config.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // what /dev/null is
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        home.now = kJan2;
        const fs::path outside = home.root() / "outside";
        fs::create_directories(outside);
        // The makers below create an entry directly in this folder, and calls such as symlink and
        // mkfifo do not create missing parents.
        fs::create_directories(home.config_dir());
        if (!c.make(home.config_file(), outside)) {
            // Making device nodes needs a privilege a container may lack.
            std::cout << "[  SKIPPED ] " << c.what << ": cannot be made here (" << platform::os_error(errno) << ")\n";
            continue;
        }
        std::error_code ec;
        // With the error code argument this does not throw for entries that are not links; it
        // gives an empty path, which the link check further down does not use.
        const fs::path link_target = fs::read_symlink(home.config_file(), ec);
        const auto outside_before = testing::tree_snapshot(outside);
        std::map<std::string, unsigned> modes_before;
        for (const auto& e : fs::recursive_directory_iterator(outside)) modes_before[e.path().string()] = mode_of(e.path());

        // Reading neither follows the entry nor waits on it.
        EXPECT_EQ(read_config(home.app()), Config{});

        // As the entry reads as the default record, the new account must be the only one in the
        // result. Accounts from a link's target would appear beside it if the update had followed
        // the link.
        auto written = update_config(home.app(), [](Config& cfg) {
            cfg.accounts.push_back(Account{"new@example.com", true, "rt-new"});
            cfg.active_email = "new@example.com";
        });
        // Records the failure and goes on, so one kind of entry that cannot be replaced does not
        // hide the results for the others.
        if (!written) {
            ADD_FAILURE() << "the write failed: " << written.error();
            continue;
        }
        EXPECT_TRUE(is_plain_file(home.config_file()));
        EXPECT_EQ(mode_of(home.config_file()), 0600u);
        Config expected;
        expected.accounts = {Account{"new@example.com", true, "rt-new"}};
        expected.active_email = "new@example.com";
        EXPECT_EQ(read_config(home.app()), expected);

        // The entry itself was moved aside, as it was.
        const fs::path kept = home.config_dir() / "config.json.damaged-20260102T030405Z";
        EXPECT_EQ(kind_of(kept), c.kind);
        // An unchanged target shows that the link itself was renamed.
        if (c.kind == Kind::link) EXPECT_EQ(fs::read_symlink(kept, ec), link_target);
        if (c.kind == Kind::folder) EXPECT_EQ(testing::read_text(kept / "inside.txt"), "kept");
        EXPECT_EQ(folder_names(home),
                  (std::vector<std::string>{"config.json", "config.json.damaged-20260102T030405Z", "config.json.lock"}));

        // Nothing outside the settings folder changed: not a byte, not a mode.
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
        for (const auto& [p, mode] : modes_before) EXPECT_EQ(mode_of(p), mode) << p;
    }
}

// ---------------------------------------------------------------------------------------
// Files the pilot owns but cannot read, and files of another user. We run as root, whom no
// permission stops: these cases run in a child process that has become another user, so the
// kernel checks permissions as it does for a pilot.

constexpr uid_t kPilotUid = 65534;  // "nobody" on Debian
// A marker that none of the checks below can return as a result, since those return JSON, a short
// word or a sentence.
constexpr const char* kCannotBecomeUser = "\x01";

// Gives `root` and everything below it to `uid` (links themselves, not their targets).
void give_tree(const fs::path& root, uid_t uid) {
    // Must run after the files are made, and only root may do it: whatever root writes later stays
    // root's, which the ForeignFile tests use. A failed assertion leaves this helper but not the
    // calling test.
    ASSERT_EQ(::lchown(root.c_str(), uid, uid), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0);
}

// Runs `check` in a child process that has become `uid` (its group and no supplementary
// groups) and gives what it returned; kCannotBecomeUser when the child could not drop root.
std::string as_user(uid_t uid, const std::function<std::string()>& check) {
    // The pipe is the child's one way to report. Variables it changes and GoogleTest failures it
    // records stay in its own copy of the process, so a check returns its findings as text and the
    // parent compares them; changes to files are shared as usual.
    int out[2];
    if (::pipe(out) != 0) return "<no pipe>";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Assumes failure from the start, so any refused step below sends back the marker without
        // further code.
        std::string result = kCannotBecomeUser;
        // The order is required: once setuid has given up root, the process may no longer change
        // its groups, so the supplementary groups and the group go first.
        if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid) {
            // An exception must not escape the child, where it would unwind into a second copy of
            // the test run. It is turned into text that no expected result matches.
            try {
                result = check();
            } catch (const std::exception& e) {
                result = std::string("<threw: ") + e.what() + ">";
            }
        }
        // A write to a pipe may take fewer bytes than it is given, so the loop continues from
        // where the last one stopped.
        std::size_t done = 0;
        while (done < result.size()) {
            ssize_t n = ::write(out[1], result.data() + done, result.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    // Reads until end of file, which comes only when no write end is open any more; that is why
    // the parent has just closed its own.
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waited for after the pipe is drained. The other way round, a result larger than the pipe's
    // buffer would leave the child stuck in its write and the parent stuck here.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status)) return "<the child died>";
    return got;
}

// Skips, saying why, a test that gives files to the pilot's uid and acts as it where this
// process cannot (only root can).
#define SKIP_UNLESS_CAN_ACT_AS_PILOT() \
    if (auto why = testing::why_cannot_act_as(kPilotUid)) GTEST_SKIP() << *why

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and let the test continue. Use it right after as_user, before the result is
// compared.
#define SKIP_UNLESS_BECAME(result)                                                                     \
    if ((result) == kCannotBecomeUser)                                                                 \
    GTEST_SKIP() << "cannot switch to uid " << kPilotUid << " here (setuid refused), so a file's owner " \
                    "and permissions cannot be checked as a pilot's launcher meets them"

// Looks at the entry itself and not at a link's target. On failure it gives the uid -1, which
// equals none of the owners expected here.
uid_t owner_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A file whose owner took away his own read permission is repaired and not treated as damaged.
// Reading already restores the mode, so the settings survive and later writes see no problem.
TEST(UnreadableFile, ThePilotsOwnFileGetsMode0600BackAndIsRead) {
    SKIP_UNLESS_CAN_ACT_AS_PILOT();
    // None of the three modes has the owner's read bit. The trace prints them in decimal, so 0200
    // shows as 128 and 0100 as 64.
    for (unsigned mode : {0000u, 0200u, 0100u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        TempHome home;
        write_text(home.config_file(), kSampleText, mode);
        // The pilot's own file elsewhere, unreadable too, behind a link in the folder: its
        // mode is not the launcher's business.
        write_text(home.root() / "outside" / "theirs.json", kSampleText, 0000);
        give_tree(home.root(), kPilotUid);

        std::string result = as_user(kPilotUid, [&] {
            Json r = Json::object();
            r["read"] = read_config(home.app()) == sample_record();
            // Taken between the read and the update, so it shows that the read put the mode back
            // and not the write.
            r["mode"] = mode_of(home.config_file());
            auto written = update_config(home.app(), [](Config& c) { c.active_email = "Second@Example.com"; });
            r["written"] = written ? "yes" : written.error();
            r["problem"] = settings_problem(home.app()) ? "yes" : "no";
            return r.dump();
        });
        SKIP_UNLESS_BECAME(result);
        // The text is compared as it stands, so the members must be listed in the order in which
        // the check set them. The number 384 is 0600 in decimal: 6 times 64.
        EXPECT_EQ(result, R"({"read":true,"mode":384,"written":"yes","problem":"no"})");
        EXPECT_EQ(mode_of(home.config_file()), 0600u);
        EXPECT_EQ(owner_of(home.config_file()), kPilotUid);
        Config expected = sample_record();
        expected.active_email = "Second@Example.com";
        // Parses the text directly because this process is root, and read_config gives root the
        // default record for a file that belongs to the pilot.
        EXPECT_EQ(parse_config(file_text(home.config_file())), expected);
        EXPECT_EQ(mode_of(home.root() / "outside" / "theirs.json"), 0000u);
    }
}

// Restoring the mode must apply to a regular file in the folder and not pass through a link. A
// chmod on the path would follow the link and open up a file that is none of the launcher's.
TEST(UnreadableFile, ALinkToThePilotsUnreadableFileElsewhereIsMovedAsideAndItsTargetKeepsItsMode) {
    SKIP_UNLESS_CAN_ACT_AS_PILOT();
    TempHome home;
    home.now = kJan2;
    const fs::path target = home.root() / "outside" / "theirs.json";
    write_text(target, "{damaged", 0000);
    fs::create_directories(home.config_dir());
    ASSERT_EQ(::symlink(target.c_str(), home.config_file().c_str()), 0);
    // Gives both the link and its target to the pilot, so the child would have the right to change
    // the target's mode; that it stays 0000 is due to the launcher's own restraint.
    give_tree(home.root(), kPilotUid);

    std::string result = as_user(kPilotUid, [&] {
        auto written = update_config(home.app(), [](Config& c) { c.active_email = "a@example.com"; });
        return written ? std::string("yes") : written.error();
    });
    SKIP_UNLESS_BECAME(result);
    EXPECT_EQ(result, "yes");
    EXPECT_EQ(mode_of(target), 0000u);
    EXPECT_EQ(testing::read_text(target), "{damaged");
    EXPECT_EQ(fs::read_symlink(home.config_dir() / "config.json.damaged-20260102T030405Z"), target);
    // parse_config gives nothing for damaged text, so the result is checked before it is used.
    auto now_on_disk = parse_config(file_text(home.config_file()));
    ASSERT_TRUE(now_on_disk);
    EXPECT_EQ(now_on_disk->active_email, "a@example.com");
}

// The sentence for a settings file or folder of another user, as the pilot reads it.
std::string foreign_sentence(const std::string& what, const std::string& entry, const std::string& owner,
                             const std::string& me, const std::string& folder) {
    // Inserts the entry and the folder as they come. Quoting is up to the caller, who passes
    // quoted paths where the folder's name has a space and bare ones otherwise.
    return "The settings " + what + " " + entry + " belongs to another user (" + owner +
           "), so the launcher cannot keep your settings in it; give it back by running sudo chown -R " + me + " " +
           folder + " and try again.";
}

TEST(ForeignFile, IsLeftAloneAndEveryWriteSaysWhoseItIsAndHowToGiveItBack) {
    SKIP_UNLESS_CAN_ACT_AS_PILOT();
    // A folder name with a space, as on macOS ("Application Support"): the command quotes it.
    for (unsigned mode : {0600u, 0644u}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        TempHome home;
        const fs::path folder = home.root() / "Application Support" / "com.veltaris.launcher";
        // Points the launcher at a folder of this test's choosing. The lambda keeps its own copy
        // of the path.
        home.app().config_dir = [folder]() -> PathResult { return folder; };
        const fs::path file = folder / "config.json";
        fs::create_directories(folder);
        // The order of these two steps makes the scene: everything so far goes to the pilot, and
        // the file written next belongs to root inside the pilot's folder. The pilot could
        // therefore replace it by permission, and only the launcher's rule prevents that.
        give_tree(home.root(), kPilotUid);
        write_text(file, kSampleText, mode);  // written by root: a launcher once run with sudo
        ASSERT_EQ(owner_of(file), 0u);

        std::string result = as_user(kPilotUid, [&] {
            Json r = Json::object();
            // Expected for both modes, so a file that the pilot may read (0644) is ignored just
            // like one he may not (0600): ownership decides, not readability.
            r["read"] = read_config(home.app()) == Config{};
            r["problem"] = settings_problem(home.app()).value_or("none");
            auto updated = update_config(home.app(), [](Config& c) { c.active_email = "x@example.com"; });
            r["update"] = updated ? "written" : updated.error();
            auto written = write_config(home.app(), Config{});
            r["write"] = written ? "written" : written.error();
            return r.dump();
        });
        SKIP_UNLESS_BECAME(result);
        const std::string sentence =
            foreign_sentence("file", "'" + file.string() + "'", "root", "nobody", "'" + folder.string() + "'");
        // The same sentence is expected from the problem query and from both kinds of write, so
        // the user meets one explanation wherever it surfaces.
        Json expected = {{"read", true}, {"problem", sentence}, {"update", sentence}, {"write", sentence}};
        EXPECT_EQ(result, expected.dump());
        // Left alone: its bytes, owner and mode; no lock file made beside it.
        EXPECT_EQ(testing::read_text(file), kSampleText);
        EXPECT_EQ(owner_of(file), 0u);
        EXPECT_EQ(mode_of(file), mode);
        // Listed without sorting, as a single name is expected. A lock file here would mean that
        // the owner was checked after the lock had been taken.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"config.json"});
    }
}

TEST(ForeignFile, ASettingsFolderOfAnotherUserIsNamedInTheSentence) {
    SKIP_UNLESS_CAN_ACT_AS_PILOT();
    TempHome home;
    fs::create_directories(home.config_dir());
    give_tree(home.root(), kPilotUid);
    // Done after give_tree, which would otherwise hand the folder back to the pilot. There is no
    // settings file inside, so the folder's owner alone must cause the refusal.
    ASSERT_EQ(::lchown(home.config_dir().c_str(), 0, 0), 0);  // made by a launcher run with sudo

    std::string result = as_user(kPilotUid, [&] {
        auto written = update_config(home.app(), [](Config& c) { c.active_email = "x@example.com"; });
        return written ? std::string("written") : written.error();
    });
    SKIP_UNLESS_BECAME(result);
    EXPECT_EQ(result, foreign_sentence("folder", home.config_dir().string(), "root", "nobody", home.config_dir().string()));
}

// The reverse of the cases above. Permissions never stop root, so the refusal can come only from
// comparing owners; the advice changes too, since running chown would take the file from the
// pilot.
TEST(ForeignFile, RootLeavesThePilotsFileAloneAndSaysWhoToRunAs) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "this needs root: it is the launcher run as root meeting the pilot's file, and only root can "
                        "give a file to uid "
                     << kPilotUid;
    TempHome home;
    write_text(home.config_file(), kSampleText, 0600);
    // Changes the file alone. The folder still belongs to root, so the sentence must be about the
    // file.
    ASSERT_EQ(::lchown(home.config_file().c_str(), kPilotUid, kPilotUid), 0);

    const std::string sentence = "The settings file " + home.config_file().string() +
                                 " belongs to nobody, so the launcher running as root leaves it alone; start the "
                                 "launcher as nobody instead.";
    EXPECT_EQ(read_config(home.app()), Config{});
    EXPECT_EQ(settings_problem(home.app()), sentence);
    auto written = update_config(home.app(), [](Config& c) { c.active_email = "x@example.com"; });
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), sentence);
    EXPECT_EQ(owner_of(home.config_file()), kPilotUid);
    EXPECT_EQ(testing::read_text(home.config_file()), kSampleText);
    EXPECT_EQ(folder_names(home), std::vector<std::string>{"config.json"});
}

// ---------------------------------------------------------------------------------------
// Temporary files of writes cut short by a killed launcher (the crash tests kill a real one).

TEST(Leftovers, StartDeletesTheTemporaryFilesOfSettingsWritesAndNothingElse) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    const std::string whole = file_text(home.config_file());
    // Both names have the temporary form: a leading dot, the name of the file being written, then
    // .tmp- and two numbers. The second stands for a copy of a damaged file that was cut short.
    for (const char* name : {".config.json.tmp-4242-17", ".config.json.damaged-20260102T030405Z.tmp-4242-18"})
        write_text(home.config_dir() / name, R"({"accounts":[{"email":"a@b.c","remember":true,"refresh_token":"rt-left"}]})", 0600);
    // Each of these misses the form in one respect: no leading dot in the first two, no .tmp- part
    // in the third. A looser match in the sweep would delete them.
    for (const char* name : {"notes.tmp-1", "config.json.tmp-mine", ".config.json.lock"})
        write_text(home.config_dir() / name, "mine", 0600);

    recover_settings(home.app());
    EXPECT_EQ(folder_names(home), (std::vector<std::string>{".config.json.lock", "config.json", "config.json.lock",
                                                            "config.json.tmp-mine", "notes.tmp-1"}));
    EXPECT_EQ(file_text(home.config_file()), whole);
}

// The sweep does not depend on a start of the launcher: a leftover, which may hold a token, is
// gone after the next write as well.
TEST(Leftovers, EveryWriteDeletesThemToo) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    write_text(home.config_dir() / ".config.json.tmp-4242-17", "rt-left", 0600);
    ASSERT_TRUE(update_config(home.app(), [](Config& c) { c.active_email.reset(); }));
    expect_only_config_file(home);
}

TEST(Leftovers, TheSweepWaitsForAWriterInAnotherProcess) {
    TempHome home;
    ASSERT_TRUE(write_config(home.app(), sample_record()));
    const fs::path lock_file = home.config_dir() / "config.json.lock";
    // Has exactly the form that the sweep deletes, so nothing but the lock protects it while the
    // other process is writing.
    const fs::path in_flight = home.config_dir() / ".config.json.tmp-99999-1";

    // Another launcher in the middle of a write: it holds the lock, its temporary file is
    // written, the rename is still to come.
    int hold[2], release[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t child = ::fork();
    if (child == 0) {
        int fd = ::open(lock_file.c_str(), O_RDWR);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
        // Written after the lock is taken and before the parent is told, so the file surely exists
        // when the sweep starts.
        write_text(in_flight, kDefaultText, 0600);
        char c = 'x';
        if (::write(hold[1], &c, 1) != 1) _exit(1);
        if (::read(release[0], &c, 1) != 1) _exit(1);
        // The rename happens before the lock is freed. If the sweep had removed the file, the
        // rename would fail and the child would exit with 1, which the status check reports.
        if (::rename(in_flight.c_str(), home.config_file().c_str()) != 0) _exit(1);
        _exit(0);  // ending releases the lock
    }
    char c;
    ASSERT_EQ(::read(hold[0], &c, 1), 1);

    std::atomic<bool> swept{false};
    std::thread start([&] {
        recover_settings(home.app());
        swept = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(swept) << "the sweep did not wait for the other process";
    // Checked while the child still waits, so the file can be missing only if the sweep took it.
    EXPECT_TRUE(fs::exists(in_flight)) << "another process's write in flight was deleted";

    ASSERT_EQ(::write(release[1], "x", 1), 1);
    start.join();
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The file held sample_record() at first, so finding the default text proves that the other
    // process's write was completed.
    EXPECT_EQ(file_text(home.config_file()), kDefaultText);
    expect_only_config_file(home);
    for (int fd : {hold[0], hold[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace veltaris
