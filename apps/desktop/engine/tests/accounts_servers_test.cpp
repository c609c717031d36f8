// Account and folder commands through the registry against the real servers:
// Dovecot (IMAP), aiosmtpd (SMTP), the real keyring (run under
// run-with-keyring.sh, checked with secret-tool) and the SQLCipher file.
// Scripted peers only for refusals no real server gives (LOGOUT, QUIT).

#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/policy/scripted_peer.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/store/mailboxes.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "engine_support.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using imap::testing::DovecotFixture;
using policy::TrustForTesting;
using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;

constexpr std::string_view kService = kKeychainService;

class AccountServersTest : public testing::ServersTest {
 protected:
  void SetUp() override { start_servers({{"alice", "correct horse"}, {"bob", "bobs password"}}); }

  // account_add's input against the two servers, both over implicit TLS.
  json::Json setup(std::string username, std::string password, std::string address = "alice@example.org") {
    return json::Json{{"input",
                       {{"display_name", "Alice"},
                        {"email_address", address},
                        {"imap_host", "localhost"},
                        {"imap_port", dovecot_->tls_port()},
                        {"imap_tls", "implicit"},
                        {"smtp_host", "localhost"},
                        {"smtp_port", smtp_->port()},
                        {"smtp_tls", "implicit"},
                        {"username", username},
                        {"password", password}}}};
  }

  static std::string code_of(const testing::Answer& answer) {
    return answer.kind == testing::Answer::ErrorValue ? answer.value()["code"].get<std::string>() : answer.text;
  }
  static std::string diagnostic_of(const testing::Answer& answer) {
    const auto value = answer.value();
    return value["diagnostic"].is_string() ? value["diagnostic"].get<std::string>() : "";
  }
  std::size_t stored_mailboxes(const std::string& id) {
    auto rows = store::list_account_mailboxes(state_->mailboxes, *parse_account_id(id));
    return rows ? rows->size() : 0;
  }

  // The listed name finds its cached row and, sent back in a SELECT, names
  // the folder that holds the message put there; the UTF-8 spelling is
  // refused rather than converted.
  void expect_listed_name_selects(const std::string& id, const std::string& listed) {
    const Uuid account = *parse_account_id(id);
    EXPECT_TRUE(resolve_cached_mailbox(state_->mailboxes, account, listed).has_value());
    ASSERT_TRUE(dovecot_->deliver("alice", listed, "Subject: folder check\r\n\r\nbody\r\n"));
    auto view = load_account(*state_, id);
    ASSERT_TRUE(view.has_value());
    const auto login = imap_params_for_account(*view, SecretText("correct horse"));
    const auto trust = TrustForTesting::only_anchor_for_testing(dovecot_->ca_pem());
    Result<imap::MailboxStatus> selected, utf8_spelling;
    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto session = co_await imap::open_imap_session(login, trust);
          if (!session) {
            selected = std::unexpected(session.error());
            co_return;
          }
          selected = co_await imap::select_mailbox(*session, listed);
          utf8_spelling = co_await imap::select_mailbox(*session, "Re\u00e7us");
          (void)co_await imap::logout(*session);
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(selected.has_value()) << format_mail_error(selected.error());
    EXPECT_EQ(selected->exists, 1u);
    ASSERT_FALSE(utf8_spelling.has_value());
    EXPECT_EQ(utf8_spelling.error().diagnostic, "imap.mailbox_name.requires_utf8_accept");
  }
};

std::vector<std::string> names_of(const json::Json& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry["name"].get<std::string>());
  return names;
}

