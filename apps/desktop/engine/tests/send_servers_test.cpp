// Sending and the outbox where a transcript cannot drive them, against the
// real servers (aiosmtpd delivering into Dovecot over LMTP): the drain on a
// fixed clock, a scripted peer that drops the data, rows written by an older
// version, and an encrypted send opened by gpg. The rest of sending, the
// outbox and drafts are in send.transcript and drafts.transcript.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/pgp_store.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/openpgp/certificate.hpp>
#include <larkspine/mail/policy/run_coroutine.hpp>
#include <larkspine/mail/policy/scripted_peer.hpp>
#include <larkspine/mail/store/outbox.hpp>
#include <larkspine/testing/waits.hpp>

#include <support/command_output.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "engine_support.hpp"
#include "outbox/drain.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

using testing::FixedClock;
using testing::RecordingNotifier;

using policy::testing::PeerStep;
using policy::testing::ScriptedPeer;

class SendServersTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    start_delivery_servers({{"alice", "correct horse"},
                            {"bob", "pw"},
                            {"carol", "pw"},
                            {"dave", "pw"},
                            {"t450-erin", "pw"},
                            {"p550-frank", "pw"},
                            {"t451-gina", "pw"},
                            {"t421-hal", "pw"},
                            {"t452-lee", "pw"},
                            {"d451-ivy", "pw"},
                            {"drop-kim", "pw"}});
    if (IsSkipped() || HasFatalFailure()) return;
    const auto added = call("account_add", testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(),
                                                                       "correct horse", "Alice Example"));
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    id_ = added.value()["id"].get<std::string>();
  }

  json::Json compose(std::string to, json::Json extra = json::Json::object()) {
    json::Json form = {{"account_id", id_},
                       {"to", std::move(to)},
                       {"subject", "Hello"},
                       {"body_text", "Hi there"},
                       {"encryption", "clear"}};
    for (auto& [key, value] : extra.items()) form[key] = value;
    return form;
  }
  testing::Answer send(json::Json form) { return call("message_send", {{"compose", std::move(form)}}); }

  std::string fetch(const std::string& user, const std::string& mailbox, const std::string& fields) {
    return dovecot_->doveadm({"fetch", "-u", user, fields, "mailbox", mailbox}).value_or("doveadm failed");
  }
  std::size_t count(const std::string& user, const std::string& mailbox) {
    const std::string out = fetch(user, mailbox, "uid");
    return static_cast<std::size_t>(testing::occurrences(out, "uid:"));
  }
  json::Json outbox() { return call("outbox_list", {{"accountId", id_}}).value(); }
  // A file the user picked in the open panel.
  std::string write_file(const std::string& name, std::string_view bytes) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return picked(path);
  }
  std::string picked(const std::filesystem::path& path) {
    engine_.local_files().grant_read(path.string());
    return path.string();
  }
  Account account() { return *load_account(*state_, id_); }
  std::uint32_t drain(std::int64_t now, Account view, Notifier* notifier = nullptr) {
    FixedClock clock(now);
    return policy::testing::run_coroutine(outbox_store::drain_outbox(*state_, engine_.server_trust(), view,
                                                                     SecretText("correct horse"), &clock, notifier));
  }
  // Queues `form` with the SMTP server down; answers the new row.
  json::Json queue_while_down(json::Json form) {
    const json::Json before = outbox();
    stop_smtp();
    const auto answer = send(std::move(form));
    EXPECT_EQ(answer.kind, testing::Answer::ErrorValue) << answer.text;
    EXPECT_EQ(answer.value()["message"],
              "The message could not be sent and is waiting in the outbox. It has not been delivered yet.");
    EXPECT_EQ(answer.value()["diagnostic"], "compose.queued_after_transient_failure");
    start_smtp();
    // The new row: rows queued within one second may be listed in any order.
    const json::Json rows = outbox();
    EXPECT_EQ(rows.size(), before.size() + 1);
    for (const json::Json& row : rows) {
      if (std::none_of(before.begin(), before.end(), [&](const json::Json& old) { return old["id"] == row["id"]; })) {
        return row;
      }
    }
    return json::Json();
  }
  // The outbox row of `id` as the store holds it, with the per-recipient states.
  store::OutboxEntry stored_row(const std::string& id) {
    auto entry = store::get_outbox_entry(state_->outbox, *parse_uuid(id));
    EXPECT_TRUE(entry.has_value());
    return entry.value_or(store::OutboxEntry{});
  }
  std::int64_t now() const { return SystemClock().unix_seconds(); }

  std::string id_;
};

