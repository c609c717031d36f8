/*
 * Checks how desktop settings move between JSON text, the DesktopSettings struct and settings.json
 * in a data directory. Reading text takes two steps: decode_settings refuses values of the wrong
 * type, then clamp_settings pulls out-of-range numbers to the nearest limit. The file tests first
 * call load_settings for a holder, then pass that holder to store_settings and compare its
 * snapshot with the disk. A store that fails must leave the snapshot as it was.
 */
#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/settings/settings.hpp>

#include <support/file_size_limit.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The random suffix keeps test processes that run at once out of each other's directories.
    path_ = fs::temp_directory_path() / ("larkspine-settings-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the whole test run.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The stream closes on return, so the text is on file before a test calls load_settings.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes without clamping, so callers see the numbers as written. The checks are EXPECT because
// gtest's ASSERT macros need a function that returns void.
DesktopSettings decode_text(std::string_view text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  auto decoded = decode_settings(*parsed);
  EXPECT_TRUE(decoded.has_value()) << text << ": " << decoded.error();
  return decoded.value_or(DesktopSettings{});
}

TEST(Settings, ClampingTable) {
  struct Row {
    const char* json;
    std::uint64_t interval;
    std::uint32_t fetch;
    std::uint64_t auto_lock;
  };
  // The numbers are the expected interval, fetch limit and auto-lock. The limits they show are 30
  // to 3600, 10 to 200 and 60 to 86400; an auto-lock of 0 is kept as 0 and not raised to 60.
  const Row rows[] = {
      {R"({"sync_interval_secs":10})", 30, 50, 900},          {R"({"sync_interval_secs":7200})", 3600, 50, 900},
      {R"({"auto_lock_after_secs":30})", 300, 50, 60},        {R"({"auto_lock_after_secs":0})", 300, 50, 0},
      {R"({"auto_lock_after_secs":100000})", 300, 50, 86400}, {R"({"message_fetch_limit":5})", 300, 10, 900},
      {R"({"message_fetch_limit":1000})", 300, 200, 900},
  };
  for (const auto& row : rows) {
    const auto s = clamp_settings(decode_text(row.json));
    // Checking all three fields in each row also shows that clamping one leaves the others at
    // their defaults.
    EXPECT_EQ(s.sync_interval_secs, row.interval) << row.json;
    EXPECT_EQ(s.message_fetch_limit, row.fetch) << row.json;
    EXPECT_EQ(s.auto_lock_after_secs, row.auto_lock) << row.json;
  }
}

// Only the interval differs from the defaults, raised from 10 to 30. The unknown key is ignored,
// nested value included.
TEST(Settings, AbsentKeysTakeDefaultsNotCurrentValues) {
  const auto s = clamp_settings(decode_text(R"({"sync_interval_secs":10,"unknown":{"deep":[1]}})"));
  DesktopSettings expected;
  expected.sync_interval_secs = 30;
  EXPECT_EQ(s, expected);
}

// Values are taken by position, and the fields after the last one given keep their defaults. The
// first and third values are the opposite of their defaults, so the test fails if either is
// skipped.
TEST(Settings, ArrayFormInFieldOrder) {
  const auto s = decode_text("[true, 600, false]");
  EXPECT_TRUE(s.background_sync_enabled);
  EXPECT_EQ(s.sync_interval_secs, 600u);
  EXPECT_FALSE(s.new_mail_notifications);
  EXPECT_TRUE(s.show_account_in_notifications);
  EXPECT_EQ(s.message_fetch_limit, 50u);
}

// Each text is valid JSON, so the refusal comes from decode_settings. Wrong types and signs are
// not repaired by clamping: -5 does not become 30. 4294967296 is one more than a 32-bit unsigned
// field can hold, and the array has seven values for six fields.
TEST(Settings, RejectedValues) {
  const char* rejected[] = {
      R"({"sync_interval_secs":-5})",
      R"({"sync_interval_secs":"300"})",
      R"({"sync_interval_secs":300.5})",
      R"({"message_fetch_limit":4294967296})",
      R"({"background_sync_enabled":1})",
      "[false,300,true,true,50,900,1]",
      R"("settings")",
  };
  for (const char* text : rejected) {
    auto parsed = json::parse_strict(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_FALSE(decode_settings(*parsed).has_value()) << text;
  }
  // A repeated key is already refused by the parser, so this case cannot go through the loop
  // above.
  EXPECT_FALSE(json::parse_strict(R"({"sync_interval_secs":30,"sync_interval_secs":40})").has_value());
}

// Comparing the exact text pins the compact spacing and the default values as well as the order.
TEST(Settings, JsonFormKeepsFieldOrder) {
  EXPECT_EQ(settings_to_json(DesktopSettings{}),
            R"({"background_sync_enabled":false,"sync_interval_secs":300,"new_mail_notifications":true,)"
            R"("show_account_in_notifications":true,"message_fetch_limit":50,"auto_lock_after_secs":900})");
}

TEST(SettingsFile, LoadCases) {
  struct Row {
    const char* text;  // null: no file
    DesktopSettings expected;
  };
  // Values from a file are clamped on load too: 7200 becomes 3600.
  DesktopSettings capped;
  capped.sync_interval_secs = 3600;
  const Row rows[] = {
      {nullptr, DesktopSettings{}},
      {R"({"sync_interval_secs":7200,"theme":"dark"})", capped},
      {R"({"message_fetch_limit":"20"})", DesktopSettings{}},
      {"not json", DesktopSettings{}},
      {"{\"background_sync_enabled\":true} trailing", DesktopSettings{}},
  };
  // One bad value or trailing text discards the whole file: the background_sync_enabled of true in
  // the last row is not kept.
  for (const auto& row : rows) {
    TempDir dir;
    if (row.text != nullptr) write_file(dir.path() / "settings.json", row.text);
    log::CaptureForTesting capture;
    auto holder = load_settings(dir.path());
    ASSERT_TRUE(holder.has_value()) << (row.text ? row.text : "(none)");
    EXPECT_EQ((*holder)->snapshot(), row.expected) << (row.text ? row.text : "(none)");
    EXPECT_TRUE(capture.events().empty()) << "an invalid settings file is dropped silently";
  }
}

// Unlike invalid content, a file that cannot be read gives an error and a log event, not defaults.
TEST(SettingsFile, UnreadableFileEndsStartup) {
  TempDir dir;
  // A directory in the file's place cannot be read as text, even by root.
  fs::create_directory(dir.path() / "settings.json");
  log::CaptureForTesting capture;
  auto holder = load_settings(dir.path());
  ASSERT_FALSE(holder.has_value());
  EXPECT_EQ(holder.error().code, MailErrorKind::StorageFailure);
  EXPECT_EQ(holder.error().diagnostic, "settings.read_failed");
  EXPECT_TRUE(capture.find("settings.read_failed").has_value());
}

TEST(SettingsFile, StoreWritesClampedValuesAtomically) {
  TempDir dir;
  auto holder = load_settings(dir.path());
  ASSERT_TRUE(holder.has_value());
  DesktopSettings requested;
  requested.sync_interval_secs = 10;
  requested.message_fetch_limit = 1000;
  auto stored = store_settings(**holder, requested);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->sync_interval_secs, 30u);
  EXPECT_EQ(stored->message_fetch_limit, 200u);
  // The holder keeps the clamped values that were returned, not the requested 10 and 1000.
  EXPECT_EQ((*holder)->snapshot(), *stored);
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
  // The file form is indented by two spaces and has no final newline, unlike the compact text of
  // settings_to_json.
  EXPECT_EQ(read_file(dir.path() / "settings.json"),
            "{\n  \"background_sync_enabled\": false,\n  \"sync_interval_secs\": 30,\n"
            "  \"new_mail_notifications\": true,\n  \"show_account_in_notifications\": true,\n"
            "  \"message_fetch_limit\": 200,\n  \"auto_lock_after_secs\": 900\n}");
  EXPECT_EQ(fs::status(dir.path() / "settings.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Reloading gives what was stored.
  auto reloaded = load_settings(dir.path());
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ((*reloaded)->snapshot(), *stored);
}

// The blocking directory is made after load_settings, which would itself fail on a directory of
// that name.
TEST(SettingsFile, FailedRenameChangesNothing) {
  TempDir dir;
  auto holder = load_settings(dir.path());
  ASSERT_TRUE(holder.has_value());
  // A non-empty directory where settings.json should be makes the rename fail.
  fs::create_directories(dir.path() / "settings.json" / "blocker");
  DesktopSettings requested;
  requested.background_sync_enabled = true;
  log::CaptureForTesting capture;
  auto stored = store_settings(**holder, requested);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().diagnostic, "settings.rename_failed");
  EXPECT_EQ((*holder)->snapshot(), DesktopSettings{});
  EXPECT_TRUE(capture.find("settings.rename_failed").has_value());
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
}

TEST(SettingsFile, FullDiskKeepsTheFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto holder = load_settings(dir.path());
  ASSERT_TRUE(holder.has_value());
  // This first store puts a file on disk, so there is something for the failed one to damage.
  ASSERT_TRUE(store_settings(**holder, DesktopSettings{}).has_value());
  const std::string saved = read_file(dir.path() / "settings.json");
  {
    // The settings text is far longer than 32 bytes, so it cannot be written whole. The inner
    // block ends the limit's lifetime before the checks below.
    testing::FileSizeLimit full_disk(32);
    ASSERT_TRUE(full_disk.active());
    auto stored = store_settings(**holder, DesktopSettings{.background_sync_enabled = true});
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().diagnostic, "settings.write_failed");
  }
  EXPECT_EQ((*holder)->snapshot(), DesktopSettings{});
  EXPECT_EQ(read_file(dir.path() / "settings.json"), saved);
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
}

TEST(SettingsFile, FailedWriteChangesNothing) {
  TempDir dir;
  auto holder = load_settings(dir.path());
  ASSERT_TRUE(holder.has_value());
  fs::create_directory(dir.path() / "settings.json.tmp");
  auto stored = store_settings(**holder, DesktopSettings{.background_sync_enabled = true});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().diagnostic, "settings.write_failed");
  EXPECT_EQ((*holder)->snapshot(), DesktopSettings{});
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
}

}  // namespace
}  // namespace larkspine::mail::desktop
