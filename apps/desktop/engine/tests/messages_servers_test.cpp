// Message commands through the registry against the real servers: Dovecot
// seeded through its maildir, the real keyring and the SQLCipher file.

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/run_coroutine.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>
#include <larkspine/mail/store/search.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/command_output.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/testing/waits.hpp>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "engine_support.hpp"
#include "imap_ops/sync.hpp"
#include "usecases/sync.hpp"
#include "cache/remember.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using imap::testing::DovecotFixture;
using policy::TrustForTesting;

std::string plain_message(std::string_view subject, std::string_view date, std::string_view body = "hello\r\n",
                          std::string_view extra_headers = "") {
  std::string message =
      "From: Ann <ann@example.org>\r\nTo: alice@example.org\r\nSubject: " + std::string(subject) + "\r\n";
  if (!date.empty()) message += "Date: " + std::string(date) + "\r\n";
  message += "Message-ID: <" + std::string(subject) + "@example.org>\r\n" + std::string(extra_headers) +
             "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(body);
  return message;
}

class MessagesServersTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    start_servers({{"alice", "correct horse"}}, {.imap_capability = {}, .lmtp = false, .rawlog = true});
    if (IsSkipped() || HasFatalFailure()) return;
    const auto added = call("account_add", testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(),
                                                                       "correct horse", "Alice"));
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    id_ = added.value()["id"].get<std::string>();
  }

  static std::string code_of(const testing::Answer& answer) {
    return answer.kind == testing::Answer::ErrorValue ? answer.value()["code"].get<std::string>() : answer.text;
  }
  static std::vector<std::string> subjects(const testing::Answer& answer) {
    std::vector<std::string> out;
    if (answer.kind != testing::Answer::Ok) return {"error: " + answer.text};
    for (const auto& row : answer.value())
      out.push_back(row["subject"].is_string() ? row["subject"].get<std::string>() : "-");
    return out;
  }
  // The stored INBOX row, made by listing the folders.
  store::MailboxRecord inbox_row() {
    EXPECT_EQ(call("mailboxes_list", {{"accountId", id_}}).kind, testing::Answer::Ok);
    auto found = store::find_mailbox_by_remote_name(state_->mailboxes, *parse_account_id(id_), "INBOX");
    EXPECT_TRUE(found.has_value() && found->has_value());
    return **found;
  }

  // The UID FETCH and UID SEARCH commands the client sent since the last
  // call (Dovecot's rawlog of the sessions, client side), the tag and the
  // items cut off; the logs are cleared so the next call sees only its own.
  std::vector<std::string> sent_fetches() {
    std::vector<std::string> out;
    const std::filesystem::path logs = dovecot_->directory() / "rawlog" / "alice";
    for (const auto& file : std::filesystem::directory_iterator(logs)) {
      if (file.path().extension() == ".in") {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto at = line.find(" UID FETCH ");
          if (at == std::string::npos) at = line.find(" UID SEARCH ");
          if (at != std::string::npos) out.push_back(line.substr(at + 1, line.find(" (", at + 11) - at - 1));
        }
      }
      std::filesystem::remove(file.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Per session since the last call (a log per login), the SELECT, UID SEARCH, metadata
  // FETCH (cut after "(UID FLAGS") and LOGOUT commands in the order sent, the
  // tag cut off; the logs are cleared.
  std::vector<std::vector<std::string>> session_commands() {
    const std::filesystem::path logs = dovecot_->directory() / "rawlog" / "alice";
    // The server writes a session's log out as the session ends.
    const auto until = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(5));
    for (;;) {
      std::vector<std::vector<std::string>> out;
      bool complete = true;
      for (const auto& file : std::filesystem::directory_iterator(logs)) {
        if (file.path().extension() != ".in") continue;
        std::vector<std::string> commands;
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // A line is the time, the tag and the command.
          const auto time_end = line.find(' ');
          const auto tag_end = time_end == std::string::npos ? time_end : line.find(' ', time_end + 1);
          if (tag_end == std::string::npos) continue;
          const std::string command = line.substr(tag_end + 1);
          if (command.starts_with("SELECT ") || command.starts_with("UID SEARCH ") || command == "LOGOUT") {
            commands.push_back(command);
          }
          const auto items = command.find(" (UID FLAGS");
          if (command.starts_with("UID FETCH ") && items != std::string::npos) {
            commands.push_back(command.substr(0, items + 11));
          }
        }
        complete = complete && !commands.empty() && commands.back() == "LOGOUT";
        out.push_back(std::move(commands));
      }
      if (!complete && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      for (const auto& file : std::filesystem::directory_iterator(logs)) std::filesystem::remove(file.path());
      return out;
    }
  }

  // Into INBOX, made by gpg: UID 1 encrypted to the account's key, UID 2
  // signed by Bob, whose key (binary, Base64) is returned.
  std::string deliver_gpg_made_mail() {
    // The account's public key, into a throw-away gpg home that also has its own signing key.
    auto account = load_account(*state_, id_);
    if (!account) return ADD_FAILURE() << "no account", std::string();
    auto engine = ensure_pgp_engine(*state_->pgp, {account->id, account->display_name, account->email_address});
    if (!engine) return ADD_FAILURE() << format_mail_error(engine.error()), std::string();
    auto public_key = openpgp::serialize_certificate(*engine->engine.identity, false, true);
    if (!public_key) return ADD_FAILURE() << "no public key", std::string();
    const auto home = dir_.path() / "gnupg";
    std::filesystem::create_directories(home);
    std::filesystem::permissions(home, std::filesystem::perms::owner_all);
    std::ofstream(home / "alice.asc") << std::string(public_key->begin(), public_key->end());
    const std::string gpg = "gpg --batch --quiet --homedir '" + home.string() + "' ";
    testing::command_output(gpg + "--import '" + (home / "alice.asc").string() + "' 2>&1");
    testing::command_output(
        gpg + "--passphrase '' --quick-gen-key 'Bob <bob@example.org>' future-default default never 2>&1");

    const std::string inner =
        "Content-Type: multipart/mixed; boundary=I\r\n\r\n--I\r\nContent-Type: text/plain\r\n\r\n"
        "the secret plan\r\n--I\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
        "attachment; filename=\"plan.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\nAAECAwQF\r\n"
        "--I--\r\n";
    std::ofstream(home / "inner.txt", std::ios::binary) << inner;
    const std::string armored =
        testing::command_output(gpg + "--trust-model always --armor --encrypt -r alice@example.org -o - '" +
                                (home / "inner.txt").string() + "'");
    EXPECT_NE(armored.find("BEGIN PGP MESSAGE"), std::string::npos) << armored;
    EXPECT_TRUE(dovecot_->deliver(
        "alice", "INBOX",
        "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: ...\r\nMIME-Version: 1.0\r\nContent-Type: "
        "multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=E\r\n\r\n--E\r\nContent-Type: "
        "application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--E\r\nContent-Type: application/octet-stream\r\n\r\n" +
            armored + "\r\n--E--\r\n"));

    const std::string signed_part = "Content-Type: text/plain\r\n\r\nsigned words\r\n";
    std::ofstream(home / "signed.txt", std::ios::binary) << signed_part;
    const std::string signature = testing::command_output(gpg + "--armor --detach-sign -u bob@example.org -o - '" +
                                                          (home / "signed.txt").string() + "'");
    EXPECT_NE(signature.find("BEGIN PGP SIGNATURE"), std::string::npos) << signature;
    EXPECT_TRUE(dovecot_->deliver(
        "alice", "INBOX",
        "From: bob@example.org\r\nSubject: signed\r\nMIME-Version: 1.0\r\nContent-Type: multipart/signed; "
        "micalg=pgp-sha512; protocol=\"application/pgp-signature\"; boundary=S\r\n\r\n--S\r\n" +
            signed_part + "\r\n--S\r\nContent-Type: application/pgp-signature\r\n\r\n" + signature + "\r\n--S--\r\n"));
    return testing::command_output(gpg + "--export bob@example.org | base64 -w0");
  }

  // A full disk for the database: SQLite's own page limit set to the pages the
  // file has (the real SQLCipher file, every write that needs a page more
  // fails with SQLITE_FULL), or lifted again.
  void fill_the_disk(bool full) {
    auto conn = state_->db->lock();
    std::string sql = "PRAGMA max_page_count = 4294967294";
    if (full) {
      sqlite3_stmt* statement = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "PRAGMA page_count", -1, &statement, nullptr), SQLITE_OK);
      ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
      sql = "PRAGMA max_page_count = " + std::to_string(sqlite3_column_int64(statement, 0));
      sqlite3_finalize(statement);
    }
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(conn.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }

  std::string id_;
};