TEST_F(SendServersTest, AnEncryptedSendIsOpenedByGpgAndBySendersOwnEngine) {
  // Bob's keys live in a throw-away gpg home; Alice's app learns his public
  // key through the commands the frontend uses and marks it verified.
  const auto home = dir_.path() / "gnupg";
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  const std::string gpg = "gpg --batch --quiet --no-tty --homedir '" + home.string() + "' ";
  testing::command_output(gpg +
                          "--passphrase '' --quick-gen-key 'Bob <bob@example.org>' future-default default never 2>&1");
  const std::string bob_key = testing::command_output(gpg + "--armor --export bob@example.org");
  ASSERT_NE(bob_key.find("BEGIN PGP PUBLIC KEY BLOCK"), std::string::npos) << bob_key;
  const auto imported =
      call("pgp_import_peer_key",
           {{"input", {{"account_id", id_}, {"address", "bob@example.org"}, {"public_key", bob_key}}}});
  ASSERT_EQ(imported.kind, testing::Answer::Ok) << imported.text;
  const std::string bob_fingerprint = imported.value()["fingerprint"].get<std::string>();
  ASSERT_NE(testing::command_output(gpg + "--with-colons --fingerprint bob@example.org").find(bob_fingerprint),
            std::string::npos);
  const auto verified =
      call("pgp_verify_peer_key",
           {{"input", {{"account_id", id_}, {"address", "bob@example.org"}, {"fingerprint", bob_fingerprint}}}});
  ASSERT_EQ(verified.kind, testing::Answer::Ok) << verified.text;

  // Alice's public key, for gpg to check the signature with.
  auto view = account();
  auto engine = ensure_pgp_engine(*state_->pgp, {view.id, view.display_name, view.email_address});
  ASSERT_TRUE(engine.has_value()) << format_mail_error(engine.error());
  const std::string alice_fingerprint = engine->engine.identity->fingerprint();
  auto alice_key = openpgp::serialize_certificate(*engine->engine.identity, false, true);
  ASSERT_TRUE(alice_key.has_value());
  std::ofstream(home / "alice.asc") << std::string(alice_key->begin(), alice_key->end());
  testing::command_output(gpg + "--import '" + (home / "alice.asc").string() + "' 2>&1");

  std::string binary;
  for (int i = 0; i < 5000; ++i) binary += static_cast<char>((i * 37) & 0xFF);
  // First saved as a draft, which is plain on the server until it is sent.
  const std::string plan = write_file("plan.bin", binary);
  const auto draft =
      call("message_save_draft", {{"compose", compose("bob@example.org", {{"body_text", "the secret plan"},
                                                                          {"attachment_paths", {plan}},
                                                                          {"encryption", "required"}})}});
  ASSERT_EQ(draft.kind, testing::Answer::Ok) << draft.text;
  ASSERT_NE(fetch("alice", "Drafts", "text").find("the secret plan"), std::string::npos);
  const std::uint64_t unlocks = pgp_key_unlocks_for_testing();
  const auto report = send(compose("bob@example.org", {{"body_text", "the secret plan"},
                                                       {"attachment_paths", {plan}},
                                                       {"encryption", "required"},
                                                       {"previous_draft", draft.value()}}));
  ASSERT_EQ(report.kind, testing::Answer::Ok) << report.text;
  EXPECT_TRUE(report.value()["data_accepted"].get<bool>()) << report.text;
  EXPECT_TRUE(report.value()["sent_copy_saved"].get<bool>()) << report.text;
  EXPECT_EQ(report.value()["encryption"]["scheme"], "OpenPgp");
  EXPECT_EQ(report.value()["encryption"]["signature"], "Valid");
  EXPECT_EQ(pgp_key_unlocks_for_testing(), unlocks + 1) << "signing unlocked the key";
  EXPECT_EQ(report.value()["warnings"], json::Json::array()) << report.text;
  // The plain draft is gone for good: neither in Drafts nor in the Trash.
  EXPECT_EQ(count("alice", "Drafts"), 0u);
  EXPECT_EQ(count("alice", "Trash"), 0u);

  // What reached Bob's INBOX, seen from outside: sealed, and gpg opens it.
  const std::string delivered = fetch("bob", "INBOX", "text");
  EXPECT_NE(delivered.find("multipart/encrypted"), std::string::npos) << delivered.substr(0, 2000);
  EXPECT_NE(delivered.find("application/pgp-encrypted"), std::string::npos);
  EXPECT_EQ(delivered.find("the secret plan"), std::string::npos) << "no plaintext on the server";
  const auto begin = delivered.find("-----BEGIN PGP MESSAGE-----");
  const std::string end_line = "-----END PGP MESSAGE-----";
  const auto end = delivered.find(end_line);
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos && begin < end) << delivered.substr(0, 2000);
  std::ofstream(home / "delivered.asc", std::ios::binary) << delivered.substr(begin, end + end_line.size() - begin);
  // gpg writes to a file of the test: as root, --output /dev/null would replace the device.
  const std::string status =
      testing::command_output(gpg + "--status-fd 1 --yes --output '" + (home / "opened.eml").string() +
                              "' --decrypt '" + (home / "delivered.asc").string() + "' 2>&1");
  EXPECT_NE(status.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << status;
  EXPECT_NE(status.find("[GNUPG:] GOODSIG"), std::string::npos) << status;
  EXPECT_NE(status.find("[GNUPG:] VALIDSIG " + alice_fingerprint), std::string::npos) << status;
  std::ifstream opened_file(home / "opened.eml", std::ios::binary);
  const std::string opened((std::istreambuf_iterator<char>(opened_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(opened.find("the secret plan"), std::string::npos) << opened.substr(0, 2000);
  EXPECT_NE(opened.find("plan.bin"), std::string::npos);
  (void)testing::command_output("gpgconf --homedir '" + home.string() + "' --kill all");

  // The Sent copy is encrypted to Alice too: her own engine opens it.
  EXPECT_NE(fetch("alice", "Sent", "text").find("multipart/encrypted"), std::string::npos);
  const auto listed = call("messages_list", {{"accountId", id_}, {"mailbox", "Sent"}});
  ASSERT_EQ(listed.kind, testing::Answer::Ok) << listed.text;
  ASSERT_EQ(listed.value().size(), 1u) << listed.text;
  const auto sent = call("message_get", {{"accountId", id_}, {"mailbox", "Sent"}, {"uid", listed.value()[0]["uid"]}});
  ASSERT_EQ(sent.kind, testing::Answer::Ok) << sent.text;
  EXPECT_EQ(sent.value()["text"].get<std::string>().substr(0, 15), "the secret plan");
  EXPECT_EQ(sent.value()["encryption"]["scheme"], "OpenPgp");
  EXPECT_TRUE(sent.value()["encryption"]["body_encrypted"].get<bool>());
  // Signed by Alice's own identity key on mail from her own address: confirmed,
  // although the copy's Autocrypt header has just taught her engine that key
  // as an unverified key for her address.
  EXPECT_EQ(sent.value()["encryption"]["signature"], "Valid") << sent.text;
  EXPECT_EQ(sent.value()["encryption"]["signing_key_fingerprint"], alice_fingerprint);
  ASSERT_EQ(sent.value()["attachments"].size(), 1u);
  EXPECT_EQ(sent.value()["attachments"][0]["filename"], "plan.bin");
  EXPECT_EQ(sent.value()["attachments"][0]["size_bytes"], binary.size());
  EXPECT_EQ(pgp_key_unlocks_for_testing(), unlocks + 1) << "the copy was decrypted with the key still open";
}

// A send saves the OpenPGP state only when it changed it: the first creates
// the identity and writes it; later sends that learn nothing (signed or not)
// leave pgp.json byte for byte as it was, its audit included.
TEST_F(SendServersTest, SendsThatLearnNothingLeavePgpJsonAsItWas) {
  const auto path = dir_.path() / "pgp.json";
  const auto read_file = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const auto audit_actions = [&] {
    std::vector<AuditAction> actions;
    auto parsed = parse_stored_pgp_file(read_file());
    EXPECT_TRUE(parsed.has_value());
    for (const auto& entry : parsed.value_or(PersistedPgpStore{}).audit) actions.push_back(entry.action);
    return actions;
  };
  if (std::filesystem::exists(path)) {
    ASSERT_TRUE(audit_actions().empty()) << read_file();
  }

  const auto first = send(compose("bob@example.org"));
  ASSERT_EQ(first.kind, testing::Answer::Ok) << first.text;
  EXPECT_EQ(audit_actions(), std::vector<AuditAction>{AuditAction::IdentityCreated});

  const std::string before = read_file();
  for (int i = 0; i < 100; ++i) {
    const auto sent = send(compose("bob@example.org", {{"encryption", i % 2 == 0 ? "clear" : "sign_only"},
                                                       {"subject", "Note " + std::to_string(i)}}));
    ASSERT_EQ(sent.kind, testing::Answer::Ok) << i << ": " << sent.text;
  }
  EXPECT_EQ(read_file(), before);
  EXPECT_EQ(count("bob", "INBOX"), 101u);
}

// An outcome settles every row entry of a mailbox, so nothing is offered
// again at a later retry (the direct send of an address typed twice is in
// send.transcript).
TEST_F(SendServersTest, ARepeatedRecipientIsOfferedOnceAndSettledForGood) {
  // Queued with the address twice: one row entry per mailbox.
  const json::Json row = queue_while_down(compose("bob@example.org", {{"cc", "<bob@example.org>"}}));
  EXPECT_EQ(row["recipients"], json::Json::array({"bob@example.org"}));

  // A row queued by an older version, listing an address twice next to a
  // recipient refused for now: the address is offered once and both of its
  // entries are settled, so the retry for erin does not reach bob again.
  store::OutboxEntry old;
  old.id = new_uuid_v4();
  old.account_id = *parse_uuid(id_);
  old.message_id = new_uuid_v4();
  for (const char* address : {"carol@example.org", "t450-erin@example.org", "carol@example.org"}) {
    old.recipients.push_back(store::RecipientOutcome{address, store::RecipientState::Pending, {}, {}});
  }
  old.created_at = old.updated_at = 1;
  ASSERT_TRUE(store::enqueue_outbox_message(state_->outbox, old,
                                            "From: alice@example.org\r\nTo: carol@example.org\r\nSubject: "
                                            "old\r\nMessage-ID: <old@example.org>\r\n\r\nhi\r\n"));
  const std::int64_t at = now() + 10;
  EXPECT_EQ(drain(at, account()), 1u);
  // The log lists the recipients the server took: carol once, erin refused.
  EXPECT_EQ(smtp_->events().back()["rcpt_tos"], nlohmann::json::array({"carol@example.org"}));
  const store::OutboxEntry partly = stored_row(old.id.to_string());
  EXPECT_EQ(partly.status, store::OutboxStatus::PartiallyAccepted);
  EXPECT_EQ(partly.recipients[2].state, store::RecipientState::Accepted);
  stop_smtp();
  start_smtp(",accept450");
  EXPECT_EQ(drain(at + 3600, account()), 2u) << "the queued row and the old row's retry";
  EXPECT_EQ(smtp_->events().back()["rcpt_tos"], nlohmann::json::array({"t450-erin@example.org"}));
  EXPECT_EQ(stored_row(old.id.to_string()).status, store::OutboxStatus::Accepted);
  EXPECT_EQ(count("carol", "INBOX"), 1u) << "the old row's carol, once";
  EXPECT_EQ(count("bob", "INBOX"), 1u) << "the queued row, once";
  EXPECT_EQ(drain(at + 7200, account()), 0u);
}

// The data refused after the recipients were taken: nothing was delivered, so
// no recipient reads Accepted; an explicit 4xx is retried after the back-off,
// a 5xx is final (a direct send's report is in send.transcript).
TEST_F(SendServersTest, ARefusedDataIsNeverRecordedAsAcceptedAndA4xxIsRetried) {
  const json::Json row = queue_while_down(compose("d451-ivy@example.org"));
  const std::int64_t at = now() + 10;
  EXPECT_EQ(drain(at, account()), 0u);
  store::OutboxEntry entry = stored_row(row["id"]);
  EXPECT_EQ(entry.status, store::OutboxStatus::Queued);
  ASSERT_EQ(entry.recipients.size(), 1u);
  EXPECT_EQ(entry.recipients[0].state, store::RecipientState::TemporaryFailure);
  EXPECT_EQ(entry.recipients[0].smtp_code, 451);
  EXPECT_EQ(entry.next_attempt_at, at + 120);
  EXPECT_EQ(count("d451-ivy", "INBOX"), 0u);
  EXPECT_EQ(count("alice", "Sent"), 0u);

  stop_smtp();
  start_smtp(",accept450");
  EXPECT_EQ(drain(at + 120, account()), 1u);
  EXPECT_EQ(stored_row(row["id"]).status, store::OutboxStatus::Accepted);
  EXPECT_EQ(count("d451-ivy", "INBOX"), 1u);
  EXPECT_EQ(count("alice", "Sent"), 1u);

  const json::Json refused = queue_while_down(compose("d554-jo@example.org"));
  EXPECT_EQ(drain(at + 200, account()), 0u);
  entry = stored_row(refused["id"]);
  EXPECT_EQ(entry.status, store::OutboxStatus::Failed);
  EXPECT_EQ(entry.recipients[0].state, store::RecipientState::PermanentFailure);
  EXPECT_EQ(entry.recipients[0].smtp_code, 554);
}

// A direct send that the server answered with nothing left to do (delivered
// and filed, refused for good, or both) withdraws the row it held, so mail.db
// keeps no copy of the message; one with a recipient to try again keeps it.
TEST_F(SendServersTest, ADirectSendWithNothingLeftToDoLeavesNoRow) {
  struct Case {
    const char* to;
    bool data_accepted;
    std::size_t rows_after;
  };
  const Case cases[] = {
      {"bob@example.org, carol@example.org", true, 0},      {"r550@example.org; p550-frank@example.org", false, 0},
      {"bob@example.org, p550-frank@example.org", true, 0}, {"d554-jo@example.org", false, 0},
      {"bob@example.org, t450-erin@example.org", true, 1},
  };
  for (const Case& c : cases) {
    const auto report = send(compose(c.to));
    ASSERT_EQ(report.kind, testing::Answer::Ok) << c.to << ": " << report.text;
    EXPECT_EQ(report.value()["data_accepted"], c.data_accepted) << c.to;
    EXPECT_EQ(outbox().size(), c.rows_after) << c.to << ": " << outbox().dump();
    auto rows = store::list_outbox_entries(state_->outbox, *parse_uuid(id_));
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size(), c.rows_after) << c.to;
  }
  EXPECT_EQ(count("alice", "Sent"), 3u) << "each delivered message filed once";
}

// Recipients that a direct send found refused for now (450, 451, 452 at
// RCPT, or a 4xx to the data) wait in the outbox for themselves only, and the
// report says so; those who got it do not get it again, and Sent holds one copy.
TEST_F(SendServersTest, TemporaryRefusalsOfADirectSendWaitInTheOutboxForThoseRecipientsOnly) {
  const std::int64_t sent_at = now();
  const auto report =
      send(compose("bob@example.org, t450-erin@example.org",
                   {{"cc", "t451-gina@example.org"}, {"bcc", "t452-lee@example.org, p550-frank@example.org"}}));
  ASSERT_EQ(report.kind, testing::Answer::Ok) << report.text;
  const json::Json value = report.value();
  EXPECT_TRUE(value["data_accepted"].get<bool>());
  const std::vector<std::pair<int, bool>> expected = {
      {250, false}, {450, true}, {451, true}, {452, true}, {550, false}};
  ASSERT_EQ(value["recipients"].size(), expected.size()) << report.text;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(value["recipients"][i]["code"], expected[i].first) << i;
    EXPECT_EQ(value["recipients"][i]["retry_queued"], expected[i].second) << i;
  }
  EXPECT_NE(value["warnings"].dump().find("will be sent to them later"), std::string::npos) << value.dump();
  const json::Json rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "PartiallyAccepted");
  EXPECT_EQ(rows[0]["attempts"], 0);
  EXPECT_GE(rows[0]["nextAttemptAt"].get<std::int64_t>(), sent_at + 60);
  EXPECT_EQ(count("bob", "INBOX"), 1u);
  EXPECT_EQ(count("alice", "Sent"), 1u);

  // A 4xx to the data: nothing was delivered, everyone waits.
  const auto deferred = send(compose("d451-ivy@example.org"));
  ASSERT_EQ(deferred.kind, testing::Answer::Ok) << deferred.text;
  EXPECT_FALSE(deferred.value()["data_accepted"].get<bool>());
  EXPECT_EQ(deferred.value()["recipients"][0]["code"], 451);
  EXPECT_TRUE(deferred.value()["recipients"][0]["retry_queued"].get<bool>());
  // Both rows were queued within the same second: they are told apart by recipient.
  const auto row_of = [&](const std::string& first_recipient) {
    for (const auto& row : outbox()) {
      if (row["recipients"][0] == first_recipient) return row;
    }
    return json::Json();
  };
  ASSERT_EQ(outbox().size(), 2u);
  EXPECT_EQ(row_of("d451-ivy@example.org")["status"], "Queued");

  stop_smtp();
  start_smtp(",accept450");
  EXPECT_EQ(drain(now() + 3600, account()), 2u);
  const json::Json partly = row_of("bob@example.org");
  EXPECT_EQ(partly["status"], "PartiallyAccepted") << "frank was refused for good";
  EXPECT_TRUE(partly["nextAttemptAt"].is_null()) << partly.dump();
  EXPECT_EQ(row_of("d451-ivy@example.org")["status"], "Accepted");
  for (const char* user : {"bob", "t450-erin", "t451-gina", "t452-lee", "d451-ivy"}) {
    EXPECT_EQ(count(user, "INBOX"), 1u) << user;
  }
  EXPECT_EQ(count("p550-frank", "INBOX"), 0u);
  // The retry of the first message offered the three refused for now, and only them.
  const auto retried =
      nlohmann::json::array({"t450-erin@example.org", "t451-gina@example.org", "t452-lee@example.org"});
  const auto events = smtp_->events();
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e["rcpt_tos"] == retried; }), 1);
  EXPECT_EQ(count("alice", "Sent"), 2u) << "one copy per message, not one per attempt";
}
// A 421 to a later recipient (the server closing the connection) ends the
// session before DATA: nobody got the message, bob accepted at RCPT included,
// so it waits in the outbox for everyone; from the outbox the same failure is
// retried after its back-off, and the message reaches each recipient once.
TEST_F(SendServersTest, A421AtALaterRecipientQueuesTheMessageForEveryRecipient) {
  const auto answer = send(compose("bob@example.org, t421-hal@example.org"));
  ASSERT_EQ(answer.kind, testing::Answer::ErrorValue) << answer.text;
  EXPECT_EQ(answer.value()["code"], "SmtpUnavailable");
  EXPECT_EQ(answer.value()["message"],
            "The message could not be sent and is waiting in the outbox. It has not been delivered yet.");
  EXPECT_EQ(answer.value()["diagnostic"], "compose.queued_after_transient_failure");
  EXPECT_TRUE(smtp_->events().empty()) << "no DATA reached the server";
  EXPECT_EQ(count("bob", "INBOX"), 0u);
  const json::Json rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "Queued");
  EXPECT_EQ(rows[0]["attempts"], 0);
  const std::string id = rows[0]["id"];
  store::OutboxEntry entry = stored_row(id);
  ASSERT_EQ(entry.recipients.size(), 2u);
  for (const auto& recipient : entry.recipients) EXPECT_EQ(recipient.state, store::RecipientState::Pending);

  const std::int64_t at = now() + 10;
  EXPECT_EQ(drain(at, account()), 0u);
  entry = stored_row(id);
  EXPECT_EQ(entry.status, store::OutboxStatus::Queued);
  EXPECT_EQ(entry.attempts, 1u);
  EXPECT_EQ(entry.next_attempt_at, at + 120);
  ASSERT_TRUE(entry.last_error.has_value());
  EXPECT_EQ(entry.last_error->diagnostic, "smtp.rcpt_to.service_closing");
  for (const auto& recipient : entry.recipients) EXPECT_EQ(recipient.state, store::RecipientState::Pending);
  EXPECT_TRUE(smtp_->events().empty());

  stop_smtp();
  start_smtp(",accept450");
  EXPECT_EQ(drain(at + 120, account()), 1u);
  EXPECT_EQ(stored_row(id).status, store::OutboxStatus::Accepted);
  EXPECT_EQ(count("bob", "INBOX"), 1u);
  EXPECT_EQ(count("t421-hal", "INBOX"), 1u);
  EXPECT_EQ(count("alice", "Sent"), 1u);
}

