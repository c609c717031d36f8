// Changes made while the server cannot be reached, as a new user makes them:
// folders listed, messages listed and opened, then the server stopped. The
// queue and the message cache are read from the SQLCipher file, the server's
// state with doveadm or an IMAP client of the test, the keychain's reads from
// the session bus.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>
#include <larkspine/mail/store/outbox.hpp>
#include <larkspine/testing/waits.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "background_sync/background_sync.hpp"
#include "engine_support.hpp"
#include "servers_support.hpp"

extern char** environ;

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using background_sync::PassKind;
using testing::Answer;

// The wall clock as the test moves it on.
class StepClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t unix_seconds() const override { return now_.load(); }
  [[nodiscard]] asio::awaitable<void> sleep(std::chrono::milliseconds delay) override { co_await system_.sleep(delay); }
  void advance(std::int64_t seconds) { now_ += seconds; }

 private:
  SystemClock system_;
  std::atomic<std::int64_t> now_{SystemClock().unix_seconds()};
};

// The Secret Service searches on the test's session bus, logged by a
// dbus-monitor of the test: each password read is one SearchItems call
// naming the account.
class SecretServiceSearches {
 public:
  explicit SecretServiceSearches(fs::path log) : log_(std::move(log)) {
    const std::string command =
        "exec stdbuf -oL dbus-monitor --session "
        "\"type='method_call',interface='org.freedesktop.Secret.Service',member='SearchItems'\" >" +
        log_.string() + " 2>&1";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
  }
  ~SecretServiceSearches() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  SecretServiceSearches(const SecretServiceSearches&) = delete;
  SecretServiceSearches& operator=(const SecretServiceSearches&) = delete;

  // The searches naming `account` logged before a marker search made now:
  // once the marker is in the log, so is every call made before it. The
  // marker is searched for again until it is seen (the first may come
  // before the monitor started).
  [[nodiscard]] std::optional<std::size_t> settled(const Keychain& keychain, const std::string& account) {
    const std::string marker = "marker-" + std::to_string(++markers_);
    const auto until = std::chrono::steady_clock::now() + larkspine::testing::scaled_wait(std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < until) {
      (void)read_account_secret(keychain, marker);
      for (int i = 0; i < 10; ++i) {
        const auto counted = count_before(account, marker);
        if (counted) return counted;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    return std::nullopt;
  }

 private:
  // Each call is a "method call" line followed by its indented arguments.
  [[nodiscard]] std::optional<std::size_t> count_before(const std::string& account, const std::string& marker) const {
    std::ifstream in(log_);
    std::size_t count = 0;
    std::string call;
    const auto settle = [&]() -> std::optional<bool> {
      if (call.find("\"" + marker + "\"") != std::string::npos) return true;
      if (call.find("\"" + account + "\"") != std::string::npos) ++count;
      return std::nullopt;
    };
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(" ")) {
        call += line;
        continue;
      }
      if (settle()) return count;
      call = line;
    }
    if (settle()) return count;
    return std::nullopt;
  }

  fs::path log_;
  pid_t pid_ = -1;
  int markers_ = 0;
};

class OfflineChangesTest : public testing::ServersTest {
 protected:
  void SetUp() override {
    start_servers({{"alice", "correct horse"}});
    if (IsSkipped() || HasFatalFailure()) return;
    clocked_.manage(state_);
    clocked_.set_server_trust_for_testing(engine_.server_trust());
    const Answer added = call("account_add", testing::local_account_args("alice", dovecot_->tls_port(), smtp_->port(),
                                                                         "correct horse", "Alice"));
    ASSERT_EQ(added.kind, Answer::Ok) << added.text;
    account_ = added.value()["id"].get<std::string>();
  }

  // The commands go through an engine on the test's clock.
  Answer call(std::string_view command, json::Json args) { return testing::call(clocked_, command, std::move(args)); }