// Offline, a known mailbox lists its stored rows by received time (the
// server's listing is in messages.transcript).
TEST_F(MessagesServersTest, ListingFallsBackToTheStoredRowsOffline) {
  const store::MailboxRecord inbox = inbox_row();
  const Uuid account = *parse_account_id(id_);
  for (int i = 0; i < 2; ++i) {
    store::MessageRecord record;
    record.id = new_uuid_v4();
    record.account_id = account;
    record.mailbox_id = inbox.id;
    record.thread_id = record.id;
    record.remote_uid = 10 + i;
    record.subject = "stored " + std::to_string(i);
    record.message_id_header = i == 0 ? "<<a@b>>" : "<>";
    record.date_received = 1000 + i;
    ASSERT_TRUE(store::upsert_message(state_->messages, record).has_value());
  }
  dovecot_.reset();
  const auto cached = call("messages_list", {{"accountId", id_}});
  ASSERT_EQ(cached.kind, testing::Answer::Ok) << cached.text;
  EXPECT_EQ(subjects(cached), (std::vector<std::string>{"stored 1", "stored 0"}));
  EXPECT_EQ(cached.value()[0]["message_id"], "");
  EXPECT_EQ(cached.value()[1]["message_id"], "a@b");
  EXPECT_EQ(cached.value()[0]["uid_validity"], 0) << "the row has no UIDVALIDITY yet";
  EXPECT_EQ(cached.value()[0]["date_unix"], 1001);
  EXPECT_EQ(code_of(call("messages_list", {{"accountId", id_}, {"mailbox", "Never seen"}})), "ImapUnavailable");
}

// Offline, the search reads the local index (the server's search is in
// messages.transcript): filters, quoted words, and a query too long refused
// before any connection.
TEST_F(MessagesServersTest, SearchesTheLocalIndexWithFiltersAndOffline) {
  const auto search = [&](json::Json query, json::Json extra = json::Json::object()) {
    json::Json args = {{"accountId", id_}, {"query", std::move(query)}};
    args.update(extra);
    return call("messages_search", std::move(args));
  };
  // Stored rows for the offline and filter paths.
  const store::MailboxRecord inbox = inbox_row();
  const Uuid account = *parse_account_id(id_);
  const char* stored[] = {"stored invoice", "stored \"quoted\" word", "other"};
  for (int i = 0; i < 3; ++i) {
    store::MessageRecord record;
    record.id = new_uuid_v4();
    record.account_id = account;
    record.mailbox_id = inbox.id;
    record.thread_id = record.id;
    record.remote_uid = 20 + i;
    record.subject = stored[i];
    record.sender = new_mailbox_address(std::nullopt, i == 2 ? "zed" : "ann", "example.org");
    record.date_received = 2000 + i;
    ASSERT_TRUE(store::upsert_message(state_->messages, record).has_value());
  }
  EXPECT_EQ(subjects(search("", {{"filters", {{"dateFrom", 2001}}}})),
            (std::vector<std::string>{"other", "stored \"quoted\" word"}));
  EXPECT_EQ(subjects(search("stored", {{"filters", {{"sender", "ann"}}}})),
            (std::vector<std::string>{"stored \"quoted\" word", "stored invoice"}));
  EXPECT_EQ(search("", {{"filters", {{"sender", ""}}}}).value(), json::Json::array());

  // A query too long is refused before any connection, offline too.
  const std::string too_long(1025, 'a');
  dovecot_.reset();
  EXPECT_EQ(code_of(search(too_long)), "PolicyViolation");
  EXPECT_EQ(subjects(search("invoice")), std::vector<std::string>{"stored invoice"}) << "served from the local index";
  EXPECT_EQ(subjects(search("\"quoted\"")), std::vector<std::string>{"stored \"quoted\" word"});
  EXPECT_EQ(code_of(search("nowhere")), "ImapUnavailable");
  EXPECT_EQ(code_of(search("")), "ImapUnavailable") << "the plain listing has no fallback";
}

