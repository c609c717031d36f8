/*
 * Checks how the app lock is turned into JSON text and back, and how that text is loaded from and
 * saved to disk. The golden files fix the format: parsing one and writing it out again must give
 * the same bytes. The load and save tests work in temporary directories and provoke failures
 * through real file system states, with the diagnostic string telling the causes apart. Two rules
 * run through them: a lock file that exists but cannot be read is an error rather than an empty
 * lock, and a failed save leaves the previous file as it was.
 */
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/applock.hpp>

#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

namespace larkspine::mail::desktop {
namespace {

using nlohmann::ordered_json;
using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

const std::filesystem::path kData = std::filesystem::path(LARKSPINE_TEST_DATA_DIR);

TEST(AppLockFile, GoldenFilesRoundTripByteForByte) {
  for (const char* name : {"applock.json", "applock-empty.json"}) {
    const std::string golden = read_text_file(kData / name);
    auto lock = parse_stored_lock(golden);
    ASSERT_TRUE(lock) << name << ": " << lock.error();
    auto text = stored_lock_to_text(*lock);
    ASSERT_TRUE(text);
    // Text is compared rather than parsed values, so a change in member order, spacing or number
    // format fails here too.
    EXPECT_EQ(*text, golden) << name;
  }
  auto armed = *parse_stored_lock(read_text_file(kData / "applock.json"));
  EXPECT_TRUE(armed.pin && armed.pin->kdf);
  EXPECT_EQ(armed.pin->salt.size(), 32u);
  EXPECT_TRUE(armed.recovery && !armed.recovery->kdf);
  ASSERT_EQ(armed.sealed_pgp.size(), 2u);
  EXPECT_EQ(armed.sealed_pgp.begin()->first, "0f8e1a52-6a3b-4c1d-9e2f-3a4b5c6d7e8f");
  EXPECT_EQ(*parse_stored_lock(read_text_file(kData / "applock-empty.json")), empty_stored_lock());
}

TEST(AppLockFile, TruncatedFileIsRefusedAtEveryByte) {
  const std::string golden = read_text_file(kData / "applock.json");
  // Stops one byte short of the full text, so the golden file has to end on its closing brace.
  // With a trailing newline the longest prefix would still be a complete JSON document.
  for (std::size_t length = 0; length < golden.size(); ++length) {
    ASSERT_FALSE(parse_stored_lock(golden.substr(0, length))) << "prefix of " << length << " bytes";
  }
}

TEST(AppLockFile, LenientAndRefusedForms) {
  const ordered_json golden = ordered_json::parse(read_text_file(kData / "applock.json"));
  // Each call edits a fresh copy of the golden lock, so a case differs from a valid file in one
  // respect and edits do not add up.
  const auto edited = [&](auto edit) {
    ordered_json copy = golden;
    edit(copy);
    return copy.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"version and vault id only", R"({"version":0,"vault_id":""})", true},
      {"comment ignored", edited([](ordered_json& j) { j["comment"] = "hello"; }), true},
      {"kdf missing", edited([](ordered_json& j) { j["pin"].erase("kdf"); }), true},
      {"short array form", R"([1, "vault"])", true},
      {"full array form", R"([1, "v", null, null, [1,2], {"a":[3]}])", true},
      {"envelope as array", edited([](ordered_json& j) {
         // The array form has no names, only positions. This works because ordered_json iterates
         // in file order; a plain json object would iterate by key and put the values in the wrong
         // slots.
         ordered_json array = ordered_json::array();
         for (auto& [key, value] : j["pin"].items()) array.push_back(value);
         j["pin"] = array;
       }),
       true},
      {"salt missing", edited([](ordered_json& j) { j["pin"].erase("salt"); }), false},
      {"sealed missing", edited([](ordered_json& j) { j["recovery"].erase("sealed"); }), false},
      {"created_at missing", edited([](ordered_json& j) { j["pin"].erase("created_at"); }), false},
      {"unknown envelope type", edited([](ordered_json& j) { j["pin"]["envelope_type"] = "pin"; }), false},
      {"undecodable salt", edited([](ordered_json& j) { j["pin"]["salt"] = "not base64!"; }), false},
      {"byte above 255", edited([](ordered_json& j) { j["recovery_display"][0] = 256; }), false},
      {"sealed byte negative", edited([](ordered_json& j) { j["sealed_pgp"].begin().value()[0] = -1; }), false},
      {"version above 255", edited([](ordered_json& j) { j["version"] = 256; }), false},
      {"envelope version above u32", edited([](ordered_json& j) { j["pin"]["version"] = 4294967296; }), false},
      {"array too long", R"([1, "v", null, null, null, {}, 7])", false},
      {"empty file", "", false},
      {"null", "null", false},
  };
  // The numeric cases sit just past a limit: 256 is one above a byte's 255, and 4294967296 is
  // 2^32, one above the largest unsigned 32-bit value.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_stored_lock(c.text).has_value(), c.ok) << c.name;
  }
  // A repeated member is refused (built by hand: a JSON library would merge it).
  EXPECT_FALSE(parse_stored_lock(R"({"version":1,"pin":null,"pin":null})"));
}

