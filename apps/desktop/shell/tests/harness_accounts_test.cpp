// The account and folder commands through the real application in JSON-lines
// mode, against Dovecot and aiosmtpd over implicit TLS, with the servers' test
// CAs handed to the harness as PEM files.

#include "e2e_support.hpp"

#include <larkspine/mail/policy/test_pki.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace larkspine::mail::desktop::testing {
namespace {

namespace fs = std::filesystem;

// The lookups below pass this with the account id. It has to match the name the application stores
// under: with a wrong one the check after removal would pass without proving anything.
constexpr const char* kService = "com.larkspine.mail";

// The stream closes on return, so the whole PEM file is on disk before a harness is started that
// reads it. The directory must already exist.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(HarnessAccounts, AddListFoldersAndRemoveThroughTheApp) {
  if (!test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  TempDir dir;
  policy::testing::TestPki pki;
  imap::testing::DovecotFixture dovecot(std::vector<imap::testing::DovecotUser>{{"alice", "correct horse"}});
  ASSERT_TRUE(dovecot.running()) << dovecot.error();
  // Modified UTF-7, the IMAP form of a non-ASCII mailbox name: "&AOc-" is U+00E7, so this is
  // "Reçus". The listing below expects the encoded form back.
  ASSERT_TRUE(dovecot.create_mailbox("alice", "Re&AOc-us"));
  smtp::testing::AiosmtpdPeer smtp("implicit", pki.issue({}));
  write_file(dir.path() / "imap-ca.pem", dovecot.ca_pem());
  write_file(dir.path() / "smtp-ca.pem", pki.ca().cert_pem);

  const json::Json input = {{"display_name", "Alice"},  {"email_address", "alice@example.org"},
                            {"imap_host", "localhost"}, {"imap_port", dovecot.tls_port()},
                            {"imap_tls", "implicit"},   {"smtp_host", "localhost"},
                            {"smtp_port", smtp.port()}, {"smtp_tls", "implicit"},
                            {"username", "alice"},      {"password", "correct horse"}};

  // Without the test CAs the built-in roots refuse both servers' certificates.
  {
    // A data directory of its own, so that nothing of the refused attempt can show up in the
    // account list checked later.
    StdioHarness harness(dir.path() / "untrusting");
    const auto refused = harness.call("account_add", {{"input", input}});
    ASSERT_TRUE(refused.contains("error")) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], "TlsValidationFailed") << refused.dump();
    EXPECT_EQ(harness.finish(), 0);
  }

  // The IMAP CA comes first: the harness splits the value at its first comma and gives the second
  // file to the SMTP client. The servers have different CAs, so swapped files would fail
  // validation.
  StdioHarness harness(dir.path() / "data", {},
                       {"--server-trust-for-testing=" + (dir.path() / "imap-ca.pem").string() + "," +
                        (dir.path() / "smtp-ca.pem").string()});
  const auto added = harness.call("account_add", {{"input", input}});
  ASSERT_TRUE(added.contains("ok")) << added.dump();
  const std::string id = added["ok"]["id"].get<std::string>();
  // Read from the keyring itself, not through the application: the password is stored under the
  // new account's id.
  EXPECT_EQ(secret_tool_lookup(kService, id), "correct horse");
  EXPECT_EQ(harness.call("accounts_list"), (json::Json{{"ok", json::Json::array({added["ok"]})}}));

  const auto listed = harness.call("mailboxes_list", {{"accountId", id}});
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // A set, so the order of the listing does not matter; a name listed twice would go unnoticed.
  std::set<std::string> names;
  for (const auto& entry : listed["ok"]) names.insert(entry["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"INBOX", "Sent", "Drafts", "Trash", "Archive", "Junk", "Re&AOc-us"}));

  EXPECT_EQ(harness.call("account_remove", {{"accountId", id}}), (json::Json{{"ok", nullptr}}));
  EXPECT_EQ(harness.call("accounts_list"), (json::Json{{"ok", json::Json::array()}}));
  // Removing the account must take its password out of the keyring too, not just its entry out of
  // the list.
  EXPECT_EQ(secret_tool_lookup(kService, id), std::nullopt);
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
}  // namespace larkspine::mail::desktop::testing