// Domains go out in their ASCII form, in the headers and the envelope alike,
// from a direct send and from the outbox (the account's own address, and a row
// queued with a UTF-8 domain before); the server never needs SMTPUTF8 for them.
TEST_F(SendServersTest, NonAsciiDomainsGoOutInTheirAsciiForm) {
  const auto report = send(compose("bob@b\u00fccher.example", {{"cc", "carol@stra\u00dfe.example"}}));
  ASSERT_EQ(report.kind, testing::Answer::Ok) << report.text;
  EXPECT_EQ(report.value()["recipients"][0]["recipient"], "bob@xn--bcher-kva.example");
  auto events = smtp_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["rcpt_tos"],
            nlohmann::json::array({"bob@xn--bcher-kva.example", "carol@xn--strae-oqa.example"}));
  EXPECT_EQ(events.back()["smtputf8"], false);
  const std::string header = fetch("bob", "INBOX", "hdr");
  EXPECT_NE(header.find("To: bob@xn--bcher-kva.example\n"), std::string::npos) << header;
  EXPECT_NE(header.find("Cc: carol@xn--strae-oqa.example\n"), std::string::npos) << header;

  // From the outbox: a row queued with a UTF-8 domain, for an account whose
  // own address has one; the stored recipient is settled under its own name.
  store::OutboxEntry old;
  old.id = new_uuid_v4();
  old.account_id = *parse_uuid(id_);
  old.message_id = new_uuid_v4();
  old.recipients = {store::RecipientOutcome{"dave@b\u00fccher.example", store::RecipientState::Pending, {}, {}}};
  old.created_at = old.updated_at = 1;
  ASSERT_TRUE(store::enqueue_outbox_message(state_->outbox, old,
                                            "From: alice@example.org\r\nTo: dave@xn--bcher-kva.example\r\n"
                                            "Subject: old\r\nMessage-ID: <idn@example.org>\r\n\r\nhi\r\n"));
  Account view = account();
  view.email_address = "alice@b\u00fccher.example";
  EXPECT_EQ(drain(now() + 10, view), 1u);
  events = smtp_->events();
  EXPECT_EQ(events.back()["mail_from"], "alice@xn--bcher-kva.example");
  EXPECT_EQ(events.back()["rcpt_tos"], nlohmann::json::array({"dave@xn--bcher-kva.example"}));
  const store::OutboxEntry sent = stored_row(old.id.to_string());
  EXPECT_EQ(sent.status, store::OutboxStatus::Accepted);
  EXPECT_EQ(sent.recipients[0].recipient, "dave@b\u00fccher.example");
  EXPECT_EQ(count("dave", "INBOX"), 1u);
}