TEST_F(AccountServersTest, AddListAndRemoveAnAccount) {
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Re&AOc-us"));
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));

  const auto added = call("account_add", setup("alice", "correct horse"));
  ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
  const json::Json view = added.value();
  const std::string id = view["id"].get<std::string>();
  EXPECT_EQ(id, parse_account_id(id)->to_string()) << "lower-case hyphenated";
  EXPECT_EQ(view["email_address"], "alice@example.org");
  EXPECT_EQ(view["username"], "alice");
  EXPECT_EQ(call("accounts_list", {}).value(), json::Json::array({view}));
  EXPECT_EQ(testing::secret_tool_lookup(kService, id), "correct horse");

  // The live listing with its roles. Names come as the server lists them
  // (modified UTF-7 for "Reçus": Dovecot 2.3 has no UTF8=ACCEPT) and are
  // never converted, so the listed name is the one that selects the folder.
  const auto listed = call("mailboxes_list", {{"accountId", id}});
  ASSERT_EQ(listed.kind, testing::Answer::Ok) << listed.text;
  std::map<std::string, std::string> roles;
  for (const auto& entry : listed.value()) {
    roles[entry["name"].get<std::string>()] = entry["special_use"].get<std::string>();
    EXPECT_EQ(entry["delimiter"], "/") << entry.dump();
  }
  const std::map<std::string, std::string> expected_roles = {
      {"INBOX", "Inbox"},     {"Sent", "Sent"}, {"Drafts", "Drafts"},   {"Trash", "Trash"},
      {"Archive", "Archive"}, {"Junk", "Junk"}, {"Projects", "Custom"}, {"Re&AOc-us", "Custom"}};
  EXPECT_EQ(roles, expected_roles);
  EXPECT_EQ(names_of(listed.value()),
            (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Archive", "Trash", "Junk", "Projects", "Re&AOc-us"}));
  EXPECT_EQ(stored_mailboxes(id), 8u);
  EXPECT_EQ(call("mailbox_archive_name", {{"accountId", id}}).value(), "Archive");
  expect_listed_name_selects(id, "Re&AOc-us");

  // Listing again adds no row and keeps what synchronisation recorded.
  const Uuid account = *parse_account_id(id);
  const auto inbox = store::find_mailbox_by_remote_name(state_->mailboxes, account, "INBOX");
  ASSERT_TRUE(inbox.has_value() && inbox->has_value());
  ASSERT_TRUE(store::record_uid_validity(state_->mailboxes, (*inbox)->id, 1234, 5).has_value());
  ASSERT_TRUE(store::record_sync_progress(state_->mailboxes, (*inbox)->id, 17, 99, 6).has_value());
  ASSERT_EQ(call("mailboxes_list", {{"accountId", id}}).value(), listed.value());
  EXPECT_EQ(stored_mailboxes(id), 8u);
  const auto again = store::get_mailbox(state_->mailboxes, (*inbox)->id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->uid_validity, 1234u);
  EXPECT_EQ(again->last_uid, 17u);
  EXPECT_EQ(again->highest_mod_sequence, 99u);
  EXPECT_EQ(again->sync_state, store::MailboxSyncState::Synced);
  EXPECT_EQ(again->created_at, (*inbox)->created_at);

  // A refused login is no reason to answer from the cache.
  ASSERT_TRUE(testing::secret_tool_store(kService, id, "stale password"));
  const auto refused = call("mailboxes_list", {{"accountId", id}});
  EXPECT_EQ(code_of(refused), "AuthenticationFailed");
  ASSERT_TRUE(testing::secret_tool_store(kService, id, "correct horse"));

  // The account's OpenPGP identity exists once asked for.
  ASSERT_EQ(call("pgp_own_fingerprint", {{"accountId", id}}).kind, testing::Answer::Ok);

  // Folders that appear later take their place in the one order, live and
  // from the store alike (the store first saw them after all the others).
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects.Q1"));  // maildir++ spelling of Projects/Q1
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "bills"));
  const auto relisted = call("mailboxes_list", {{"accountId", id}});
  ASSERT_EQ(relisted.kind, testing::Answer::Ok) << relisted.text;
  EXPECT_EQ(names_of(relisted.value()), (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Archive", "Trash", "Junk",
                                                                  "bills", "Projects", "Projects/Q1", "Re&AOc-us"}));

  // With the server gone, the stored folders answer, in the same order.
  dovecot_.reset();
  EXPECT_EQ(call("mailboxes_list", {{"accountId", id}}).value(), relisted.value());
  EXPECT_EQ(code_of(call("mailbox_archive_name", {{"accountId", id}})), "ImapUnavailable");

  // Removing by the upper-case id takes the row, its folders, its OpenPGP
  // identity and its password.
  std::string upper = id;
  for (char& c : upper) c = ascii_upper(c);
  EXPECT_EQ(call("account_remove", {{"accountId", upper}}).line(), (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(call("accounts_list", {}).value(), json::Json::array());
  EXPECT_EQ(stored_mailboxes(id), 0u);
  EXPECT_EQ(testing::secret_tool_lookup(kService, id), std::nullopt);
  EXPECT_EQ(testing::secret_tool_lookup(kService, pgp_keychain_account(id)), std::nullopt);
  EXPECT_EQ(state_->pgp->snapshot().accounts.size(), 0u);
  // Offline with no stored rows: the server failure is answered.
  EXPECT_EQ(diagnostic_of(call("mailboxes_list", {{"accountId", id}})), "store.accounts.not_found");
}

// A keyring locked while the app runs hides every password: each command that
// logs in says the keyring is locked, not that the disk failed, and keeps
// the kind and the diagnostic of the read.
TEST_F(AccountServersTest, AKeyringLockedWhileRunningIsToldOnEverySyncAndSend) {
  const auto added = call("account_add", setup("alice", "correct horse"));
  ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
  const std::string id = added.value()["id"].get<std::string>();
  ASSERT_TRUE(testing::lock_default_collection());

  const json::Json compose = {{"account_id", id},
                              {"to", "bob@example.org"},
                              {"subject", "Hello"},
                              {"body_text", "Hi there"},
                              {"encryption", "clear"}};
  struct Case {
    std::string_view command;
    json::Json args;
  };
  const Case cases[] = {
      {"mailbox_sync", {{"accountId", id}, {"mailbox", "INBOX"}}},
      {"mailboxes_list", {{"accountId", id}}},
      {"message_send", {{"compose", compose}}},
  };
  for (const Case& c : cases) {
    const auto answer = call(c.command, c.args);
    ASSERT_EQ(answer.kind, testing::Answer::ErrorValue) << c.command << ": " << answer.text;
    EXPECT_EQ(answer.value()["code"], "StorageFailure") << c.command;
    EXPECT_EQ(diagnostic_of(answer), "credentials.keyring_get_failed") << c.command;
    EXPECT_EQ(answer.value()["message"], "Your keyring is locked. Unlock it and try again.") << c.command;
  }
}

TEST_F(AccountServersTest, FailedAddsStoreNothing) {
  struct Case {
    const char* what;
    json::Json args;
    const char* code;
    const char* diagnostic;  // empty: not checked
  };
  const Case cases[] = {
      {"wrong IMAP password", setup("alice", "wrong"), "AuthenticationFailed", ""},
      {"SMTP refuses the login", setup("bob", "bobs password"), "AuthenticationFailed", ""},
      {"address without @", setup("alice", "correct horse", "alice.example.org"), "StorageFailure",
       "store.accounts.legacy_bad_address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = call("account_add", c.args);
    ASSERT_EQ(answer.kind, testing::Answer::ErrorValue) << answer.text;
    EXPECT_EQ(code_of(answer), c.code);
    if (*c.diagnostic != '\0') {
      EXPECT_EQ(diagnostic_of(answer), c.diagnostic);
    }
    EXPECT_EQ(call("accounts_list", {}).value(), json::Json::array());
    EXPECT_EQ(testing::secret_tool_accounts(kService), std::vector<std::string>{std::string(kDbMasterAccount)});
  }
}

// The display name and the address go into the From field of every message:
// what no header may hold is refused when the account is added, with the
// reason, rather than by every later send. The builder's own limit passes.
TEST_F(AccountServersTest, NamesNoHeaderMayHoldAreRefusedAtTheAdd) {
  const struct {
    const char* what;
    const char* field;
    std::string value;
    const char* diagnostic;
  } rows[] = {
      {"CR LF", "display_name", "Alice\r\nBcc: eve@example.org", "accounts.invalid_display_name"},
      {"LF", "display_name", "Alice\nExample", "accounts.invalid_display_name"},
      {"NUL", "display_name", std::string("Alice\0Example", 13), "accounts.invalid_display_name"},
      {"form feed", "display_name", "Alice\fExample", "accounts.invalid_display_name"},
      {"999 bytes", "display_name", std::string(999, 'a'), "accounts.invalid_display_name"},
      {"CR LF in the address", "email_address", "alice@example.org\r\nBcc: eve@example.org",
       "accounts.invalid_email_address"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    json::Json args = setup("alice", "correct horse");
    args["input"][row.field] = row.value;
    const auto answer = call("account_add", args);
    ASSERT_EQ(answer.kind, testing::Answer::ErrorValue) << answer.text;
    EXPECT_EQ(code_of(answer), "AccountConfigurationInvalid");
    EXPECT_EQ(diagnostic_of(answer), row.diagnostic);
    EXPECT_NE(answer.value()["message"].get<std::string>().find("line breaks or NUL characters"), std::string::npos);
    EXPECT_EQ(call("accounts_list", {}).value(), json::Json::array());
    EXPECT_EQ(testing::secret_tool_accounts(kService), std::vector<std::string>{std::string(kDbMasterAccount)});
  }
  json::Json at_limit = setup("alice", "correct horse");
  at_limit["input"]["display_name"] = std::string(997, 'a') + "\t";  // 998 bytes; a TAB may stand in a header
  const auto added = call("account_add", at_limit);
  ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
}

TEST_F(AccountServersTest, RefusedLogoutOrQuitFailsTheAdd) {
  // IMAP: LOGIN accepted, LOGOUT refused.
  ScriptedPeer imap_peer({PeerStep::send("* OK ready\r\n"), PeerStep::read_line(),
                          PeerStep::send("A0001 OK [CAPABILITY IMAP4rev1] Logged in\r\n"), PeerStep::read_line(),
                          PeerStep::send("A0002 NO not now\r\n")});
  json::Json args = setup("alice", "correct horse");
  args["input"]["imap_host"] = "127.0.0.1";
  args["input"]["imap_port"] = imap_peer.port();
  args["input"]["imap_tls"] = "plaintext_localhost_only";
  EXPECT_EQ(code_of(call("account_add", args)), "MailboxStateInvalid");
  EXPECT_EQ(imap_peer.received(), "A0001 LOGIN \"alice\" \"correct horse\"\r\nA0002 LOGOUT\r\n");

  // SMTP: AUTH accepted, QUIT answered 554.
  ScriptedPeer smtp_peer({PeerStep::send("220 hi\r\n"), PeerStep::read_line(),
                          PeerStep::send("250-localhost\r\n250 AUTH PLAIN\r\n"), PeerStep::read_line(),
                          PeerStep::send("235 ok\r\n"), PeerStep::read_line(), PeerStep::send("554 no\r\n")});
  args = setup("alice", "correct horse");
  args["input"]["smtp_host"] = "127.0.0.1";
  args["input"]["smtp_port"] = smtp_peer.port();
  args["input"]["smtp_tls"] = "plaintext_localhost_only";
  EXPECT_EQ(code_of(call("account_add", args)), "SmtpUnavailable");
  EXPECT_TRUE(smtp_peer.received().ends_with("QUIT\r\n"));

  EXPECT_EQ(call("accounts_list", {}).value(), json::Json::array());
  EXPECT_EQ(testing::secret_tool_accounts(kService), std::vector<std::string>{std::string(kDbMasterAccount)});
}

TEST_F(AccountServersTest, OverlongFieldsAreRefusedByTheReaderBeforeAnyConnection) {
  // Every text the server checks or the store keeps has a bound; a 10 MB
  // address was once handed to both servers as the login.
  const struct {
    const char* field;
    std::size_t limit;
    bool try_at_limit;  // a host name at the limit would wait on the resolver
  } rows[] = {{"email_address", 320, true},
              {"imap_host", 255, false},
              {"smtp_host", 255, false},
              {"username", 1024, true},
              {"password", 1024, true}};
  for (const auto& row : rows) {
    if (row.try_at_limit) {
      json::Json at_limit = setup("alice", "correct horse");
      at_limit["input"][row.field] = std::string(row.limit, 'a');
      EXPECT_EQ(call("account_add", at_limit).kind, testing::Answer::ErrorValue)
          << row.field << ": at the limit the reader accepts it (the servers or the store refuse it)";
    }
    json::Json args = setup("alice", "correct horse");
    args["input"][row.field] = std::string(10 * 1024 * 1024, 'a');
    const auto answer = call("account_add", args);
    EXPECT_EQ(answer.kind, testing::Answer::ErrorText) << row.field;
    EXPECT_EQ(answer.text, "invalid args `input` for command `account_add`: invalid length in field `" +
                               std::string(row.field) + "`: longer than " + std::to_string(row.limit) + " bytes");
  }
  EXPECT_EQ(call("accounts_list", {}).value(), json::Json::array());
}

TEST_F(AccountServersTest, HugeDisplayNameIsRefusedByTheReader) {
  json::Json args = setup("alice", "correct horse");
  args["input"]["display_name"] = std::string(10 * 1024 * 1024, 'a');
  const auto answer = call("account_add", args);
  EXPECT_EQ(answer.text,
            "invalid args `input` for command `account_add`: invalid length in field `display_name`: longer than "
            "1024 bytes");
  EXPECT_EQ(call("accounts_list", {}).value(), json::Json::array());
}

}  // namespace
}  // namespace larkspine::mail::desktop