  // Delivers a message and answers its UID; with `received`, the message's
  // Date and its INTERNALDATE (the maildir file's time) are that instant.
  std::uint32_t deliver(const std::string& subject, const std::string& flags = "",
                        std::optional<std::int64_t> received = std::nullopt, const std::string& mailbox = "INBOX") {
    std::string message = "From: ann@example.org\r\nTo: alice@example.org\r\nSubject: " + subject +
                          "\r\nMessage-ID: <" + subject + "@example.org>\r\n";
    if (received) message += "Date: " + rfc5322_date(*received) + "\r\n";
    message += "\r\nbody of " + subject + "\r\n";
    EXPECT_TRUE(dovecot_->deliver("alice", mailbox, message, flags));
    if (received) set_internal_date(mailbox, subject, *received);
    const auto found = dovecot_->doveadm({"fetch", "-u", "alice", "uid", "mailbox", mailbox, "subject", subject});
    EXPECT_TRUE(found && found->rfind("uid: ", 0) == 0) << found.value_or("doveadm failed");
    return found ? static_cast<std::uint32_t>(std::stoul(found->substr(5))) : 0;
  }

  static std::string rfc5322_date(std::int64_t unix_seconds) {
    const std::time_t time = static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    return text;
  }

  // The server reads a maildir message's INTERNALDATE from its file's time.
  void set_internal_date(const std::string& mailbox, const std::string& subject, std::int64_t unix_seconds) {
    const fs::path box = dovecot_->directory() / "mail" / "alice" / (mailbox == "INBOX" ? "" : "." + mailbox) / "cur";
    for (const auto& entry : fs::directory_iterator(box)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      if (text.str().find("Subject: " + subject + "\r\n") == std::string::npos) continue;
      fs::last_write_time(entry.path(), fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(
                                            static_cast<std::time_t>(unix_seconds))));
      return;
    }
    ADD_FAILURE() << "no file for " << subject;
  }

  // Subject to \Seen and \Flagged ("S", "F") of every message of the mailbox,
  // read with an IMAP client of the test.
  std::map<std::string, std::string> read_back(const std::string& mailbox) {
    asio::io_context io;
    auto read = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Result<std::vector<imap::FetchedMetadata>>> {
          const policy::ServerLogin login{"localhost", "alice", SecretText("correct horse"), dovecot_->tls_port()};
          auto session = co_await imap::open_imap_session(login, dovecot_->trust());
          if (!session) co_return std::unexpected(std::move(session.error()));
          auto status = co_await imap::select_mailbox(*session, mailbox);
          Result<std::vector<imap::FetchedMetadata>> items;
          if (!status) {
            items = std::unexpected(std::move(status.error()));
          } else if (status->exists > 0) {
            items = co_await imap::fetch_metadata(*session, 1, std::nullopt, std::nullopt);
          }
          (void)co_await imap::logout(*session);
          co_return items;
        },
        asio::use_future);
    io.run();
    auto items = read.get();
    EXPECT_TRUE(items.has_value()) << (items ? "" : format_mail_error(items.error()));
    std::map<std::string, std::string> out;
    for (const auto& item : items.value_or(std::vector<imap::FetchedMetadata>{})) {
      const auto at = item.header.find("Subject: ");
      const std::string subject =
          at == std::string::npos ? "" : item.header.substr(at + 9, item.header.find("\r\n", at) - at - 9);
      out[subject] = std::string(item.flags.seen ? "S" : "") + (item.flags.flagged ? "F" : "");
    }
    return out;
  }

  // One background pass on the test's clock, to its end.
  void pass(PassKind kind) {
    std::promise<void> done;
    asio::co_spawn(clocked_.runtime().executor(), sync_.run_pass(kind), [&](std::exception_ptr error) {
      if (error) {
        done.set_exception(error);
      } else {
        done.set_value();
      }
    });
    done.get_future().get();
  }

  // What the frontend does first: the folders, the message list, one message opened.
  json::Json list_and_open(std::uint32_t uid) {
    EXPECT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
    const Answer listed = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
    EXPECT_EQ(listed.kind, Answer::Ok) << listed.text;
    const Answer opened = call("message_get", {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", uid}});
    EXPECT_EQ(opened.kind, Answer::Ok) << opened.text;
    return opened.kind == Answer::Ok ? opened.value() : json::Json();
  }

  std::vector<store::QueuedChange> queued() {
    auto rows = store::pending_changes(state_->change_queue, *parse_account_id(account_), 1000, 1000);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::QueuedChange>{});
  }

  store::MailboxRecord mailbox_row(std::string_view name) {
    auto found = store::find_mailbox_by_remote_name(state_->mailboxes, *parse_account_id(account_), name);
    EXPECT_TRUE(found && *found) << "no stored mailbox " << name;
    return found && *found ? **found : store::MailboxRecord{};
  }

  json::Json target(std::uint32_t uid, json::Json expected, const std::string& mailbox = "INBOX") {
    json::Json args = {{"accountId", account_}, {"mailbox", mailbox}, {"uid", uid}};
    if (!expected.is_null()) args["expectedUidValidity"] = std::move(expected);
    return args;
  }
  static json::Json with(json::Json args, const json::Json& extra) {
    args.update(extra);
    return args;
  }
  static std::string code_of(const Answer& answer) {
    if (answer.kind != Answer::ErrorValue) return "not an error value: " + answer.text;
    const json::Json value = answer.value();
    return value["code"].get<std::string>() + " " +
           (value["diagnostic"].is_string() ? value["diagnostic"].get<std::string>() : "-");
  }

  std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
  Engine clocked_{EnginePorts{.main_thread = std::make_shared<InlineMainThread>(), .clock = clock_}};
  background_sync::BackgroundSync sync_{clocked_};
  std::string account_;
};