// A non-ASCII local part goes out only under SMTPUTF8, the header carrying it
// in UTF-8; a server without it gets nothing, the person is told which
// address it refuses, and nothing is queued (it would never go through).
TEST_F(SendServersTest, ANonAsciiLocalPartGoesOutOnlyUnderSmtpUtf8) {
  const auto refused = send(compose("j\u00fcrgen@example.org, bob@example.org"));
  ASSERT_EQ(refused.kind, testing::Answer::ErrorValue) << refused.text;
  EXPECT_EQ(refused.value()["code"], "PolicyViolation");
  EXPECT_EQ(refused.value()["diagnostic"], "smtp.envelope.smtputf8_not_offered");
  EXPECT_EQ(refused.value()["message"],
            "The outgoing mail server does not accept the address j\u00fcrgen@example.org, which holds non-ASCII "
            "characters. Nothing was sent.");
  EXPECT_TRUE(smtp_->events().empty());
  EXPECT_EQ(outbox(), json::Json::array());
  EXPECT_EQ(count("bob", "INBOX"), 0u);

  stop_smtp();
  start_smtp(",smtputf8");
  const auto report = send(compose("j\u00fcrgen@example.org, bob@example.org"));
  ASSERT_EQ(report.kind, testing::Answer::Ok) << report.text;
  EXPECT_TRUE(report.value()["data_accepted"].get<bool>());
  EXPECT_TRUE(report.value()["sent_copy_saved"].get<bool>());
  const auto events = smtp_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["smtputf8"], true);
  EXPECT_EQ(events[0]["mail_options"], nlohmann::json::array({"BODY=8BITMIME", "SMTPUTF8"}));
  EXPECT_EQ(events[0]["rcpt_tos"], nlohmann::json::array({"j\u00fcrgen@example.org", "bob@example.org"}));
  const std::string header = fetch("bob", "INBOX", "hdr");
  EXPECT_NE(header.find("To: j\u00fcrgen@example.org, bob@example.org\n"), std::string::npos) << header;
  EXPECT_EQ(count("alice", "Sent"), 1u);
}

