// The outbox drain killed with SIGKILL at random moments, in its own process
// on the real SQLCipher file, against aiosmtpd delivering into Dovecot: no
// message is delivered twice, none is lost (each is delivered once, or was
// given up as possibly delivered and so told to the person), only a send cut
// off after the end of its data was written is given up (one cut off before
// goes back to the queue), every message recorded as delivered has exactly one Sent copy
// once the next drain ran, and the store passes its integrity check after
// every kill.

#include <larkspine/mail/desktop/commands/startup.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/policy/test_pki.hpp>
#include <larkspine/mail/policy/tied_process.hpp>
#include <larkspine/mail/policy/trust_for_testing.hpp>
#include <larkspine/mail/store/outbox.hpp>
#include <larkspine/testing/waits.hpp>

#include <aiosmtpd_fixture.hpp>
#include <dovecot_fixture.hpp>
#include <signal.h>
#include <sqlite3.h>
#include <support/real_keyring.hpp>
#include <support/temp_dir.hpp>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cutting_proxy.hpp"
#include "engine_support.hpp"
#include "runner_support.hpp"

namespace larkspine::mail::desktop {
namespace {

constexpr int kMessages = 60;
constexpr int kKills = larkspine::testing::scaled_rounds(25);

std::string message_id(int i) { return "kill-" + std::to_string(i) + "@example.org"; }

// Waits for the process group led by `pid` to end; past the bound (against a
// hang, not a timing) it is killed and false is answered.
bool ended_within(pid_t pid, std::chrono::seconds bound, int& status) {
  const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(bound);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// account_add's arguments for alice on the loopback servers, both spoken in
// plain text.
json::Json plain_account_args(std::uint16_t imap_port, std::uint16_t smtp_port) {
  return {{"input",
           {{"display_name", "Alice"},
            {"email_address", "alice@example.org"},
            {"imap_host", "127.0.0.1"},
            {"imap_port", imap_port},
            {"imap_tls", "plaintext_localhost_only"},
            {"smtp_host", "127.0.0.1"},
            {"smtp_port", smtp_port},
            {"smtp_tls", "plaintext_localhost_only"},
            {"username", "alice"},
            {"password", "correct horse"}}}};
}

// "ok" when the store's integrity check passes, else what it reported.
std::string integrity(const std::filesystem::path& dir) {
  auto state = state::build_app_state(dir, Keychain::system());
  if (!state) return "state: " + format_mail_error(state.error());
  store::LockedConnection conn = (*state)->db->lock();
  std::string out;
  char* error = nullptr;
  const int rc = sqlite3_exec(
      conn.get(), "PRAGMA integrity_check",
      [](void* text, int, char** values, char**) {
        *static_cast<std::string*>(text) += values[0] != nullptr ? values[0] : "";
        return 0;
      },
      &out, &error);
  if (rc != SQLITE_OK) out = error != nullptr ? error : "integrity_check failed";
  sqlite3_free(error);
  return out;
}

TEST(OutboxKillTest, ADrainKilledAtRandomDeliversEachMessageAtMostOnceAndLosesNone) {
  if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  imap::testing::DovecotOptions options;
  options.lmtp = true;
  imap::testing::DovecotFixture dovecot({{"alice", "correct horse"}, {"bob", "pw"}}, options);
  ASSERT_TRUE(dovecot.running()) << dovecot.error();
  policy::testing::TestPki pki;
  smtp::testing::AiosmtpdPeer smtp("implicit,lmtp=" + std::to_string(dovecot.lmtp_port()), pki.issue({}));
  testing::TempDir dir;
  const auto imap_ca = dir.path() / "imap-ca.pem";
  const auto smtp_ca = dir.path() / "smtp-ca.pem";
  std::ofstream(imap_ca) << dovecot.ca_pem();
  std::ofstream(smtp_ca) << pki.ca().cert_pem;
  const auto data = dir.path() / "data";
  std::filesystem::create_directory(data);

  // The account and the queued messages, written by a state that is closed
  // again before any drain starts.
  std::string account_id;
  {
    auto state = state::build_app_state(data, Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    Engine engine{testing::inline_ports()};
    engine.manage(*state);
    engine.set_server_trust_for_testing(
        ServerTrust{policy::TrustForTesting::only_anchor_for_testing(dovecot.ca_pem()),
                    policy::TrustForTesting::only_anchor_for_testing(pki.ca().cert_pem)});
    const auto added = testing::call(
        engine, "account_add", testing::local_account_args("alice", dovecot.tls_port(), smtp.port(), "correct horse"));
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    account_id = added.value()["id"].get<std::string>();
    for (int i = 0; i < kMessages; ++i) {
      store::OutboxEntry entry;
      entry.id = new_uuid_v4();
      entry.account_id = *parse_uuid(account_id);
      entry.message_id = new_uuid_v4();
      entry.recipients = {store::RecipientOutcome{"bob@example.org", store::RecipientState::Pending, {}, {}}};
      entry.created_at = entry.updated_at = 1000 + i;
      const std::string raw = "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: kill " + std::to_string(i) +
                              "\r\nMessage-ID: <" + message_id(i) + ">\r\n\r\nhello\r\n";
      ASSERT_TRUE(store::enqueue_outbox_message((*state)->outbox, entry, raw).has_value());
    }
  }

  const testing::ChildErrors errors;
  const auto child = [&](std::int64_t offset, bool until_settled) {
    std::vector<std::string> argv = {
        LARKSPINE_OUTBOX_DRAIN_CHILD, data.string(), imap_ca.string(), smtp_ca.string(), account_id,
        std::to_string(offset)};
    if (until_settled) argv.emplace_back("--until-settled");
    return policy::testing::spawn_tied_process(argv, {.err = errors.fd()});
  };

  // Each child's clock runs 1000 s ahead of the one before, so the sends a
  // kill left hanging are given up (900 s) by the next child, as after a restart.
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(20, 700);
  int bad_integrity = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    const pid_t pid = child(std::int64_t{1000} * kill, false);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string checked = integrity(data);
    if (checked != "ok") ++bad_integrity;
    EXPECT_EQ(checked, "ok") << "after kill " << kill;
  }
  const pid_t last = child(std::int64_t{1000} * (kKills + 1), true);
  ASSERT_GT(last, 0);
  int status = 0;
  // A bound against a hang, not a timing: sixty sends through aiosmtpd and
  // LMTP can take minutes on a loaded machine.
  ASSERT_TRUE(ended_within(last, std::chrono::seconds(240), status)) << "the last drain did not settle the outbox";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // What reached Bob, and what Alice's Sent holds, by Message-ID.
  const auto count_by_id = [&](const char* user, const char* mailbox) {
    std::map<std::string, int> counted;
    const auto fetched = dovecot.doveadm({"fetch", "-u", user, "hdr.message-id", "mailbox", mailbox});
    EXPECT_TRUE(fetched.has_value());
    if (!fetched) return counted;
    for (int i = 0; i < kMessages; ++i) {
      // The closing bracket keeps "kill-1@" from matching "kill-12@".
      const std::string needle = "<" + message_id(i) + ">";
      for (auto at = fetched->find(needle); at != std::string::npos; at = fetched->find(needle, at + 1)) {
        ++counted[message_id(i)];
      }
    }
    return counted;
  };
  std::map<std::string, int> delivered = count_by_id("bob", "INBOX");
  std::map<std::string, int> sent_copies = count_by_id("alice", "Sent");

  auto state = state::build_app_state(data, Keychain::system());
  ASSERT_TRUE(state.has_value());
  auto rows = store::list_outbox_entries((*state)->outbox, *parse_uuid(account_id));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), static_cast<std::size_t>(kMessages));
  int lost = 0;
  int twice = 0;
  int accepted = 0;
  int given_up_delivered = 0;
  int given_up_not_delivered = 0;
  int without_one_sent_copy = 0;
  int given_up_before_data = 0;
  for (int i = 0; i < kMessages; ++i) {
    // Rows are listed oldest first, in the order they were queued.
    const store::OutboxEntry& row = (*rows)[static_cast<std::size_t>(i)];
    const int count = delivered[message_id(i)];
    if (count > 1) ++twice;
    if (row.status == store::OutboxStatus::Accepted) {
      ++accepted;
      if (count != 1) ++lost;  // recorded as delivered but not in the mailbox
      if (sent_copies[message_id(i)] != 1) ++without_one_sent_copy;
    } else if (row.status == store::OutboxStatus::Failed) {
      // Only a send cut off after the end of its data was written is given
      // up: one cut off before goes back to the queue.
      if (row.submission != store::SubmissionStep::DataEnded) ++given_up_before_data;
      // Given up as possibly delivered: never sent again, and told on the desktop.
      ++(count == 0 ? given_up_not_delivered : given_up_delivered);
    } else {
      ++lost;  // neither delivered nor given up: it would wait for ever
    }
  }
  std::printf(
      "[ kills ] %d kills: mail lost %d, delivered twice %d, accepted %d (without exactly one Sent copy %d), "
      "given up %d (delivered %d, not delivered %d, before the end of the data %d), integrity failures %d\n",
      kKills, lost, twice, accepted, without_one_sent_copy, given_up_delivered + given_up_not_delivered,
      given_up_delivered, given_up_not_delivered, given_up_before_data, bad_integrity);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(without_one_sent_copy, 0);
  EXPECT_EQ(given_up_before_data, 0);
  EXPECT_EQ(bad_integrity, 0);
  EXPECT_GT(accepted, 0);
  EXPECT_EQ(errors.sanitizer_report(), "") << "in a drain's standard error";
}

// Whether a connection to 127.0.0.1:`port` is established, as the kernel
// lists it (/proc/net/tcp, ports in hex): the client has begun its dialogue.
bool connected_to(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "01" && remote.ends_with(wanted)) return true;
  }
  return false;
}