TEST_F(MessagesServersTest, OpensGpgMadeEncryptedAndSignedMailWithoutCachingIt) {
  deliver_gpg_made_mail();
  const store::MailboxRecord inbox = inbox_row();

  const auto encrypted = call("message_get", {{"accountId", id_}, {"mailbox", "INBOX"}, {"uid", 1}});
  ASSERT_EQ(encrypted.kind, testing::Answer::Ok) << encrypted.text;
  const json::Json opened = encrypted.value();
  EXPECT_EQ(opened["text"], "the secret plan");
  EXPECT_EQ(opened["encryption"]["scheme"], "OpenPgp");
  EXPECT_TRUE(opened["encryption"]["body_encrypted"].get<bool>());
  ASSERT_EQ(opened["attachments"].size(), 1u);
  EXPECT_EQ(opened["attachments"][0]["filename"], "plan.bin");
  auto cached = store::find_by_remote_uid(state_->messages, inbox.id, 1);
  ASSERT_TRUE(cached.has_value());
  EXPECT_FALSE(cached->has_value()) << "an encrypted body is never cached";
  const auto inside = call("attachment_get", {{"accountId", id_},
                                              {"mailbox", "INBOX"},
                                              {"expectedUidValidity", opened["uid_validity"]},
                                              {"uid", 1},
                                              {"index", 0}});
  ASSERT_EQ(inside.kind, testing::Answer::Ok) << inside.text;
  EXPECT_EQ(inside.value()["bytes"], "AAECAwQF") << "the file inside the encrypted message";

  const auto signed_answer = call("message_get", {{"accountId", id_}, {"mailbox", "INBOX"}, {"uid", 2}});
  ASSERT_EQ(signed_answer.kind, testing::Answer::Ok) << signed_answer.text;
  EXPECT_EQ(signed_answer.value()["text"], "signed words\r\n");
  EXPECT_EQ(signed_answer.value()["encryption"]["signature"], "UnknownKey") << "Bob's key is not known";
  EXPECT_TRUE(store::find_by_remote_uid(state_->messages, inbox.id, 2)->has_value());
}

// Reading mail that needs no secret key (clear, signed, with an Autocrypt key
// to learn and save) unlocks nothing; the first decryption unlocks the key,
// which then stays open until the app locks.
TEST_F(MessagesServersTest, UnlocksTheSecretKeyOnlyToDecryptAndAgainAfterTheAppLocked) {
  const std::string bob_key = deliver_gpg_made_mail();
  ASSERT_FALSE(bob_key.empty());
  ASSERT_TRUE(dovecot_->deliver("alice", "INBOX",
                                "From: bob@example.org\r\nTo: alice@example.org\r\nSubject: clear\r\nAutocrypt: "
                                "addr=bob@example.org; keydata=" +
                                    bob_key +
                                    "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n\r\nplain words\r\n"));
  const auto get = [this](std::uint32_t uid) {
    return call("message_get", {{"accountId", id_}, {"mailbox", "INBOX"}, {"uid", uid}});
  };
  const std::uint64_t start = pgp_key_unlocks_for_testing();

  const auto clear = get(3);
  ASSERT_EQ(clear.kind, testing::Answer::Ok) << clear.text;
  EXPECT_EQ(clear.value()["text"], "plain words\r\n");
  EXPECT_TRUE(clear.value()["learned_pgp_key"].is_string()) << "Bob's key was learned and saved";
  const auto signed_answer = get(2);
  ASSERT_EQ(signed_answer.kind, testing::Answer::Ok) << signed_answer.text;
  EXPECT_EQ(signed_answer.value()["text"], "signed words\r\n");
  EXPECT_NE(signed_answer.value()["encryption"]["signature"], "UnknownKey") << "verified with the learned key";
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start) << "no secret key was needed";

  for (int round = 0; round < 2; ++round) {
    const auto encrypted = get(1);
    ASSERT_EQ(encrypted.kind, testing::Answer::Ok) << encrypted.text;
    EXPECT_EQ(encrypted.value()["text"], "the secret plan");
  }
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start + 1) << "unlocked once, then held";

  state_->applock->set_kdf_params_for_testing({"argon2id", 1, 8192, 1, 1});
  ASSERT_EQ(call("applock_arm", {{"pin", "246810"}}).kind, testing::Answer::Ok);
  ASSERT_EQ(get(1).kind, testing::Answer::Ok);
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start + 1) << "arming is not locking";
  ASSERT_EQ(call("applock_lock", json::Json::object()).kind, testing::Answer::Ok);
  EXPECT_TRUE(state_->applock->with_state([](AppLockState& lock) { return lock.open_identities.empty(); }));
  ASSERT_EQ(call("applock_unlock", {{"factor", "pin"}, {"secret", "246810"}}).kind, testing::Answer::Ok);
  ASSERT_EQ(get(2).kind, testing::Answer::Ok);
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start + 1);
  const auto after_lock = get(1);
  ASSERT_EQ(after_lock.kind, testing::Answer::Ok) << after_lock.text;
  EXPECT_EQ(after_lock.value()["text"], "the secret plan");
  EXPECT_EQ(pgp_key_unlocks_for_testing(), start + 2) << "the lock dropped the key; the next decryption unlocks it";
}