// A login refused while draining (the password changed on the server) or a
// certificate refused records the error on the row and leaves it queued after
// its back-off, without counting the attempt; once the password is right
// again, the message goes out.
TEST_F(SendServersTest, ARefusedLoginOrTlsCheckLeavesTheRowQueuedUncounted) {
  const json::Json row = queue_while_down(compose("bob@example.org"));
  const std::string id = row["id"];
  const auto drain_with = [&](std::int64_t at, std::string password, ServerTrust trust) {
    FixedClock clock(at);
    return policy::testing::run_coroutine(
        outbox_store::drain_outbox(*state_, trust, account(), SecretText(std::move(password)), &clock));
  };
  const policy::testing::TestPki other_ca;
  const ServerTrust untrusted{engine_.server_trust().imap,
                              policy::TrustForTesting::only_anchor_for_testing(other_ca.ca().cert_pem)};
  const struct {
    const char* name;
    std::string password;
    ServerTrust trust;
    MailErrorKind kind;
  } refusals[] = {
      {"password changed", "an old password", engine_.server_trust(), MailErrorKind::AuthenticationFailed},
      {"certificate refused", "correct horse", untrusted, MailErrorKind::TlsValidationFailed},
  };
  std::int64_t at = now() + 10;
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(drain_with(at, refusal.password, refusal.trust), 0u);
      const store::OutboxEntry entry = stored_row(id);
      EXPECT_EQ(entry.status, store::OutboxStatus::Queued);
      EXPECT_EQ(entry.attempts, 0u) << "the refusal does not use up an attempt";
      EXPECT_EQ(entry.next_attempt_at, at + 120);
      ASSERT_TRUE(entry.last_error.has_value());
      EXPECT_EQ(entry.last_error->code, refusal.kind);
      EXPECT_EQ(outbox()[0]["lastError"], entry.last_error->message);
      EXPECT_EQ(drain_with(at + 119, "correct horse", engine_.server_trust()), 0u) << "not due before its back-off";
      at += 120;
    }
  }
  EXPECT_TRUE(smtp_->events().empty());
  EXPECT_EQ(drain_with(at, "correct horse", engine_.server_trust()), 1u);
  EXPECT_EQ(stored_row(id).status, store::OutboxStatus::Accepted);
  EXPECT_EQ(stored_row(id).attempts, 1u);
  EXPECT_EQ(count("bob", "INBOX"), 1u);
}