// A direct send (message_send) of a large message, killed at a random moment
// once its SMTP dialogue began (so also while the message goes up), then a
// restart whose drain settles what the kill left: nothing is delivered twice,
// nothing is lost (each is delivered once, or given up after the end of its
// data was written and so told), every delivered row has exactly one Sent
// copy, and no row is told it may have been delivered unless the end of its
// data was written.
TEST(OutboxKillTest, ADirectSendKilledDuringItsUploadIsDeliveredOnceOrLeftToTheOutbox) {
  if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  constexpr int kSends = larkspine::testing::scaled_rounds(10);
  imap::testing::DovecotOptions options;
  options.lmtp = true;
  imap::testing::DovecotFixture dovecot({{"alice", "correct horse"}, {"bob", "pw"}}, options);
  ASSERT_TRUE(dovecot.running()) << dovecot.error();
  policy::testing::TestPki pki;
  smtp::testing::AiosmtpdPeer smtp("plain,lmtp=" + std::to_string(dovecot.lmtp_port()), pki.issue({}));
  testing::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  std::ofstream(ca) << pki.ca().cert_pem;
  const auto data = dir.path() / "data";
  std::filesystem::create_directory(data);

  std::string account_id;
  {
    auto state = state::build_app_state(data, Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    Engine engine{testing::inline_ports()};
    engine.manage(*state);
    const auto added = testing::call(engine, "account_add", plain_account_args(dovecot.plain_port(), smtp.port()));
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    account_id = added.value()["id"].get<std::string>();
  }

  // Some 8 MB of text, so that the upload takes a while.
  std::string body;
  for (int line = 0; body.size() < 8u * 1024 * 1024; ++line) {
    body += "Line " + std::to_string(line) + " of a long message that is killed while it goes up.\n";
  }
  const auto subject = [](int i) { return "direct " + std::to_string(i) + "."; };
  const testing::ChildErrors errors;
  // Its commands are too large for an argument: they go through a file.
  const auto spawn_send = [&](int i) {
    const json::Json commands = json::Json::array({{{"cmd", "message_send"},
                                                    {"args",
                                                     {{"compose",
                                                       {{"account_id", account_id},
                                                        {"to", "bob@example.org"},
                                                        {"subject", subject(i)},
                                                        {"body_text", body},
                                                        {"encryption", "clear"}}}}}}});
    return testing::spawn_runner_from_file(data, commands, dir.path() / "send.json", errors.fd());
  };
  // Waits until the runner has its dialogue open; false when it ended first.
  const auto dialogue_begun = [&](const testing::Runner& runner) {
    const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(60));
    while (std::chrono::steady_clock::now() < give_up) {
      if (connected_to(smtp.port())) return true;
      int status = 0;
      if (::waitpid(runner.pid, &status, WNOHANG) == runner.pid) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
  };

  // The first send runs to its end: how long a dialogue takes here.
  const auto started = std::chrono::steady_clock::now();
  {
    const testing::Runner whole = spawn_send(0);
    ASSERT_GT(whole.pid, 0);
    ASSERT_TRUE(testing::first_answer(whole)) << std::ifstream(errors.path()).rdbuf();
    EXPECT_EQ(testing::wait_for(whole), 0);
  }
  {
    // Delivered and filed: its row is gone, and mail.db keeps no copy.
    auto state = state::build_app_state(data, Keychain::system());
    ASSERT_TRUE(state.has_value());
    auto rows = store::list_outbox_entries((*state)->outbox, *parse_uuid(account_id));
    ASSERT_TRUE(rows.has_value());
    EXPECT_TRUE(rows->empty()) << rows->size() << " rows after a send that ran to its end";
  }
  const auto whole_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> delay_ms(0, std::max<long>(1, whole_ms.count()));
  int cut = 0;
  for (int i = 1; i < kSends; ++i) {
    testing::Runner runner = spawn_send(i);
    ASSERT_GT(runner.pid, 0);
    if (dialogue_begun(runner)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
      if (::kill(runner.pid, SIGKILL) == 0) ++cut;
    }
    (void)testing::wait_for(runner);
  }

  // The restart: a drain whose clock is past the 900 s after which a send
  // left in Sending is settled, run until nothing is left to try.
  const pid_t drain = policy::testing::spawn_tied_process(
      {LARKSPINE_OUTBOX_DRAIN_CHILD, data.string(), ca.string(), ca.string(), account_id, "1000", "--until-settled"},
      {.err = errors.fd()});
  ASSERT_GT(drain, 0);
  int status = 0;
  ASSERT_TRUE(ended_within(drain, std::chrono::seconds(240), status)) << "the drain did not settle the outbox";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const auto count_by_subject = [&](const char* user, const char* mailbox) {
    std::map<int, int> counted;
    const auto fetched = dovecot.doveadm({"fetch", "-u", user, "hdr.subject", "mailbox", mailbox});
    EXPECT_TRUE(fetched.has_value());
    if (!fetched) return counted;
    for (int i = 0; i < kSends; ++i) {
      const std::string needle = subject(i);
      for (auto at = fetched->find(needle); at != std::string::npos; at = fetched->find(needle, at + 1)) ++counted[i];
    }
    return counted;
  };
  std::map<int, int> delivered = count_by_subject("bob", "INBOX");
  std::map<int, int> sent_copies = count_by_subject("alice", "Sent");

  auto state = state::build_app_state(data, Keychain::system());
  ASSERT_TRUE(state.has_value());
  auto rows = store::list_outbox_entries((*state)->outbox, *parse_uuid(account_id));
  ASSERT_TRUE(rows.has_value());
  // A send that ran to its end withdrew its row, so rows are not matched to
  // sends: every row is settled, each send is delivered at most once, each
  // one not delivered is held by a row given up with its data open, and each
  // delivered one without exactly one Sent copy is one such row too.
  int lost = 0;
  int twice = 0;
  int accepted = 0;
  int given_up = 0;
  int told_before_data = 0;
  for (const store::OutboxEntry& row : *rows) {
    if (row.status == store::OutboxStatus::Accepted) {
      ++accepted;
    } else if (row.status == store::OutboxStatus::Failed) {
      ++given_up;
      if (row.submission != store::SubmissionStep::DataEnded) ++told_before_data;
    } else {
      ++lost;  // left waiting for ever
    }
  }
  EXPECT_LE(rows->size(), static_cast<std::size_t>(kSends));
  const int withdrawn = kSends - static_cast<int>(rows->size());
  int not_delivered = 0;
  int copies_twice = 0;
  int delivered_without_copy = 0;
  for (int i = 0; i < kSends; ++i) {
    if (delivered[i] > 1) ++twice;
    if (delivered[i] == 0) ++not_delivered;
    if (sent_copies[i] > 1) ++copies_twice;
    if (delivered[i] == 1 && sent_copies[i] == 0) ++delivered_without_copy;
  }
  lost += std::max(0, not_delivered - given_up);
  const int without_one_sent_copy =
      copies_twice + std::max(0, delivered_without_copy - std::max(0, given_up - not_delivered));
  std::printf(
      "[ kills ] %d direct sends, %d cut: lost %d, delivered twice %d, withdrawn %d, accepted %d (without exactly "
      "one Sent copy %d), given up after the end of the data %d, told so before it %d\n",
      kSends, cut, lost, twice, withdrawn, accepted, without_one_sent_copy, given_up, told_before_data);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(without_one_sent_copy, 0);
  EXPECT_EQ(told_before_data, 0);
  EXPECT_GT(withdrawn, 0) << "the send that ran to its end";
  EXPECT_EQ(errors.sanitizer_report(), "") << "in a runner's or the drain's standard error";
}

// Direct sends and drains killed at chosen points of their submission, seen
// by a relay in front of aiosmtpd (delivering into Dovecot): during the
// upload, once the server took the whole message (its answer held back from
// the client), and just after the server's 250 reached the client. Every send
// has a recipient and a saved draft of its own. After a restart's drain: no
// message is delivered twice or lost, each delivered one has exactly one Sent
// copy and no live draft, and none whose end never reached the server was
// given up as one that may have been delivered.
TEST(OutboxKillTest, AKilledSendIsSettledByWhetherTheEndOfItsDataWasWritten) {
  if (!testing::test_keyring_available()) GTEST_SKIP() << "needs run-with-keyring.sh";
  // Where each send is killed: after this share of the data reached the
  // server, once the server answered its end (the answer held back from the
  // client), or this long after the 250 reached the client.
  struct KillPoint {
    const char* name;
    double share = 0;                // of the data forwarded (mid-upload)
    bool at_end = false;             // the end forwarded, the reply held back
    std::optional<int> after_reply;  // milliseconds after the reply
  };
  const std::vector<KillPoint> points = {{"upload 25%", 0.25, false, std::nullopt},
                                         {"upload 60%", 0.60, false, std::nullopt},
                                         {"upload 90%", 0.90, false, std::nullopt},
                                         {"end taken", 0, true, std::nullopt},
                                         {"reply +0 ms", 0, false, 0},
                                         {"reply +2 ms", 0, false, 2},
                                         {"reply +10 ms", 0, false, 10}};
  const int per_kind = static_cast<int>(points.size());
  const int sends = 2 * per_kind;  // direct sends, then drains
  std::vector<imap::testing::DovecotUser> users = {{"alice", "correct horse"}};
  for (int i = 0; i < sends; ++i) users.push_back({"k" + std::to_string(i), "pw"});
  imap::testing::DovecotOptions options;
  options.lmtp = true;
  imap::testing::DovecotFixture dovecot(users, options);
  ASSERT_TRUE(dovecot.running()) << dovecot.error();
  policy::testing::TestPki pki;
  smtp::testing::AiosmtpdPeer smtp("plain,lmtp=" + std::to_string(dovecot.lmtp_port()), pki.issue({}));
  testing::CuttingProxy proxy(smtp.port());
  ASSERT_NE(proxy.port(), 0);
  testing::TempDir dir;
  const auto ca = dir.path() / "ca.pem";
  std::ofstream(ca) << pki.ca().cert_pem;
  const auto data = dir.path() / "data";
  std::filesystem::create_directory(data);

  // Some 3 MB of text, so that the upload takes a while.
  std::string body;
  for (int line = 0; body.size() < 3u * 1024 * 1024; ++line) {
    body += "Line " + std::to_string(line) + " of a message killed while it is sent.\n";
  }
  const auto subject = [](int i) { return "killed " + std::to_string(i) + "."; };
  const auto recipient = [](int i) { return "k" + std::to_string(i) + "@example.org"; };

  // The account and a draft of every message, by an engine closed again
  // before any child starts.
  std::string account_id;
  std::vector<json::Json> drafts;
  {
    auto state = state::build_app_state(data, Keychain::system());
    ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
    Engine engine{testing::inline_ports()};
    engine.manage(*state);
    const auto added = testing::call(engine, "account_add", plain_account_args(dovecot.plain_port(), proxy.port()));
    ASSERT_EQ(added.kind, testing::Answer::Ok) << added.text;
    account_id = added.value()["id"].get<std::string>();
    for (int i = 0; i < sends; ++i) {
      const auto saved = testing::call(engine, "message_save_draft",
                                       {{"compose",
                                         {{"account_id", account_id},
                                          {"to", recipient(i)},
                                          {"subject", subject(i)},
                                          {"body_text", "draft"},
                                          {"encryption", "clear"}}}});
      ASSERT_EQ(saved.kind, testing::Answer::Ok) << saved.text;
      drafts.push_back(saved.value());
    }
  }

  const testing::ChildErrors errors;
  // Waits for the connection of the send just started to reach `point`, then
  // kills it and waits until its connection closed (what it had written
  // reaches the server first). False when the point was not reached.
  const auto kill_at = [&](pid_t pid, std::size_t before, const KillPoint& point) {
    const auto give_up = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(60));
    bool reached = false;
    std::optional<std::chrono::steady_clock::time_point> replied;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto seen = proxy.data_seen();
      if (seen.size() > before) {
        const auto& now_seen = seen[before];
        if (point.after_reply) {
          if (now_seen.answered && !replied) replied = std::chrono::steady_clock::now();
          if (replied && std::chrono::steady_clock::now() >= *replied + std::chrono::milliseconds(*point.after_reply)) {
            reached = true;
          }
        } else if (point.at_end) {
          reached = now_seen.replied;
        } else {
          reached = now_seen.forwarded >= static_cast<std::size_t>(point.share * static_cast<double>(body.size()));
        }
      }
      if (reached) break;
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    const auto closed_by = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(30));
    while (!proxy.idle() && std::chrono::steady_clock::now() < closed_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return reached;
  };

  // Each send's connection among those the relay saw: whether the end of its
  // data reached the server is read once the drain below has run, since a
  // killed process's socket still passes on what it had written.
  std::vector<std::size_t> connection_of(static_cast<std::size_t>(sends), 0);
  int points_missed = 0;
  for (int i = 0; i < sends; ++i) {
    const KillPoint& point = points[static_cast<std::size_t>(i % per_kind)];
    SCOPED_TRACE(std::string(i < per_kind ? "direct, " : "drain, ") + point.name);
    if (point.at_end) proxy.hold_reply();
    const std::size_t before = proxy.data_seen().size();
    bool reached = false;
    if (i < per_kind) {
      const json::Json commands =
          json::Json::array({{{"cmd", "message_send"},
                              {"args",
                               {{"compose",
                                 {{"account_id", account_id},
                                  {"to", recipient(i)},
                                  {"subject", subject(i)},
                                  {"body_text", body},
                                  {"encryption", "clear"},
                                  {"previous_draft", drafts[static_cast<std::size_t>(i)]}}}}}}});
      const testing::Runner runner =
          testing::spawn_runner_from_file(data, commands, dir.path() / "send.json", errors.fd());
      ASSERT_GT(runner.pid, 0);
      reached = kill_at(runner.pid, before, point);
      (void)testing::wait_for(runner);
    } else {
      {
        // The message waits in the outbox with its draft, as a queued send leaves it.
        auto state = state::build_app_state(data, Keychain::system());
        ASSERT_TRUE(state.has_value()) << format_mail_error(state.error());
        const json::Json& draft = drafts[static_cast<std::size_t>(i)];
        store::OutboxEntry entry;
        entry.id = new_uuid_v4();
        entry.account_id = *parse_uuid(account_id);
        entry.message_id = new_uuid_v4();
        entry.recipients = {store::RecipientOutcome{recipient(i), store::RecipientState::Pending, {}, {}}};
        entry.draft_mailbox = draft["mailbox"].get<std::string>();
        entry.draft_uid_validity = draft["uid_validity"].get<std::uint32_t>();
        entry.draft_uid = draft["uid"].get<std::uint32_t>();
        entry.created_at = entry.updated_at = SystemClock().unix_seconds();
        std::string raw = "From: alice@example.org\r\nTo: " + recipient(i) + "\r\nSubject: " + subject(i) +
                          "\r\nMessage-ID: <killed-" + std::to_string(i) + "@example.org>\r\n\r\n";
        for (const char c : body) raw += c == '\n' ? std::string("\r\n") : std::string(1, c);
        ASSERT_TRUE(store::enqueue_outbox_message((*state)->outbox, entry, raw).has_value());
      }
      const pid_t pid = policy::testing::spawn_tied_process(
          {LARKSPINE_OUTBOX_DRAIN_CHILD, data.string(), ca.string(), ca.string(), account_id, "0"},
          {.err = errors.fd()});
      ASSERT_GT(pid, 0);
      reached = kill_at(pid, before, point);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    if (!reached) ++points_missed;
    connection_of[static_cast<std::size_t>(i)] = before;
  }

  // The restart: a drain whose clock is past the 900 s after which a send
  // left in Sending is settled, run until nothing is left to try.
  const pid_t drain = policy::testing::spawn_tied_process(
      {LARKSPINE_OUTBOX_DRAIN_CHILD, data.string(), ca.string(), ca.string(), account_id, "1000", "--until-settled"},
      {.err = errors.fd()});
  ASSERT_GT(drain, 0);
  int status = 0;
  ASSERT_TRUE(ended_within(drain, std::chrono::seconds(240), status)) << "the drain did not settle the outbox";
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const auto seen = proxy.data_seen();
  std::vector<bool> end_reached(static_cast<std::size_t>(sends), false);
  for (int i = 0; i < sends; ++i) {
    const std::size_t at = connection_of[static_cast<std::size_t>(i)];
    end_reached[static_cast<std::size_t>(i)] = seen.size() > at && seen[at].ended;
  }

  const std::string sent = dovecot.doveadm({"fetch", "-u", "alice", "hdr.subject", "mailbox", "Sent"}).value_or("");
  const std::string live_drafts =
      dovecot.doveadm({"fetch", "-u", "alice", "hdr.subject", "mailbox", "Drafts"}).value_or("");
  auto state = state::build_app_state(data, Keychain::system());
  ASSERT_TRUE(state.has_value());
  auto rows = store::list_outbox_entries((*state)->outbox, *parse_uuid(account_id));
  ASSERT_TRUE(rows.has_value());
  int twice = 0;
  int lost = 0;
  int without_one_copy = 0;
  int live_draft = 0;
  int told_unended = 0;
  int given_up = 0;
  for (int i = 0; i < sends; ++i) {
    SCOPED_TRACE(std::string(i < per_kind ? "direct, " : "drain, ") +
                 points[static_cast<std::size_t>(i % per_kind)].name);
    const auto delivered = testing::occurrences(
        dovecot.doveadm({"fetch", "-u", "k" + std::to_string(i), "uid", "mailbox", "INBOX"}).value_or(""), "uid:");
    const auto row = std::find_if(rows->begin(), rows->end(), [&](const store::OutboxEntry& entry) {
      return !entry.recipients.empty() && entry.recipients.front().recipient == recipient(i);
    });
    const bool failed = row != rows->end() && row->status == store::OutboxStatus::Failed;
    if (failed) ++given_up;
    if (delivered > 1) ++twice;
    if (delivered == 0) ++lost;  // every row was settled: nothing will send it
    EXPECT_EQ(delivered, 1) << "row "
                            << (row == rows->end() ? std::string("gone")
                                                   : std::string(store::outbox_status_name(row->status)))
                            << ", end reached " << end_reached[static_cast<std::size_t>(i)] << ", step "
                            << (row != rows->end() && row->submission ? static_cast<int>(*row->submission) : -1)
                            << ", error "
                            << (row != rows->end() && row->last_error ? format_mail_error(*row->last_error) : "");
    if (delivered == 1 && testing::occurrences(sent, subject(i)) != 1) ++without_one_copy;
    if (delivered >= 1 && testing::occurrences(live_drafts, subject(i)) != 0) ++live_draft;
    if (failed && !end_reached[static_cast<std::size_t>(i)]) ++told_unended;
    EXPECT_TRUE(row == rows->end() || row->status == store::OutboxStatus::Accepted ||
                row->status == store::OutboxStatus::Failed)
        << "left unsettled";
  }
  std::printf(
      "[ kills ] %d sends killed at chosen points (%d missed): delivered twice %d, never delivered %d, delivered "
      "without exactly one Sent copy %d, live draft of a delivered message %d, given up %d (of them with the end "
      "never written %d)\n",
      sends, points_missed, twice, lost, without_one_copy, live_draft, given_up, told_unended);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(without_one_copy, 0);
  EXPECT_EQ(live_draft, 0);
  EXPECT_EQ(told_unended, 0);
  EXPECT_EQ(points_missed, 0);
  EXPECT_EQ(errors.sanitizer_report(), "") << "in a child's standard error";
}

}  // namespace
}  // namespace larkspine::mail::desktop