// Saving an attachment (getting them is in attachments.transcript).
TEST_F(MessagesServersTest, SavingAnAttachmentReplacesTheFileWholeOrNotAtAll) {
  const std::string pdf = std::string("%PDF-1.4\n\x00\x01\xff binary", 19);
  const std::string png = "\x89PNG\r\n\x1a\n";
  const std::string nested =
      "From: c@example.org\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=N\r\n\r\n"
      "--N\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--N\r\nContent-Type: text/csv; "
      "name=\"t.csv\"\r\n\r\na,b\r\n--N--\r\n";
  ASSERT_TRUE(dovecot_->deliver(
      "alice", "INBOX",
      "From: ann@example.org\r\nSubject: files\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
      "boundary=B\r\n\r\n"
      "--B\r\nContent-Type: multipart/related; boundary=R\r\n\r\n--R\r\nContent-Type: text/html\r\n\r\n"
      "<p>see <img src=\"cid:logo@x\"></p>\r\n--R\r\nContent-Type: image/png\r\nContent-ID: <logo@x>\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
          base64_encode(png) +
          "\r\n--R--\r\n"
          "--B\r\nContent-Type: Application/PDF; name=\"report.pdf\"\r\nContent-Disposition: attachment; "
          "filename=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
          base64_encode(pdf) +
          "\r\n"
          "--B\r\nContent-Type: message/rfc822\r\n\r\n" +
          nested + "\r\n--B--\r\n"));
  const auto detail = call("message_get", {{"accountId", id_}, {"mailbox", "INBOX"}, {"uid", 1}}).value();
  const json::Json uid_validity = detail["uid_validity"];
  const json::Json& listed = detail["attachments"];
  ASSERT_GE(listed.size(), 4u) << listed.dump();
  // Saving: the same bytes, an existing file replaced, the file name answered.
  std::size_t pdf_index = 0;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    if (listed[i]["filename"] == "report.pdf") pdf_index = i;
  }
  const auto target = dir_.path() / "saved.pdf";
  std::ofstream(target) << "old content that is longer than the new one would be, surely, yes";
  // A destination the save panel returned (grant), or one it never did.
  const auto save = [&](std::string destination, json::Json index, bool picked = true) {
    if (picked) engine_.local_files().grant_write(destination);
    return call("attachment_save", {{"accountId", id_},
                                    {"mailbox", "INBOX"},
                                    {"expectedUidValidity", uid_validity},
                                    {"uid", 1},
                                    {"index", std::move(index)},
                                    {"destination", std::move(destination)}});
  };
  const auto read_target = [&] {
    std::ifstream in(target, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string old_content = read_target();
  ::chmod(target.c_str(), 0640);

  // A write that fails part-way (here the file-size limit, as a full disk
  // would) leaves the old file whole and no temporary file behind.
  {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = save(target.string(), pdf_index);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous_handler);
    ASSERT_EQ(failed.kind, testing::Answer::ErrorValue) << failed.text;
    EXPECT_EQ(failed.value()["diagnostic"], "attachment.write_failed");
    EXPECT_EQ(read_target(), old_content);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".part"); }), 0);
  }
  ASSERT_GT(pdf.size(), 8u) << "the failing save above needs more than the limit";

  // A path the save panel never returned is not written, whatever it is.
  const auto unpicked = save(target.string() + ".other", pdf_index, false);
  ASSERT_EQ(unpicked.kind, testing::Answer::ErrorValue) << unpicked.text;
  EXPECT_EQ(unpicked.value()["diagnostic"], "attachment.destination_not_picked");
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".other"));

  const auto saved = save(target.string(), pdf_index);
  ASSERT_EQ(saved.kind, testing::Answer::Ok) << saved.text;
  EXPECT_EQ(saved.value(), "report.pdf");
  EXPECT_EQ(read_target(), pdf);
  struct stat saved_info {};
  ASSERT_EQ(::stat(target.c_str(), &saved_info), 0);
  EXPECT_EQ(saved_info.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";

  struct Refused {
    testing::Answer answer;
    const char* diagnostic;
  };
  std::filesystem::create_symlink(dir_.path() / "elsewhere", dir_.path() / "link.pdf");
  const Refused refused[] = {
      {save((dir_.path() / "missing" / "x.pdf").string(), pdf_index), "attachment.write_failed"},
      {save("relative.pdf", pdf_index), "attachment.write_failed"},
      {save((dir_.path() / "link.pdf").string(), pdf_index), "attachment.write_failed"},
  };
  for (const auto& c : refused) {
    ASSERT_EQ(c.answer.kind, testing::Answer::ErrorValue) << c.answer.text;
    EXPECT_EQ(c.answer.value()["diagnostic"], c.diagnostic);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "elsewhere")) << "no link is followed";
  EXPECT_FALSE(std::filesystem::exists("relative.pdf"));
}

TEST_F(MessagesServersTest, SyncsInBatchesAndResumes) {
  const auto sync = [&](json::Json extra = json::Json::object()) {
    json::Json args = {{"accountId", id_}};
    args.update(extra);
    return call("mailbox_sync", std::move(args));
  };
  EXPECT_EQ(sync().value()["diagnostic"], "sync.mailbox_not_cached") << "nothing is connected before a listing";
  const store::MailboxRecord inbox = inbox_row();
  const auto row = [&] { return *store::get_mailbox(state_->mailboxes, inbox.id); };
  const auto stored_rows = [&] { return store::list_by_mailbox(state_->messages, inbox.id, 500, 0)->size(); };

  EXPECT_EQ(sync().value(),
            (json::Json{{"stored", 0}, {"skippedEncrypted", 0}, {"uidValidityChanged", false}, {"lastUid", nullptr}}))
      << "EXISTS 0";
  EXPECT_EQ(row().sync_state, store::MailboxSyncState::Synced);

  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("m" + std::to_string(i), "")));
    if (i == 3) {
      ASSERT_TRUE(dovecot_->deliver(
          "alice", "INBOX",
          "From: b@example.org\r\nSubject: signed\r\nContent-Type: multipart/signed; protocol=\"application/"
          "pgp-signature\"; boundary=S\r\n\r\n--S\r\nContent-Type: text/plain\r\n\r\nx\r\n--S\r\nContent-Type: "
          "application/pgp-signature\r\n\r\nsig\r\n--S--\r\n"));
    }
  }
  // UIDs 1..6 (the signed one is 4), two per pass.
  struct Pass {
    int stored, skipped;
    std::uint32_t last_uid;
  };
  for (const Pass& pass : {Pass{2, 0, 2}, Pass{1, 1, 4}, Pass{2, 0, 6}, Pass{0, 0, 6}}) {
    const auto answer = sync({{"limit", 2}});
    ASSERT_EQ(answer.kind, testing::Answer::Ok) << answer.text;
    EXPECT_EQ(answer.value()["stored"], pass.stored);
    EXPECT_EQ(answer.value()["skippedEncrypted"], pass.skipped);
    EXPECT_EQ(answer.value()["lastUid"], pass.last_uid);
    EXPECT_EQ(row().last_uid, pass.last_uid);
  }
  EXPECT_EQ(stored_rows(), 5u) << "the signed message is never stored";
  EXPECT_FALSE(store::find_by_remote_uid(state_->messages, inbox.id, 4)->has_value());
  EXPECT_EQ(call("messages_list", {{"accountId", id_}}).value().size(), 6u);

  // A UIDVALIDITY other than the stored one: a full window again, rows kept, the reset reported.
  const std::uint32_t server_validity = *row().uid_validity;
  ASSERT_TRUE(store::record_uid_validity(state_->mailboxes, inbox.id, server_validity + 1, 5).has_value());
  const auto reset = sync({{"limit", 0}});
  ASSERT_EQ(reset.kind, testing::Answer::Ok) << reset.text;
  EXPECT_TRUE(reset.value()["uidValidityChanged"].get<bool>());
  EXPECT_EQ(reset.value()["lastUid"], 1) << "limit 0 counts as 1, from the window's start";
  EXPECT_EQ(row().uid_validity, server_validity);
  EXPECT_EQ(row().sync_state, store::MailboxSyncState::Synced);
  EXPECT_EQ(stored_rows(), 5u);

  dovecot_.reset();
  EXPECT_EQ(code_of(sync()), "ImapUnavailable");
  EXPECT_EQ(row().sync_state, store::MailboxSyncState::Error);
  EXPECT_EQ(row().last_uid, 1u);
}