// A server that took the whole message and dropped the connection before
// answering has most likely delivered it: sent directly or from the outbox,
// the row ends for good, Sent gets the copy the advice can be checked
// against, and the advice asks for a recipient's word, promising no retry.
TEST_F(SendServersTest, AServerSilentAfterTheWholeMessageLeavesOneSentCopyAndNoRetry) {
  const std::string said =
      "The outgoing mail server stopped answering after the whole message was sent, so it has probably been "
      "delivered. A copy was saved in Sent.";
  const std::string action =
      "Ask a recipient whether it arrived before sending it again. It will not be sent again automatically.";
  const auto answer = send(compose("drop-kim@example.org", {{"subject", "direct"}}));
  ASSERT_EQ(answer.kind, testing::Answer::ErrorValue) << answer.text;
  EXPECT_EQ(answer.value()["message"], said);
  EXPECT_EQ(answer.value()["recommended_action"], action);
  EXPECT_EQ(answer.value()["code"], "SmtpUnavailable");
  EXPECT_NE(answer.value()["diagnostic"].get<std::string>().find("smtp.data."), std::string::npos);

  const json::Json queued = queue_while_down(compose("drop-kim@example.org", {{"subject", "queued"}}));
  EXPECT_EQ(drain(now() + 10, account()), 0u);
  const store::OutboxEntry entry = stored_row(queued["id"]);
  EXPECT_EQ(entry.status, store::OutboxStatus::Failed);
  ASSERT_TRUE(entry.last_error.has_value());
  EXPECT_EQ(entry.last_error->message, said);
  EXPECT_EQ(entry.last_error->recommended_action, action);

  EXPECT_EQ(drain(now() + 100000, account()), 0u) << "never sent again";
  for (const json::Json& row : outbox()) EXPECT_EQ(row["status"], "Failed") << row.dump();
  EXPECT_EQ(count("drop-kim", "INBOX"), 2u);
  const std::string sent = fetch("alice", "Sent", "hdr.subject");
  EXPECT_EQ(count("alice", "Sent"), 2u) << sent;
  EXPECT_NE(sent.find("direct"), std::string::npos) << sent;
  EXPECT_NE(sent.find("queued"), std::string::npos) << sent;
}

