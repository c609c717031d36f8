// A real mail.db in a fresh temporary directory, with every store handle and
// helpers to build records and to reach the raw file and rows.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "larkspine/crypto/secret_bytes.hpp"
#include "larkspine/mail/store/accounts.hpp"
#include "larkspine/mail/store/change_queue.hpp"
#include "larkspine/mail/store/db.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/mailboxes.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "larkspine/mail/store/outbox.hpp"

namespace larkspine::mail::store::testing {

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::array<std::uint8_t, 32> test_master_key(std::uint8_t seed = 7);
crypto::KeyView key_view(const std::array<std::uint8_t, 32>& key);

// All bytes of a file (empty when it does not exist).
std::string read_file_bytes(const std::filesystem::path& path);

// Runs one SQL statement with text parameters on the locked connection; fails the test on error.
void exec_sql(const DatabaseRef& db, std::string_view sql, std::initializer_list<std::string> params = {});
// The first column of the first row as an integer (nullopt for NULL or no row).
std::optional<std::int64_t> query_int(const DatabaseRef& db, std::string_view sql,
                                      std::initializer_list<std::string> params = {});
std::optional<std::string> query_text(const DatabaseRef& db, std::string_view sql,
                                      std::initializer_list<std::string> params = {});

// Runs the update, then `check`, inside a savepoint that is rolled back, so
// that every case of a table of stored-value cases starts from the same rows.
void with_rolled_back_update(const DatabaseRef& db, const std::string& update,
                             std::initializer_list<std::string> params, const std::function<void()>& check);

// A read of tampered rows: it succeeds when `diagnostic` is null, else it
// fails with exactly that diagnostic. `context` names the case.
template <class T>
void expect_read_outcome(const Result<T>& read, const char* diagnostic, std::string_view context) {
  if (diagnostic == nullptr) {
    EXPECT_TRUE(read.has_value()) << context;
    return;
  }
  ASSERT_FALSE(read.has_value()) << context;
  EXPECT_EQ(read.error().diagnostic, diagnostic) << context;
}

// Records with realistic, distinct contents.
LegacyAccountV1 legacy_account(std::string id, std::string address = "ada@example.org");
MailboxRecord mailbox_record(const Uuid& account_id, std::string remote_name, std::int64_t now = 1000);
MessageRecord message_record(const Uuid& account_id, const Uuid& mailbox_id, std::optional<std::uint32_t> uid,
                             std::optional<std::string> message_id_header = std::nullopt);

// A database with every handle, opened on a fresh directory.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Closes every handle and the database so that the file is complete on disk.
  void close_all();
  // Inserts an account (and returns its id).
  Uuid add_account(std::string address = "ada@example.org");
  // Upserts a mailbox and returns its stored id.
  Uuid add_mailbox(const Uuid& account_id, std::string remote_name);

  std::filesystem::path db_path() const { return dir_->path() / "data" / "mail.db"; }

  std::optional<TempDir> dir_;
  std::array<std::uint8_t, 32> master_{};
  DatabaseRef db_;
  std::optional<AccountsStore> accounts_;
  std::optional<MailboxesStore> mailboxes_;
  std::optional<MessagesStore> messages_;
  std::optional<OutboxStore> outbox_;
  std::optional<ChangeQueueStore> changes_;
};

}  // namespace larkspine::mail::store::testing