// A catch-up of several passes in one session stores what one session per
// pass stored: two accounts of the same user, one synchronised pass by pass
// through the command, the other caught up at once. On the wire the catch-up
// is one login whose passes each fetch the metadata from the UID after the
// last one stored.
TEST_F(MessagesServersTest, CatchesUpInOneSessionAndStoresWhatSeparatePassesStore) {
  for (int i = 1; i <= 7; ++i) {
    if (i == 4) {
      ASSERT_TRUE(dovecot_->deliver(
          "alice", "INBOX",
          "From: b@example.org\r\nSubject: signed\r\nContent-Type: multipart/signed; protocol=\"application/"
          "pgp-signature\"; boundary=S\r\n\r\n--S\r\nContent-Type: text/plain\r\n\r\nx\r\n--S\r\nContent-Type: "
          "application/pgp-signature\r\n\r\nsig\r\n--S--\r\n"));
      continue;
    }
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("c" + std::to_string(i), ""), i % 2 ? "S" : "F"));
  }
  const store::MailboxRecord separate = inbox_row();
  const auto added = call("account_add", testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(),
                                                                     "correct horse", "Alice again"));
  ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
  const std::string other_id = added.value()["id"].get<std::string>();
  ASSERT_EQ(call("mailboxes_list", {{"accountId", other_id}}).kind, testing::Answer::Ok);
  const store::MailboxRecord caught_up =
      **store::find_mailbox_by_remote_name(state_->mailboxes, *parse_account_id(other_id), "INBOX");

  // Pass by pass: two UIDs each, the signed UID 4 counted, never stored.
  struct Pass {
    int stored, skipped;
    std::uint32_t last_uid;
  };
  for (const Pass& pass : {Pass{2, 0, 2}, Pass{1, 1, 4}, Pass{2, 0, 6}, Pass{1, 0, 7}}) {
    const auto answer = call("mailbox_sync", {{"accountId", id_}, {"limit", 2}});
    ASSERT_EQ(answer.kind, testing::Answer::Ok) << answer.text;
    EXPECT_EQ(answer.value()["stored"], pass.stored);
    EXPECT_EQ(answer.value()["skippedEncrypted"], pass.skipped);
    EXPECT_EQ(answer.value()["lastUid"], pass.last_uid);
  }
  (void)session_commands();

  const Account other = *load_account(*state_, other_id);
  const auto result = policy::testing::run_coroutine(desktop::sync_mailbox(
      *state_, engine_.server_trust(), other, SecretText("correct horse"), "INBOX", 2, 100, SyncReach::Newest));
  ASSERT_TRUE(result.has_value()) << format_mail_error(result.error());
  EXPECT_EQ(result->stored, 6u);
  EXPECT_EQ(result->skipped_encrypted, 1u);
  EXPECT_EQ(result->last_uid, 7u);
  EXPECT_EQ(result->passes, 4u);
  EXPECT_FALSE(result->uid_validity_changed);
  const std::vector<std::vector<std::string>> sessions = session_commands();
  ASSERT_EQ(sessions.size(), 1u) << "one login for the four passes";
  EXPECT_EQ(sessions[0], (std::vector<std::string>{"SELECT \"INBOX\"", "UID SEARCH UID 1:*", "UID FETCH 1:2 (UID FLAGS",
                                                   "UID FETCH 3:4 (UID FLAGS", "UID FETCH 5:6 (UID FLAGS",
                                                   "UID FETCH 7 (UID FLAGS", "LOGOUT"}))
      << "one SELECT and one listing of the new UIDs, then each pass's metadata of its own UIDs";

  // The same rows, written in the same order (rowid), with the same fields.
  const auto rows = [&](const store::MailboxRecord& mailbox) {
    std::vector<std::string> out;
    sqlite3* db = state_->messages.db->lock().get();
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT remote_uid FROM messages WHERE mailbox_id = ?1 ORDER BY rowid", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    const std::string mailbox_id = mailbox.id.to_string();
    sqlite3_bind_text(statement, 1, mailbox_id.c_str(), -1, SQLITE_TRANSIENT);
    std::vector<std::uint32_t> uids;
    while (sqlite3_step(statement) == SQLITE_ROW)
      uids.push_back(static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0)));
    sqlite3_finalize(statement);
    for (const std::uint32_t uid : uids) {
      const store::MessageRecord row = **store::find_by_remote_uid(state_->messages, mailbox.id, uid);
      out.push_back(std::to_string(uid) + " " + row.subject.value_or("-") + " seen=" + std::to_string(row.flags.seen) +
                    " flagged=" + std::to_string(row.flags.flagged) + " received=" + std::to_string(row.date_received) +
                    " body=" + (row.body ? row.body->text.value_or("-") : "-"));
    }
    return out;
  };
  const std::vector<std::string> expected = rows(separate);
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_TRUE(expected[0].starts_with("1 c1 seen=1 flagged=0"));
  EXPECT_TRUE(expected[3].starts_with("5 c5 ")) << "UID 4 is never stored";
  EXPECT_EQ(rows(caught_up), expected);
  EXPECT_EQ(store::get_mailbox(state_->mailboxes, caught_up.id)->last_uid, 7u);
  EXPECT_EQ(store::get_mailbox(state_->mailboxes, caught_up.id)->sync_state, store::MailboxSyncState::Synced);

  // Caught up: one pass, nothing new.
  const auto again = policy::testing::run_coroutine(desktop::sync_mailbox(
      *state_, engine_.server_trust(), other, SecretText("correct horse"), "INBOX", 2, 100, SyncReach::Newest));
  ASSERT_TRUE(again.has_value()) << format_mail_error(again.error());
  EXPECT_EQ(again->stored, 0u);
  EXPECT_EQ(again->passes, 1u);
  EXPECT_EQ(again->last_uid, 7u);
  EXPECT_EQ(session_commands(),
            (std::vector<std::vector<std::string>>{{"SELECT \"INBOX\"", "UID SEARCH UID 8:*", "LOGOUT"}}))
      << "the highest UID that \"8:*\" answers is not new: no metadata asked";
}