// An upload cut off before the end of the data leaves the server an unended
// message, which it discards: nothing was delivered, so the row waits for its
// next attempt instead of being given up, and is then delivered once.
TEST_F(SendServersTest, AnUploadCutOffBeforeItsEndIsSentAgainOnce) {
  const json::Json row =
      queue_while_down(compose("bob@example.org", {{"body_text", std::string(12 * 1024 * 1024, 'x')}}));
  // Reads the dialogue and a line of the data, then goes away: more of the
  // message than the kernel buffers between the two is still to be written.
  ScriptedPeer peer(
      {PeerStep::send("220 ready\r\n"), PeerStep::read_line(), PeerStep::send("250-localhost\r\n250 AUTH PLAIN\r\n"),
       PeerStep::read_line(), PeerStep::send("235 ok\r\n"), PeerStep::read_line(), PeerStep::send("250 ok\r\n"),
       PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(), PeerStep::send("354 go\r\n"),
       PeerStep::read_until("\r\n"), PeerStep::close()},
      std::nullopt, false, false, 4096);
  Account view = account();
  view.smtp.port = peer.port();
  view.smtp.tls = TlsMode::PlaintextLocalhostOnly;
  view.smtp.host = "127.0.0.1";
  const std::int64_t at = 1'800'000'000;
  EXPECT_EQ(drain(at, view), 0u);
  store::OutboxEntry entry = stored_row(row["id"]);
  EXPECT_EQ(entry.status, store::OutboxStatus::Queued) << "not given up";
  EXPECT_EQ(entry.next_attempt_at, at + 120);
  ASSERT_TRUE(entry.last_error.has_value());
  EXPECT_EQ(entry.last_error->message,
            "The connection to the outgoing mail server was lost while the message was being sent, before the server "
            "could take it. It has not been delivered.");
  EXPECT_EQ(count("alice", "Sent"), 0u) << "no copy of a message the server discarded";

  EXPECT_EQ(drain(at + 120, account()), 1u);
  EXPECT_EQ(stored_row(row["id"]).status, store::OutboxStatus::Accepted);
  EXPECT_EQ(count("bob", "INBOX"), 1u);
  EXPECT_EQ(count("alice", "Sent"), 1u);
}

TEST_F(SendServersTest, FailedAttemptsBackOffAndTemporaryRefusalsWaitTheirTurn) {
  // Back-off after failures before DATA: 120, 240, ... 3600.
  queue_while_down(compose("bob@example.org"));
  stop_smtp();
  std::int64_t now = 1'800'000'000;
  for (const std::int64_t delay : {120, 240, 480, 960, 1920, 3600, 3600}) {
    EXPECT_EQ(drain(now, account()), 0u);
    const json::Json row = outbox()[0];
    EXPECT_EQ(row["status"], "Queued");
    EXPECT_EQ(row["nextAttemptAt"], now + delay) << row.dump();
    EXPECT_TRUE(row["lastError"].is_string());
    EXPECT_EQ(drain(now + delay - 1, account()), 0u);
    EXPECT_EQ(outbox()[0]["attempts"], row["attempts"]) << "not due yet: not claimed";
    now += delay;
  }
}

TEST_F(SendServersTest, EveryRecipientRefusedForNowIsRetriedOnlyAfterTheBackOff) {
  queue_while_down(compose("r450@example.org"));
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(drain(now, account()), 0u);
  const json::Json row = outbox()[0];
  EXPECT_EQ(row["status"], "Queued");
  EXPECT_EQ(row["attempts"], 1) << "claimed once in the drain, not twenty times";
  EXPECT_EQ(row["nextAttemptAt"], now + 120);
  EXPECT_EQ(drain(now + 60, account()), 0u);
  EXPECT_EQ(outbox()[0]["attempts"], 1);
}

TEST_F(SendServersTest, APartlyAcceptedRowIsRetriedForTheOpenRecipientOnly) {
  queue_while_down(compose("bob@example.org, t450-erin@example.org"));
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(drain(now, account()), 1u);
  EXPECT_EQ(outbox()[0]["status"], "PartiallyAccepted");
  EXPECT_EQ(outbox()[0]["nextAttemptAt"], now + 120);

  stop_smtp();
  start_smtp(",accept450");
  EXPECT_EQ(drain(now + 120, account()), 1u);
  EXPECT_EQ(outbox()[0]["status"], "Accepted");
  EXPECT_EQ(count("bob", "INBOX"), 1u) << "bob does not get it twice";
  EXPECT_EQ(count("t450-erin", "INBOX"), 1u);
  const auto events = smtp_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["rcpt_tos"], nlohmann::json::array({"t450-erin@example.org"}));
}