TEST(AppLockFile, LoadTellsAMissingFileFromEveryOtherFailure) {
  TempDir temp;
  const auto path = temp.path() / "applock.json";
  auto missing = load_stored_lock(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, empty_stored_lock());
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(std::filesystem::exists(path));

  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& path);
    std::string diagnostic;
  };
  // In the UTF-8 case the byte C3 opens a two-byte sequence but a quote follows. The JSON around
  // it is complete, so the expected result is a read failure and not a parse failure.
  const Case cases[] = {
      // Not "missing": a lock that is on must never be disarmed by a read error.
      {"a directory", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "applock.read_failed"},
      {"not utf-8", [](const std::filesystem::path& p) { write_text_file(p, "{\"version\":1,\"vault_id\":\"\xc3\"}"); },
       "applock.read_failed"},
      {"not json", [](const std::filesystem::path& p) { write_text_file(p, "{\"version\": 1"); },
       "applock.parse_failed"},
  };
  for (const Case& c : cases) {
    // A fresh directory for each case, because the first one leaves a directory under the very
    // name the next ones write as a file.
    TempDir dir;
    c.prepare(dir.path() / "applock.json");
    log::CaptureForTesting capture;
    auto loaded = load_stored_lock(dir.path() / "applock.json");
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().diagnostic, c.diagnostic) << c.name;
    EXPECT_TRUE(capture.find(c.diagnostic)) << c.name;
  }
  // A path whose parent is a file cannot be examined: refused as well.
  write_text_file(temp.path() / "plain", "");
  auto not_dir = load_stored_lock(temp.path() / "plain" / "applock.json");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().diagnostic, "applock.read_failed");
}

TEST(AppLockFile, SaveReplacesAtomicallyAndKeepsTheOldFileOnFailure) {
  TempDir temp;
  const auto path = temp.path() / "applock.json";
  const StoredLock armed = *parse_stored_lock(read_text_file(kData / "applock.json"));
  ASSERT_TRUE(save_stored_lock(path, armed));
  EXPECT_EQ(read_text_file(path), read_text_file(kData / "applock.json"));
  struct stat st {};
  ::stat(path.c_str(), &st);
  // The mask drops the file type bits; what remains must be read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A directory under the temporary name makes the save fail before applock.json is replaced. It
  // is removed again below, since the last check expects nothing under that name.
  std::filesystem::create_directory(temp.path() / "applock.json.tmp");
  auto failed = save_stored_lock(path, empty_stored_lock());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "applock.write_failed");
  EXPECT_EQ(*load_stored_lock(path), armed);
  std::filesystem::remove(temp.path() / "applock.json.tmp");

  // A full disk: the old file stays and no temporary file is left behind.
  {
    testing::FileSizeLimit full_disk(64);
    // Without this check a limit that did not take effect would look like a fault in the save. The
    // test also relies on the empty lock's text not fitting into the limit.
    ASSERT_TRUE(full_disk.active());
    auto full = save_stored_lock(path, empty_stored_lock());
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().diagnostic, "applock.write_failed");
  }
  EXPECT_EQ(*load_stored_lock(path), armed);
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "applock.json.tmp"));
}

}  // namespace
}  // namespace larkspine::mail::desktop