// Each pass keeps the lowest `limit` new UIDs above the last pass's highest,
// whatever gaps the UIDs have, and asks for the metadata of those only:
// UIDs 1 to 12 with 3, 6, 7 and 11 expunged, limit 3, give the passes
// {1, 2, 4}, {5, 8, 9} and {10, 12}. A later sync of one pass counts only
// the UIDs that are there against its limit.
TEST_F(MessagesServersTest, PassesKeepTheLowestNewUidsAcrossGapsInTheUids) {
  for (int i = 1; i <= 12; ++i)
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("g" + std::to_string(i), "")));
  ASSERT_TRUE(dovecot_->doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "uid", "3,6,7,11"}).has_value());
  const store::MailboxRecord inbox = inbox_row();
  ASSERT_TRUE(store::record_sync_progress(state_->mailboxes, inbox.id, 0, std::nullopt, 1).has_value());
  (void)session_commands();
  const Account account = *load_account(*state_, id_);
  const auto stored_uids = [&] {
    std::vector<std::uint32_t> uids;
    sqlite3* db = state_->messages.db->lock().get();
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT remote_uid FROM messages WHERE mailbox_id = ?1 ORDER BY rowid", -1,
                                 &statement, nullptr),
              SQLITE_OK);
    const std::string mailbox_id = inbox.id.to_string();
    sqlite3_bind_text(statement, 1, mailbox_id.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW)
      uids.push_back(static_cast<std::uint32_t>(sqlite3_column_int64(statement, 0)));
    sqlite3_finalize(statement);
    return uids;
  };

  const auto caught_up = policy::testing::run_coroutine(desktop::sync_mailbox(
      *state_, engine_.server_trust(), account, SecretText("correct horse"), "INBOX", 3, 100, SyncReach::Newest));
  ASSERT_TRUE(caught_up.has_value()) << format_mail_error(caught_up.error());
  EXPECT_EQ(caught_up->stored, 8u);
  EXPECT_EQ(caught_up->passes, 3u);
  EXPECT_EQ(caught_up->last_uid, 12u);
  EXPECT_EQ(
      session_commands(),
      (std::vector<std::vector<std::string>>{{"SELECT \"INBOX\"", "UID SEARCH UID 1:*", "UID FETCH 1:2,4 (UID FLAGS",
                                              "UID FETCH 5,8:9 (UID FLAGS", "UID FETCH 10,12 (UID FLAGS", "LOGOUT"}}));
  EXPECT_EQ(stored_uids(), (std::vector<std::uint32_t>{1, 2, 4, 5, 8, 9, 10, 12})) << "written in UID order";

  // Three new (13 to 15), 14 expunged: a pass of limit 2 keeps 13 and 15, and nothing is left.
  for (int i = 13; i <= 15; ++i)
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("g" + std::to_string(i), "")));
  ASSERT_TRUE(dovecot_->doveadm({"expunge", "-u", "alice", "mailbox", "INBOX", "uid", "14"}).has_value());
  const auto pass = call("mailbox_sync", {{"accountId", id_}, {"limit", 2}});
  ASSERT_EQ(pass.kind, testing::Answer::Ok) << pass.text;
  EXPECT_EQ(pass.value()["stored"], 2);
  EXPECT_EQ(pass.value()["lastUid"], 15);
  EXPECT_EQ(session_commands(), (std::vector<std::vector<std::string>>{{"SELECT \"INBOX\"", "UID SEARCH UID 13:*",
                                                                        "UID FETCH 13,15 (UID FLAGS", "LOGOUT"}}));
  EXPECT_EQ(stored_uids(), (std::vector<std::uint32_t>{1, 2, 4, 5, 8, 9, 10, 12, 13, 15}));
}

// A full disk while a sync stores its pass: the database file cannot grow by a
// single page (SQLite's own page limit on the real SQLCipher file, so every
// write that needs room fails with SQLITE_FULL). The sync answers the
// StorageFailure, for one pass and for a catch-up of several; what was stored
// before stays, the progress never passes a message that is not stored, and
// with room again the next syncs store every message exactly once.
TEST_F(MessagesServersTest, AFullDiskFailsTheSyncAndKeepsWhatWasStored) {
  constexpr std::uint32_t kMessages = 24;
  // Each body spans pages of its own: a message cannot fit into free space of pages already there.
  const std::string body = std::string(6000, 'x') + "\r\n";
  for (std::uint32_t i = 1; i <= kMessages; ++i) {
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("f" + std::to_string(i), "", body)));
  }
  const store::MailboxRecord inbox = inbox_row();
  const auto row = [&] { return *store::get_mailbox(state_->mailboxes, inbox.id); };
  const auto stored_uids = [&] {
    std::vector<std::uint32_t> uids;
    const auto messages = store::list_by_mailbox(state_->messages, inbox.id, 500, 0);
    EXPECT_TRUE(messages.has_value());
    for (const auto& message : messages.value_or(std::vector<store::MessageRecord>{})) {
      uids.push_back(message.remote_uid.value_or(0));
    }
    std::sort(uids.begin(), uids.end());
    return uids;
  };
  // Every UID up to the recorded progress is stored.
  const auto progress_is_stored = [&] {
    const std::vector<std::uint32_t> uids = stored_uids();
    for (std::uint32_t uid = 1; uid <= row().last_uid.value_or(0); ++uid) {
      if (!std::binary_search(uids.begin(), uids.end(), uid)) return ::testing::AssertionFailure() << "UID " << uid;
    }
    return ::testing::AssertionSuccess();
  };

  const auto first = call("mailbox_sync", {{"accountId", id_}, {"limit", 4}});
  ASSERT_EQ(first.kind, testing::Answer::Ok) << first.text;
  ASSERT_EQ(first.value()["lastUid"], 4);
  const std::vector<std::uint32_t> before = stored_uids();
  ASSERT_EQ(before, (std::vector<std::uint32_t>{1, 2, 3, 4}));

  fill_the_disk(true);
  {
    log::CaptureForTesting capture;
    const auto full = call("mailbox_sync", {{"accountId", id_}, {"limit", 4}});
    EXPECT_EQ(code_of(full), "StorageFailure") << full.text;
    EXPECT_TRUE(capture.find("sync.store_failed").has_value());
  }
  const std::vector<std::uint32_t> kept = stored_uids();
  EXPECT_TRUE(std::includes(kept.begin(), kept.end(), before.begin(), before.end()));
  EXPECT_TRUE(progress_is_stored());
  EXPECT_LT(row().last_uid.value_or(0), 8u) << "the pass's messages were not all stored";
  EXPECT_EQ(row().sync_state, store::MailboxSyncState::Error);

  // A catch-up of several passes in one session fails the same way.
  const Account account = *load_account(*state_, id_);
  const auto caught_up = policy::testing::run_coroutine(desktop::sync_mailbox(
      *state_, engine_.server_trust(), account, SecretText("correct horse"), "INBOX", 4, 100, SyncReach::Newest));
  ASSERT_FALSE(caught_up.has_value());
  EXPECT_EQ(caught_up.error().code, MailErrorKind::StorageFailure);
  EXPECT_TRUE(progress_is_stored());
  EXPECT_LT(row().last_uid.value_or(0), kMessages);

  // Room again: the next syncs bring every message in, each once.
  fill_the_disk(false);
  for (int pass = 0; pass < 12 && row().last_uid.value_or(0) < kMessages; ++pass) {
    const auto answer = call("mailbox_sync", {{"accountId", id_}, {"limit", 4}});
    ASSERT_EQ(answer.kind, testing::Answer::Ok) << answer.text;
  }
  std::vector<std::uint32_t> all(kMessages);
  for (std::uint32_t i = 0; i < kMessages; ++i) all[i] = i + 1;
  EXPECT_EQ(stored_uids(), all);
  EXPECT_EQ(row().sync_state, store::MailboxSyncState::Synced);
}