// The server read the whole message and its end, then dropped the
// connection without a word: it may have delivered it, so the row ends for good.
TEST_F(SendServersTest, ADropAfterTheWholeDataFailsTheRowForGood) {
  queue_while_down(compose("bob@example.org"));
  ScriptedPeer peer({PeerStep::send("220 ready\r\n"), PeerStep::read_line(),
                     PeerStep::send("250-localhost\r\n250 AUTH PLAIN\r\n"), PeerStep::read_line(),
                     PeerStep::send("235 ok\r\n"), PeerStep::read_line(), PeerStep::send("250 ok\r\n"),
                     PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                     PeerStep::send("354 go\r\n"), PeerStep::read_until("\r\n.\r\n"), PeerStep::close()});
  Account view = account();
  view.smtp.port = peer.port();
  view.smtp.tls = TlsMode::PlaintextLocalhostOnly;
  view.smtp.host = "127.0.0.1";
  EXPECT_EQ(drain(1'800'000'000, view), 0u);
  EXPECT_EQ(outbox()[0]["status"], "Failed");
  EXPECT_EQ(drain(1'900'000'000, account()), 0u);
  EXPECT_EQ(outbox()[0]["status"], "Failed") << "a message that may have been delivered is never sent again";
  EXPECT_EQ(count("bob", "INBOX"), 0u);
}

// A drain waits on a server that has the whole message but is slow to answer;
// meanwhile a later drain runs with its clock past the 900 s after which a
// send left hanging is settled. The row is the running drain's: the later
// drain neither gives it up nor tells anything, and the running drain
// records what the server answered (delivered, or refused for now and
// tried again after the back-off).
TEST_F(SendServersTest, ARowHeldByARunningDrainIsNotGivenUp) {
  for (const std::string reply : {"250 2.0.0 queued", "451 4.3.0 not now"}) {
    SCOPED_TRACE(reply);
    const json::Json row = queue_while_down(compose("bob@example.org", {{"subject", reply}}));
    const std::string id = row["id"];
    // The answer to the data comes only once the other drain had ample time.
    ScriptedPeer peer({PeerStep::send("220 ready\r\n"), PeerStep::read_line(),
                       PeerStep::send("250-localhost\r\n250 AUTH PLAIN\r\n"), PeerStep::read_line(),
                       PeerStep::send("235 ok\r\n"), PeerStep::read_line(), PeerStep::send("250 ok\r\n"),
                       PeerStep::read_line(), PeerStep::send("250 ok\r\n"), PeerStep::read_line(),
                       PeerStep::send("354 go\r\n"), PeerStep::read_until("\r\n.\r\n"),
                       PeerStep::wait(larkspine::testing::scaled_wait(std::chrono::milliseconds(3000))),
                       PeerStep::send(reply + "\r\n"), PeerStep::read_line(), PeerStep::send("221 bye\r\n")});
    Account slow = account();
    slow.smtp.port = peer.port();
    slow.smtp.tls = TlsMode::PlaintextLocalhostOnly;
    slow.smtp.host = "127.0.0.1";
    RecordingNotifier told;
    const std::int64_t at = now() + 10;
    // The server did take the message on a 250: that drain counts it.
    const bool delivered = reply.starts_with("250");
    std::thread waiting([&] { EXPECT_EQ(drain(at, slow, &told), delivered ? 1u : 0u); });
    const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(20));
    while (stored_row(id).submission != store::SubmissionStep::DataEnded &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(stored_row(id).submission, store::SubmissionStep::DataEnded);
    // The drains share the test's one context: this one returns once both ended.
    EXPECT_EQ(drain(at + 1000, account(), &told), 0u);
    waiting.join();

    // Recorded under the claim the later drain left alone.
    const store::OutboxEntry settled = stored_row(id);
    EXPECT_EQ(settled.status, delivered ? store::OutboxStatus::Accepted : store::OutboxStatus::Queued);
    EXPECT_EQ(settled.attempts, 1u);
    EXPECT_TRUE(told.posted().empty()) << told.posted().front();
  }
  EXPECT_TRUE(smtp_->events().empty()) << "nothing went to the real server";
  EXPECT_EQ(count("bob", "INBOX"), 0u);
}

// Delivered while the incoming server cannot be reached: each row stays
// delivered with its Sent copy owed, no drain submits it again, and once the
// server is back a drain files exactly one copy of each.
TEST_F(SendServersTest, SentCopiesOwedWhileImapIsUnreachableAreFiledOnceLater) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(queue_while_down(compose("bob@example.org", {{"subject", "owed " + std::to_string(i)}}))["id"]);
  }
  Account unreachable = account();
  unreachable.imap.port = 1;
  unreachable.imap.host = "127.0.0.1";
  const std::int64_t at = 1'800'000'000;
  EXPECT_EQ(drain(at, unreachable), 3u);
  for (const std::string& id : ids) {
    const store::OutboxEntry entry = stored_row(id);
    EXPECT_EQ(entry.status, store::OutboxStatus::Accepted);
    EXPECT_EQ(entry.submission, store::SubmissionStep::DataAccepted) << "its Sent copy is owed";
    EXPECT_EQ(entry.next_attempt_at, at + 120);
  }
  EXPECT_EQ(count("bob", "INBOX"), 3u);
  EXPECT_EQ(count("alice", "Sent"), 0u);

  // Still unreachable when due: still owed, tried again later, never resubmitted.
  EXPECT_EQ(drain(at + 120, unreachable), 0u);
  for (const std::string& id : ids) EXPECT_EQ(stored_row(id).next_attempt_at, at + 240);
  EXPECT_EQ(drain(at + 200, account()), 0u);
  EXPECT_EQ(count("alice", "Sent"), 0u) << "not due yet";

  EXPECT_EQ(drain(at + 240, account()), 0u);
  for (const std::string& id : ids) {
    const store::OutboxEntry entry = stored_row(id);
    EXPECT_EQ(entry.status, store::OutboxStatus::Accepted);
    EXPECT_EQ(entry.submission, std::nullopt);
    EXPECT_EQ(entry.next_attempt_at, std::nullopt);
  }
  EXPECT_EQ(drain(at + 100000, account()), 0u);
  EXPECT_EQ(count("bob", "INBOX"), 3u) << "delivered once each";
  const std::string sent = fetch("alice", "Sent", "hdr.subject");
  EXPECT_EQ(count("alice", "Sent"), 3u) << sent;
  for (int i = 0; i < 3; ++i) {
    const std::string subject = "owed " + std::to_string(i);
    EXPECT_EQ(sent.find(subject), sent.rfind(subject)) << sent;
    EXPECT_NE(sent.find(subject), std::string::npos) << sent;
  }
  EXPECT_EQ(smtp_->events().size(), 3u) << "one submission each";
}

}  // namespace
}  // namespace larkspine::mail::desktop