// A message opened while the folder list is still on its way (the message
// list loads INBOX at once), then the folders listed: offline, every change
// of that message is queued and answered as done.
TEST_F(OfflineChangesTest, ChangesOfAMessageOpenedBeforeTheFolderListAreQueued) {
  const std::uint32_t starred = deliver("starred", "F");
  const std::uint32_t other = deliver("other");
  for (const std::uint32_t uid : {starred, other}) {
    const Answer opened = call("message_get", {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", uid}});
    ASSERT_EQ(opened.kind, Answer::Ok) << opened.text;
  }
  const Answer opened = call("message_get", {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", starred}});
  const json::Json uv = opened.value()["uid_validity"];
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  dovecot_->stop_server();

  json::Json unstar = target(starred, uv);
  unstar.update({{"seen", true}, {"flagged", false}, {"answered", false}});
  const Answer flags = call("message_set_flags", unstar);
  EXPECT_EQ(flags.kind, Answer::Ok) << flags.text;
  json::Json archive = target(other, uv);
  archive["toMailbox"] = "Archive";
  const Answer moved = call("message_move", archive);
  EXPECT_EQ(moved.kind, Answer::Ok) << moved.text;
  const Answer deleted = call("message_delete", target(starred, uv));
  ASSERT_EQ(deleted.kind, Answer::Ok) << deleted.text;
  EXPECT_EQ(deleted.text, "true");
  const auto rows = queued();
  ASSERT_EQ(rows.size(), 5u);
  std::multiset<std::string> kinds;
  for (const auto& row : rows) kinds.insert(std::string(store::local_change_variant_name(row.change)));
  EXPECT_EQ(kinds, (std::multiset<std::string>{"SetFlag", "SetFlag", "SetFlag", "Move", "Delete"}));
  // The offline folder list still has the folders, with their roles.
  ASSERT_TRUE(dovecot_->start_server());
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  dovecot_->stop_server();
  const Answer folders = call("mailboxes_list", {{"accountId", account_}});
  ASSERT_EQ(folders.kind, Answer::Ok) << folders.text;
  EXPECT_EQ(folders.value().size(), 6u);
  EXPECT_EQ(folders.value()[0], (json::Json{{"name", "INBOX"}, {"special_use", "Inbox"}, {"delimiter", "/"}}));
}

// What the user did online is what the list shows offline: moved and deleted
// messages are gone from the cached list and flags are as last set, for the
// single and the bulk commands alike.
TEST_F(OfflineChangesTest, AnOfflineListingShowsTheUsersLastChanges) {
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  std::vector<std::uint32_t> uids;
  for (int i = 1; i <= 9; ++i) uids.push_back(deliver("m" + std::to_string(i), i == 1 ? "F" : ""));
  json::Json uv;
  for (const std::uint32_t uid : uids) uv = list_and_open(uid)["uid_validity"];
  const auto ok = [](const Answer& answer) { EXPECT_EQ(answer.kind, Answer::Ok) << answer.text; };
  const auto with = [](json::Json args, const json::Json& extra) {
    args.update(extra);
    return args;
  };
  const json::Json selection = {{"accountId", account_}, {"mailbox", "INBOX"}, {"expectedUidValidity", uv}};
  ok(call("message_set_flags", with(target(uids[0], uv), {{"seen", false}, {"flagged", false}, {"answered", true}})));
  ok(call("message_move", with(target(uids[1], uv), {{"toMailbox", "Archive"}})));
  ok(call("message_delete", target(uids[2], uv)));
  ok(call("messages_set_flags_bulk",
          with(selection,
               {{"updates",
                 json::Json::array({{{"uid", uids[3]}, {"seen", false}, {"flagged", true}, {"answered", false}},
                                    {{"uid", uids[4]}, {"seen", false}, {"flagged", false}, {"answered", false}}})}})));
  ok(call("messages_move_bulk", with(selection, {{"uids", {uids[5], uids[6]}}, {"toMailbox", "Junk"}})));
  ok(call("messages_delete_bulk", with(selection, {{"uids", {uids[7]}}})));
  // A move onto the folder itself changes nothing, here too.
  ok(call("message_move", with(target(uids[8], uv), {{"toMailbox", "inbox"}})));

  const auto online = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
  dovecot_->stop_server();
  const Answer offline = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
  ASSERT_EQ(offline.kind, Answer::Ok) << offline.text;
  const auto flags_by_uid = [](const json::Json& list) {
    std::map<std::uint32_t, std::string> out;
    for (const auto& summary : list) {
      out[summary["uid"].get<std::uint32_t>()] =
          std::string(summary["seen"] ? "S" : "") + (summary["flagged"] ? "F" : "") + (summary["answered"] ? "A" : "");
    }
    return out;
  };
  const std::map<std::uint32_t, std::string> expected = {{uids[0], "A"}, {uids[3], "F"}, {uids[4], ""}, {uids[8], "S"}};
  EXPECT_EQ(flags_by_uid(offline.value()), expected);
  EXPECT_EQ(flags_by_uid(online.value()), expected) << "the server agrees";
}

// With the default settings (no synchronisation): a list read live, its
// messages opened, the server stopped, the list answered from the store and
// changed from there. Each change is queued with the real UIDVALIDITY and
// is on the server after the next maintenance pass.
TEST_F(OfflineChangesTest, ChangesMadeFromTheStoredListAreAppliedWhenTheServerIsBack) {
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  // Received (and dated) out of UID order, a day apart.
  const std::int64_t day = 86400;
  const std::int64_t first_day = (clock_->unix_seconds() / day - 10) * day;
  const std::map<std::string, std::uint32_t> uids = {
      {"star-me", deliver("star-me", "", first_day + 3 * day)},
      {"archive-me", deliver("archive-me", "", first_day + 1 * day)},
      {"delete-me", deliver("delete-me", "", first_day + 4 * day)},
      {"unread-me", deliver("unread-me", "", first_day + 2 * day)},
  };
  const Answer live = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
  ASSERT_EQ(live.kind, Answer::Ok) << live.text;
  // Opened a minute apart, in UID order.
  for (std::uint32_t uid = 1; uid <= 4; ++uid) {
    clock_->advance(60);
    const Answer opened = call("message_get", {{"accountId", account_}, {"mailbox", "INBOX"}, {"uid", uid}});
    ASSERT_EQ(opened.kind, Answer::Ok) << opened.text;
  }
  const std::uint32_t uv = live.value()[0]["uid_validity"].get<std::uint32_t>();
  EXPECT_EQ(mailbox_row("INBOX").uid_validity, uv) << "recorded without a synchronisation";

  dovecot_->stop_server();
  const Answer stored = call("messages_list", {{"accountId", account_}, {"mailbox", "INBOX"}});
  ASSERT_EQ(stored.kind, Answer::Ok) << stored.text;
  const auto uid_order = [](const json::Json& list) {
    std::vector<std::uint32_t> out;
    for (const auto& summary : list) out.push_back(summary["uid"].get<std::uint32_t>());
    return out;
  };
  EXPECT_EQ(uid_order(stored.value()), uid_order(live.value())) << "the order of the live list, not of opening";
  EXPECT_EQ(uid_order(live.value()), (std::vector<std::uint32_t>{uids.at("delete-me"), uids.at("star-me"),
                                                                 uids.at("unread-me"), uids.at("archive-me")}));
  std::map<std::uint32_t, std::uint32_t> validity_of;
  for (const auto& summary : stored.value()) {
    validity_of[summary["uid"].get<std::uint32_t>()] = summary["uid_validity"].get<std::uint32_t>();
    EXPECT_EQ(summary["uid_validity"], uv) << summary.dump();
  }

  // The frontend sends each row's uid_validity back.
  const auto row_target = [&](const std::string& subject) {
    const std::uint32_t uid = uids.at(subject);
    return target(uid, validity_of[uid]);
  };
  const Answer star =
      call("message_set_flags", with(row_target("star-me"), {{"seen", true}, {"flagged", true}, {"answered", false}}));
  EXPECT_EQ(star.kind, Answer::Ok) << star.text;
  const Answer unread = call("message_set_flags",
                             with(row_target("unread-me"), {{"seen", false}, {"flagged", false}, {"answered", false}}));
  EXPECT_EQ(unread.kind, Answer::Ok) << unread.text;
  const Answer moved = call("message_move", with(row_target("archive-me"), {{"toMailbox", "Archive"}}));
  EXPECT_EQ(moved.kind, Answer::Ok) << moved.text;
  const Answer deleted = call("message_delete", row_target("delete-me"));
  ASSERT_EQ(deleted.kind, Answer::Ok) << deleted.text;
  EXPECT_EQ(deleted.text, "true");
  const auto rows = queued();
  ASSERT_EQ(rows.size(), 8u);
  for (const auto& row : rows) {
    std::optional<std::uint32_t> expected;
    std::visit(
        [&](const auto& change) {
          if constexpr (requires { change.expected_uid_validity; }) expected = change.expected_uid_validity;
        },
        row.change);
    EXPECT_EQ(expected, uv) << store::local_change_variant_name(row.change);
  }

  ASSERT_TRUE(dovecot_->start_server());
  pass(PassKind::Maintenance);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(read_back("INBOX"), (std::map<std::string, std::string>{{"star-me", "SF"}, {"unread-me", ""}}));
  EXPECT_EQ(read_back("Archive"), (std::map<std::string, std::string>{{"archive-me", "S"}}));
  EXPECT_EQ(read_back("Trash"), (std::map<std::string, std::string>{{"delete-me", "S"}}));
}

// A change is queued only with a UIDVALIDITY to replay it against: the
// command's, else the one recorded for the mailbox; a command's value other
// than the recorded one is not queued either. Otherwise the server's failure
// is answered.
TEST_F(OfflineChangesTest, AChangeIsQueuedOnlyWithAKnownUidValidity) {
  const std::uint32_t uid = deliver("m1");
  const std::uint32_t uv = list_and_open(uid)["uid_validity"].get<std::uint32_t>();
  const auto set_recorded = [&](const std::string& value) {
    const std::string sql = "UPDATE mailboxes SET uid_validity = " + value;
    ASSERT_EQ(sqlite3_exec(state_->db->lock().get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  };
  dovecot_->stop_server();
  struct Case {
    const char* what;
    bool recorded;     // the mailbox row holds the server's UIDVALIDITY
    json::Json given;  // the command's expectedUidValidity
    std::optional<std::uint32_t> queued_with;
  };
  const Case cases[] = {
      {"nothing known", false, nullptr, std::nullopt},
      {"a zero from the command, nothing recorded", false, 0, std::nullopt},
      {"the command's value", false, uv, uv},
      {"the recorded value", true, nullptr, uv},
      {"a zero from the command, a value recorded", true, 0, uv},
      {"the command's value is not the recorded one", true, uv + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_recorded(c.recorded ? std::to_string(uv) : "NULL");
    const std::size_t before = queued().size();
    const Answer answer = call("message_delete", target(uid, c.given));
    const auto rows = queued();
    if (!c.queued_with) {
      EXPECT_EQ(code_of(answer).substr(0, 16), "ImapUnavailable ") << answer.text;
      EXPECT_EQ(rows.size(), before);
      continue;
    }
    EXPECT_EQ(answer.text, "true");
    ASSERT_EQ(rows.size(), before + 1);
    const auto* queued_delete = std::get_if<store::change::Delete>(&rows.back().change);
    ASSERT_NE(queued_delete, nullptr);
    EXPECT_EQ(queued_delete->expected_uid_validity, c.queued_with);
  }
}

// Changes queued by an earlier version with a UIDVALIDITY of 0 (from a list
// read from the store) replay against the value recorded for the mailbox.
TEST_F(OfflineChangesTest, AChangeQueuedWithAZeroUidValidityReplaysWithTheRecordedOne) {
  const std::uint32_t uid = deliver("m1");
  (void)list_and_open(uid);
  const auto row = store::find_by_remote_uid(state_->messages, mailbox_row("INBOX").id, uid);
  ASSERT_TRUE(row && *row);
  ASSERT_TRUE(store::enqueue_change(state_->change_queue, *parse_account_id(account_),
                                    store::change::SetFlag{(**row).id, "\\Flagged", true, 0}, 100));
  pass(PassKind::Maintenance);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(read_back("INBOX"), (std::map<std::string, std::string>{{"m1", "SF"}}));
}

// A folder deleted and created again on the server: opening a row of the old
// list is refused before anything is fetched or marked read, and a listing
// of the new folder takes the old rows' UIDs away, as a synchronisation does.
TEST_F(OfflineChangesTest, AnOldListOfARecreatedFolderNeitherReadsNorChangesTheNewMessages) {
  ASSERT_TRUE(dovecot_->create_mailbox("alice", "Projects"));
  const std::uint32_t old_uid = deliver("old-1", "", std::nullopt, "Projects");
  ASSERT_EQ(call("mailboxes_list", {{"accountId", account_}}).kind, Answer::Ok);
  const json::Json list_args = {{"accountId", account_}, {"mailbox", "Projects"}};
  const Answer old_list = call("messages_list", list_args);
  ASSERT_EQ(old_list.kind, Answer::Ok) << old_list.text;
  const std::uint32_t old_uv = old_list.value()[0]["uid_validity"].get<std::uint32_t>();
  const Answer opened = call("message_get", target(old_uid, old_uv, "Projects"));
  ASSERT_EQ(opened.kind, Answer::Ok) << opened.text;

  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "delete", "-u", "alice", "Projects"}).has_value());
  ASSERT_TRUE(dovecot_->doveadm({"mailbox", "create", "-u", "alice", "Projects"}).has_value());
  const std::uint32_t new_uid = deliver("new-1", "", std::nullopt, "Projects");
  ASSERT_EQ(new_uid, old_uid);

  const Answer refused = call("message_get", target(old_uid, old_uv, "Projects"));
  EXPECT_EQ(code_of(refused),
            "UidValidityChanged uidvalidity changed since the message list was fetched; refresh before acting");
  EXPECT_EQ(code_of(call("message_get", target(old_uid, 0, "Projects"))),
            "MailboxStateInvalid expected uidvalidity cannot be zero; refresh before acting");
  EXPECT_EQ(read_back("Projects"), (std::map<std::string, std::string>{{"new-1", ""}})) << "not marked read";
  const Uuid folder = mailbox_row("Projects").id;
  const auto row = store::find_by_remote_uid(state_->messages, folder, old_uid);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row).subject, "old-1") << "nothing stored";

  // The new folder listed: the old row keeps no UID, so a change of the
  // new UID made offline finds no stored message and is not queued.
  const Answer new_list = call("messages_list", list_args);
  ASSERT_EQ(new_list.kind, Answer::Ok) << new_list.text;
  const std::uint32_t new_uv = new_list.value()[0]["uid_validity"].get<std::uint32_t>();
  ASSERT_NE(new_uv, old_uv);
  EXPECT_EQ(mailbox_row("Projects").uid_validity, new_uv);
  EXPECT_FALSE(store::find_by_remote_uid(state_->messages, folder, old_uid)->has_value());
  dovecot_->stop_server();
  EXPECT_EQ(code_of(call("message_delete", target(new_uid, new_uv, "Projects"))).substr(0, 16), "ImapUnavailable ");
  EXPECT_TRUE(queued().empty());
  ASSERT_TRUE(dovecot_->start_server());

  // Without a value it reads what the UID names now, as before.
  const Answer unchecked = call("message_get", target(new_uid, nullptr, "Projects"));
  ASSERT_EQ(unchecked.kind, Answer::Ok) << unchecked.text;
  EXPECT_EQ(unchecked.value()["subject"], "new-1");
  EXPECT_EQ(unchecked.value()["uid_validity"], new_uv);
}

// With background sync off, a maintenance pass reads an account's password
// from the keychain only while the store holds work for it: a queued change
// or an outbox row due.
TEST_F(OfflineChangesTest, WithSyncOffThePassReadsThePasswordOnlyForQueuedWork) {
  const std::uint32_t uid = deliver("m1");
  const std::uint32_t uv = list_and_open(uid)["uid_validity"].get<std::uint32_t>();
  SecretServiceSearches searches(dir_.path() / "secret-service.log");
  const Keychain& keychain = *state_->keychain;
  const auto before = searches.settled(keychain, account_);
  ASSERT_TRUE(before.has_value()) << "dbus-monitor logged nothing";
  auto reads_since = [&, last = *before]() mutable -> std::optional<std::size_t> {
    const auto now = searches.settled(keychain, account_);
    if (!now) return std::nullopt;
    const std::size_t reads = *now - last;
    last = *now;
    return reads;
  };

  for (int i = 0; i < 3; ++i) pass(PassKind::Maintenance);
  EXPECT_EQ(reads_since(), 0u) << "nothing queued";

  // An outbox row waiting for its next attempt is not due yet.
  store::OutboxEntry entry;
  entry.account_id = *parse_account_id(account_);
  entry.message_id = new_uuid_v4();
  store::RecipientOutcome recipient;
  recipient.recipient = "bob@example.org";
  entry.recipients = {recipient};
  entry.next_attempt_at = clock_->unix_seconds() + 3600;
  entry.created_at = entry.updated_at = clock_->unix_seconds();
  ASSERT_TRUE(store::enqueue_outbox_message(state_->outbox, entry,
                                            "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: later\r\n"
                                            "\r\nhello\r\n"));
  pass(PassKind::Maintenance);
  EXPECT_EQ(reads_since(), 0u) << "an outbox row not yet due";

  dovecot_->stop_server();
  ASSERT_EQ(
      call("message_set_flags", with(target(uid, uv), {{"seen", true}, {"flagged", true}, {"answered", false}})).kind,
      Answer::Ok);
  ASSERT_TRUE(dovecot_->start_server());
  EXPECT_EQ(reads_since(), 1u) << "the command's own read";
  pass(PassKind::Maintenance);
  EXPECT_EQ(reads_since(), 1u) << "one queued change";
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(read_back("INBOX"), (std::map<std::string, std::string>{{"m1", "SF"}}));

  pass(PassKind::Maintenance);
  EXPECT_EQ(reads_since(), 0u) << "the queue is empty again";
  clock_->advance(2 * 3600);
  pass(PassKind::Maintenance);
  EXPECT_EQ(reads_since(), 1u) << "the outbox row is due";
}

}  // namespace
}  // namespace larkspine::mail::desktop