// A full disk while the folder list is stored: the folders that cannot be
// written could never be synchronised, so the listing answers the
// StorageFailure; with room again it stores them all.
TEST_F(MessagesServersTest, AFullDiskFailsTheFolderListing) {
  // Enough long names that their rows need pages the file does not have.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(dovecot_->create_mailbox("alice", "Folder-" + std::to_string(i) + "-" + std::string(150, 'n')));
  }
  const auto stored = [&] { return store::list_account_mailboxes(state_->mailboxes, *parse_account_id(id_))->size(); };
  fill_the_disk(true);
  const auto full = call("mailboxes_list", {{"accountId", id_}});
  EXPECT_EQ(code_of(full), "StorageFailure") << full.text;
  EXPECT_LT(stored(), 46u);
  fill_the_disk(false);
  const auto listed = call("mailboxes_list", {{"accountId", id_}});
  ASSERT_EQ(listed.kind, testing::Answer::Ok) << listed.text;
  EXPECT_EQ(listed.value().size(), 46u);
  EXPECT_EQ(stored(), 46u);
}

// A message whose PGP/MIME structure cannot even be classified is skipped and
// logged: stored it would be shown as plain, retried it would stop every later
// pass at its UID. Both cases are multipart/signed whose header block breaks
// the envelope reader's rules; the MIME parser alone would take either.
TEST_F(MessagesServersTest, AMessageWhosePgpMimeClassificationFailsIsSkippedAndLogged) {
  const std::string signed_body =
      "--S\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n--S\r\nContent-Type: application/pgp-signature\r\n\r\n"
      "sig\r\n--S--\r\n";
  const struct {
    const char* name;
    std::string headers;
  } cases[] = {
      {"a Content-Type folded past the longest header line",
       "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=S;\r\n x-padding=\"" +
           std::string(20'000, 'p') + "\"\r\n"},
      {"a header line without a colon after the Content-Type",
       "Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; boundary=S\r\n"
       "this line names no field\r\n"},
  };
  const store::MailboxRecord inbox = inbox_row();
  std::uint32_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dovecot_->deliver(
        "alice", "INBOX",
        "From: b@example.org\r\nSubject: malformed\r\nMIME-Version: 1.0\r\n" + c.headers + "\r\n" + signed_body));
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("after" + std::to_string(uid), "")));
    const std::uint32_t malformed_uid = uid + 1;
    uid += 2;

    log::CaptureForTesting capture;
    const auto answer = call("mailbox_sync", {{"accountId", id_}});
    ASSERT_EQ(answer.kind, testing::Answer::Ok) << answer.text;
    EXPECT_EQ(answer.value()["stored"], 1) << "the plain message after it";
    EXPECT_EQ(answer.value()["skippedEncrypted"], 0) << "not counted as protected mail";
    EXPECT_EQ(answer.value()["lastUid"], uid) << "the pass goes past it";
    const auto logged = capture.find("sync.parse_failed");
    ASSERT_TRUE(logged.has_value());
    EXPECT_EQ(logged->level, log::Level::Warn);
    EXPECT_EQ(logged->field("uid"), std::to_string(malformed_uid));
    EXPECT_FALSE(store::find_by_remote_uid(state_->messages, inbox.id, malformed_uid)->has_value());
    EXPECT_TRUE(store::find_by_remote_uid(state_->messages, inbox.id, uid)->has_value());

    // The next pass does not try it again.
    const auto again = call("mailbox_sync", {{"accountId", id_}});
    ASSERT_EQ(again.kind, testing::Answer::Ok) << again.text;
    EXPECT_EQ(again.value()["stored"], 0);
    EXPECT_EQ(again.value()["lastUid"], uid);
  }
}

// The metadata ranges on the wire, and a UIDVALIDITY change made by the
// server itself: the folder deleted and created again under the same name.
// The first sync of a mailbox is followed by a merge of the search index into
// one segment, in the background; a small later sync is not.
TEST_F(MessagesServersTest, TheFirstSyncOfAMailboxMergesTheSearchIndex) {
  log::CaptureForTesting capture;
  const store::MailboxRecord inbox = inbox_row();
  const auto segments = [&] {
    store::LockedConnection conn = state_->db->lock();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(conn.get(), "SELECT count(DISTINCT segid) FROM message_search_idx", -1, &stmt, nullptr);
    const int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    return count;
  };
  // Messages of another folder written one by one: a segment each.
  store::MailboxRecord archive;
  archive.id = new_uuid_v4();
  archive.account_id = inbox.account_id;
  archive.remote_identifier = "Archive";
  archive.display_name = "Archive";
  ASSERT_TRUE(store::upsert_mailbox(state_->mailboxes, archive).has_value());
  archive.id = (*store::find_mailbox_by_remote_name(state_->mailboxes, inbox.account_id, "Archive"))->id;
  std::uint32_t next_uid = 1;
  const auto write_archived = [&](int count) {
    for (int i = 0; i < count; ++i, ++next_uid) {
      auto parsed = mime::parse_message(plain_message("archived" + std::to_string(next_uid), ""));
      ASSERT_TRUE(parsed.has_value());
      ASSERT_TRUE(
          remember_message_body(state_->messages, inbox.account_id, archive.id, next_uid, *parsed, {}, false, 10));
    }
  };
  write_archived(4);
  ASSERT_GT(segments(), 1);

  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("m" + std::to_string(i), "")));
  const auto sync = [&] { return call("mailbox_sync", {{"accountId", id_}, {"limit", 10}}); };
  const auto first = sync();
  ASSERT_EQ(first.kind, testing::Answer::Ok) << first.text;
  ASSERT_EQ(first.value()["stored"], 3);
  const auto merges = [&] {
    const auto events = capture.events();
    return std::count_if(events.begin(), events.end(),
                         [](const auto& event) { return event.message == "message_cache.search_index_merged"; });
  };
  for (int waited = 0; merges() == 0 && waited < 2000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(merges(), 1);
  EXPECT_EQ(segments(), 1) << "merged after the first sync";
  const auto found = store::search_message_ids(
      state_->messages, {inbox.account_id, inbox.id, store::build_free_text_expression("m2"), {}, {}, 10});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 1u) << "the synced messages are in the merged index";

  write_archived(3);
  const int before_small_sync = segments();
  ASSERT_GT(before_small_sync, 1);
  ASSERT_TRUE(dovecot_->deliver("alice", "INBOX", plain_message("m4", "")));
  const auto later = sync();
  ASSERT_EQ(later.kind, testing::Answer::Ok) << later.text;
  ASSERT_EQ(later.value()["stored"], 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(merges(), 1);
  EXPECT_GT(segments(), 1) << "one more message is no reason to merge";
}

TEST_F(MessagesServersTest, FetchesTheRightRangesAndFollowsARecreatedFolder) {
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(dovecot_->deliver("alice", "Projects", plain_message("p" + std::to_string(i), "")));
  }
  ASSERT_EQ(call("mailboxes_list", {{"accountId", id_}}).kind, testing::Answer::Ok);
  const auto project = store::find_mailbox_by_remote_name(state_->mailboxes, *parse_account_id(id_), "Projects");
  ASSERT_TRUE(project.has_value() && project->has_value());
  const Uuid mailbox_id = (**project).id;
  (void)sent_fetches();

  const json::Json list_args = {{"accountId", id_}, {"mailbox", "Projects"}, {"limit", 10}};
  // UIDNEXT 4 is below the window (4 × limit, at least 50): from UID 1.
  EXPECT_EQ(call("messages_list", list_args).value().size(), 3u);
  EXPECT_EQ(sent_fetches(), std::vector<std::string>{"UID FETCH 1:*"});
  for (int i = 4; i <= 60; ++i) {
    ASSERT_TRUE(dovecot_->deliver("alice", "Projects", plain_message("p" + std::to_string(i), "")));
  }
  // UIDNEXT 61, window 50: from UID 11; 500 × 4 is cut at 2000, so from UID 1.
  EXPECT_EQ(call("messages_list", list_args).value().size(), 10u);
  EXPECT_EQ(sent_fetches(), std::vector<std::string>{"UID FETCH 11:*"});
  EXPECT_EQ(call("messages_list", {{"accountId", id_}, {"mailbox", "Projects"}, {"limit", 500}}).value().size(), 60u);
  EXPECT_EQ(sent_fetches(), std::vector<std::string>{"UID FETCH 1:*"});

  // A first sync pass: window 2 × limit at least 50, so from UID 11; the
  // bodies of the 25 lowest UIDs, sized by their metadata. The store
  // refuses UID 20's row: the pass answers the StorageFailure, what was
  // stored stays, and the progress stops before UID 20, so it comes again.
  const Uuid refused_thread = message_thread_id(*mime::parse_message(plain_message("p20", "")), mailbox_id, 20);
  const auto exec = [&](const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(state_->messages.db->lock().get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  };
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.thread_id = '" + refused_thread.to_string() +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const json::Json sync_args = {{"accountId", id_}, {"mailbox", "Projects"}, {"limit", 25}};
  log::CaptureForTesting capture;
  const auto first = call("mailbox_sync", sync_args);
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(code_of(first), "StorageFailure") << first.text;
  EXPECT_TRUE(capture.find("message_cache.remember_failed").has_value());
  EXPECT_TRUE(capture.find("sync.store_failed").has_value());
  EXPECT_FALSE(store::find_by_remote_uid(state_->messages, mailbox_id, 20)->has_value());
  EXPECT_TRUE(store::find_by_remote_uid(state_->messages, mailbox_id, 19)->has_value());
  EXPECT_TRUE(store::find_by_remote_uid(state_->messages, mailbox_id, 21)->has_value());
  EXPECT_EQ(store::get_mailbox(state_->mailboxes, mailbox_id)->last_uid, 19u);
  const std::vector<std::string> pass = sent_fetches();
  ASSERT_FALSE(pass.empty());
  EXPECT_EQ(std::count(pass.begin(), pass.end(), "UID SEARCH UID 11:*"), 1);
  EXPECT_EQ(std::count(pass.begin(), pass.end(), "UID FETCH 11:35"), 1)
      << "the metadata of the pass's own UIDs, and no size probe after it";
  // The next passes resume at the message that was not stored.
  const auto second = call("mailbox_sync", sync_args);
  ASSERT_EQ(second.kind, testing::Answer::Ok) << second.text;
  EXPECT_EQ(second.value()["stored"], 25);
  EXPECT_EQ(second.value()["lastUid"], 44);
  EXPECT_TRUE(store::find_by_remote_uid(state_->messages, mailbox_id, 20)->has_value());
  const std::vector<std::string> resumed = sent_fetches();
  EXPECT_EQ(std::count(resumed.begin(), resumed.end(), "UID SEARCH UID 20:*"), 1);
  EXPECT_EQ(std::count(resumed.begin(), resumed.end(), "UID FETCH 20:44"), 1);
  const auto third = call("mailbox_sync", sync_args);
  ASSERT_EQ(third.kind, testing::Answer::Ok) << third.text;
  EXPECT_EQ(third.value()["stored"], 16);
  EXPECT_EQ(third.value()["lastUid"], 60);
  const std::vector<std::string> last = sent_fetches();
  EXPECT_EQ(std::count(last.begin(), last.end(), "UID SEARCH UID 45:*"), 1);
  EXPECT_EQ(std::count(last.begin(), last.end(), "UID FETCH 45:60"), 1);
  const std::uint32_t old_validity = *store::get_mailbox(state_->mailboxes, mailbox_id)->uid_validity;

  // Deleted and created again on the server: a new UIDVALIDITY, UIDs from 1.
  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "delete", "-u", "alice", "Projects"}).has_value());
  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "create", "-u", "alice", "Projects"}).has_value());
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(dovecot_->deliver("alice", "Projects", plain_message("new" + std::to_string(i), "")));
  }
  const auto reset = call("mailbox_sync", sync_args);
  ASSERT_EQ(reset.kind, testing::Answer::Ok) << reset.text;
  EXPECT_TRUE(reset.value()["uidValidityChanged"].get<bool>());
  EXPECT_EQ(reset.value()["stored"], 2);
  EXPECT_EQ(reset.value()["lastUid"], 2);
  const store::MailboxRecord row = *store::get_mailbox(state_->mailboxes, mailbox_id);
  EXPECT_NE(row.uid_validity, old_validity);
  EXPECT_EQ(row.sync_state, store::MailboxSyncState::Synced);
  // The old rows stay without their UIDs; UID 1 is the new message, not p11.
  EXPECT_EQ(store::list_by_mailbox(state_->messages, mailbox_id, 500, 0)->size(), 52u);
  const auto uid_one = store::find_by_remote_uid(state_->messages, mailbox_id, 1);
  ASSERT_TRUE(uid_one.has_value() && uid_one->has_value());
  EXPECT_EQ((**uid_one).subject, "new1");
  EXPECT_FALSE(store::find_by_remote_uid(state_->messages, mailbox_id, 35)->has_value());
  EXPECT_EQ(call("messages_list", list_args).value()[0]["uid_validity"], *row.uid_validity);
}

}  // namespace
}  // namespace larkspine::mail::desktop
