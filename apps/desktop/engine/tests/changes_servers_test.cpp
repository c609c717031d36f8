// Flag, move and delete work that a transcript cannot drive, against real
// Dovecots (one with MOVE and UIDPLUS, one without either): the replay of a
// queued flag change, the two clean-up paths of one draft, and the queue
// filled while the server is down, read from the SQLCipher file. The commands' answers and the server's state for
// the online cases are in changes.transcript. A relay in front of the first
// Dovecot spoils its answers and lets another client act between commands.

#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "engine_support.hpp"
#include "background_sync/background_sync.hpp"
#include "imap_ops/server_changes.hpp"
#include "imap_proxy.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using Flagset = std::set<std::string>;

enum Server : std::size_t { kFull = 0, kBare = 1 };

// One account per server; every server's user is "alice" (the SMTP peer's).
struct User {
  Server server;
  const char* label;
  const char* name = "alice";
};
constexpr User kAlice{kFull, "alice"};  // MOVE, UIDPLUS, Trash
constexpr User kCarl{kBare, "carl"};    // neither
constexpr User kDana{kFull, "dana"};    // alice's mail, through the relay

class ChangesServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using Dovecot = testing::SharedServers::Dovecot;
    std::vector<Dovecot> servers;
    servers.push_back(Dovecot{{{"alice", "correct horse"}}, {}});
    servers.push_back(
        Dovecot{{{"alice", "correct horse"}},
                {.imap_capability = "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE", .lmtp = false, .rawlog = false}});
    shared_ = new testing::SharedServers(std::move(servers));
    if (!shared_->skip.empty() || !shared_->error.empty()) return;
    for (const User& user : {kAlice, kCarl}) {
      ids_[user.label] = shared_->add_account(user.server, user.label);
    }
    proxy_ = new testing::ImapProxy(shared_->servers[kDana.server]->plain_port());
    ids_[kDana.label] = shared_->add_account(kDana.server, kDana.label, "alice", "correct horse", proxy_->port());
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
    delete shared_;
    shared_ = nullptr;
  }
  void TearDown() override {
    if (proxy_ != nullptr) proxy_->clear();
  }
  void SetUp() override {
    if (!shared_->skip.empty()) GTEST_SKIP() << shared_->skip;
    ASSERT_TRUE(shared_->error.empty()) << shared_->error;
  }

  static imap::testing::DovecotFixture& server(const User& user) { return *shared_->servers[user.server]; }
  static std::string id(const User& user) { return ids_[user.label]; }
  static Answer call(std::string_view command, json::Json args) {
    return testing::call(shared_->engine, command, std::move(args));
  }

  // A new message with \Draft and two keywords; its UID.
  static std::uint32_t seed(const User& user, const std::string& mailbox = "INBOX", std::size_t body_bytes = 6) {
    const std::string subject = "msg-" + std::to_string(++seeded_);
    const std::string message = "From: ann@example.org\r\nTo: " + std::string(user.name) +
                                "@example.org\r\nSubject: " + subject + "\r\nMessage-ID: <" + subject +
                                "@example.org>\r\n\r\n" + std::string(body_bytes, 'b') + "\r\n";
    EXPECT_TRUE(server(user).deliver(user.name, mailbox, message, "D"));
    const auto found = server(user).doveadm({"fetch", "-u", user.name, "uid", "mailbox", mailbox, "subject", subject});
    EXPECT_TRUE(found && found->rfind("uid: ", 0) == 0) << found.value_or("doveadm failed");
    const std::uint32_t uid = found ? static_cast<std::uint32_t>(std::stoul(found->substr(5))) : 0;
    EXPECT_TRUE(server(user).doveadm(
        {"flags", "add", "-u", user.name, "$Forwarded $Label1", "mailbox", mailbox, "uid", std::to_string(uid)}));
    return uid;
  }

  // `count` new messages, without keywords; their UIDs in the order delivered.
  // One doveadm run finds them all.
  static std::vector<std::uint32_t> seed_many(const User& user, const std::string& mailbox, int count) {
    std::vector<std::string> subjects;
    for (int i = 0; i < count; ++i) {
      subjects.push_back("msg-" + std::to_string(++seeded_));
      const std::string message = "From: ann@example.org\r\nTo: " + std::string(user.name) +
                                  "@example.org\r\nSubject: " + subjects.back() + "\r\nMessage-ID: <" +
                                  subjects.back() + "@example.org>\r\n\r\nbbbbbb\r\n";
      EXPECT_TRUE(server(user).deliver(user.name, mailbox, message));
    }
    const auto text = server(user).doveadm({"fetch", "-u", user.name, "uid hdr.subject", "mailbox", mailbox, "all"});
    EXPECT_TRUE(text.has_value());
    std::map<std::string, std::uint32_t> by_subject;
    std::istringstream lines(text.value_or(""));
    std::uint32_t uid = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("uid: ", 0) == 0) uid = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
      if (line.rfind("hdr.subject: ", 0) == 0) by_subject[line.substr(13)] = uid;
    }
    std::vector<std::uint32_t> uids;
    for (const std::string& subject : subjects) {
      EXPECT_TRUE(by_subject.contains(subject)) << subject;
      uids.push_back(by_subject[subject]);
    }
    return uids;
  }

  // Every message of the mailbox: UID to its flags, as doveadm reads them.
  static std::map<std::uint32_t, Flagset> messages(const User& user, const std::string& mailbox) {
    std::map<std::uint32_t, Flagset> out;
    const auto text = server(user).doveadm({"fetch", "-u", user.name, "uid flags", "mailbox", mailbox, "all"});
    EXPECT_TRUE(text.has_value());
    std::istringstream lines(text.value_or(""));
    std::uint32_t uid = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("uid: ", 0) == 0) uid = static_cast<std::uint32_t>(std::stoul(line.substr(5)));
      if (line.rfind("flags:", 0) != 0) continue;
      std::istringstream words(line.substr(6));
      Flagset flags;
      for (std::string word; words >> word;) {
        if (word != "\\Recent") flags.insert(word);  // the session's, not the message's
      }
      out[uid] = flags;
    }
    return out;
  }
  static std::optional<Flagset> flags_of(const User& user, const std::string& mailbox, std::uint32_t uid) {
    auto all = messages(user, mailbox);
    if (!all.contains(uid)) return std::nullopt;
    return all[uid];
  }
  static std::uint32_t uid_validity(const User& user, const std::string& mailbox = "INBOX") {
    const auto text = server(user).doveadm({"mailbox", "status", "-u", user.name, "uidvalidity", mailbox});
    const std::size_t at = text ? text->find("uidvalidity=") : std::string::npos;
    EXPECT_NE(at, std::string::npos) << text.value_or("doveadm failed");
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(text->substr(at + 12)));
  }

  static json::Json target(const User& user, std::uint32_t uid, json::Json expected, std::string mailbox = "INBOX") {
    json::Json args = {{"accountId", id(user)}, {"mailbox", std::move(mailbox)}, {"uid", uid}};
    if (!expected.is_null()) args["expectedUidValidity"] = std::move(expected);
    return args;
  }
  static json::Json with(json::Json args, const json::Json& extra) {
    args.update(extra);
    return args;
  }
  static json::Json selection(const User& user, json::Json expected, std::string mailbox = "INBOX") {
    json::Json args = {{"accountId", id(user)}, {"mailbox", std::move(mailbox)}};
    if (!expected.is_null()) args["expectedUidValidity"] = std::move(expected);
    return args;
  }

  static std::string diagnostic_of(const Answer& answer) {
    if (answer.kind != Answer::ErrorValue) return "not an error value: " + answer.text;
    const json::Json value = answer.value();
    return value["code"].get<std::string>() + " " +
           (value["diagnostic"].is_string() ? value["diagnostic"].get<std::string>() : "-");
  }

  static std::vector<store::QueuedChange> queued(const User& user) {
    auto rows = store::pending_changes(shared_->state->change_queue, *parse_account_id(id(user)),
                                       store::kReplayAttemptBound, 100);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::QueuedChange>{});
  }

  // Another client's expunge of one message.
  static void expunge(const User& user, std::uint32_t uid, const std::string& mailbox = "INBOX") {
    EXPECT_TRUE(server(user).doveadm({"expunge", "-u", user.name, "mailbox", mailbox, "uid", std::to_string(uid)}));
  }

  // One command on an IMAP session of the test's own, with the account's login.
  static bool on_server(const User& user, std::string command) {
    auto account = load_account(*shared_->state, id(user));
    if (!account) return false;
    auto secret = read_account_secret(*shared_->state->keychain, account->id);
    if (!secret) return false;
    asio::io_context io;
    auto done = asio::co_spawn(
        io, run_on_server(imap_params_for_account(*account, std::move(*secret)), std::move(command)), asio::use_future);
    io.run();
    return done.get();
  }
  // `work` on an IMAP session of the test's own, with the account's login.
  template <class T>
  static Result<T> on_session(const User& user, std::function<asio::awaitable<Result<T>>(imap::ImapSession&)> work) {
    auto account = load_account(*shared_->state, id(user));
    if (!account) return std::unexpected(account.error());
    auto secret = read_account_secret(*shared_->state->keychain, account->id);
    if (!secret) return std::unexpected(secret.error());
    const policy::ServerLogin login = imap_params_for_account(*account, std::move(*secret));
    asio::io_context io;
    auto done = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Result<T>> {
          auto session = co_await imap::open_imap_session(login, shared_->engine.server_trust().imap);
          if (!session) co_return std::unexpected(std::move(session.error()));
          auto outcome = co_await work(*session);
          (void)co_await imap::logout(*session);
          co_return outcome;
        },
        asio::use_future);
    io.run();
    return done.get();
  }

  static asio::awaitable<bool> run_on_server(policy::ServerLogin login, std::string command) {
    auto session = co_await imap::open_imap_session(login, policy::TlsTrust::compiled_roots());
    if (!session) co_return false;
    auto done = co_await imap::run_imap_command(*session, command, "test_command", MailErrorKind::MailboxStateInvalid,
                                                session->operation_timeout);
    (void)co_await imap::logout(*session);
    co_return done.has_value();
  }

  static inline testing::SharedServers* shared_ = nullptr;
  static inline testing::ImapProxy* proxy_ = nullptr;
  static inline std::map<std::string, std::string> ids_;
  static inline int seeded_ = 0;
};

const Flagset kKept = {"\\Draft", "$Forwarded", "$Label1"};
Flagset kept_and(std::initializer_list<const char*> more) {
  Flagset out = kKept;
  for (const char* flag : more) out.insert(flag);
  return out;
}

// The replay of a queued SetFlag changes only the flag it names.
TEST_F(ChangesServersTest, TheReplayOfAQueuedSetFlagChangesOnlyThatFlag) {
  const std::uint32_t uid = seed(kCarl);
  const std::string login_id = id(kCarl);
  auto account = load_account(*shared_->state, login_id);
  ASSERT_TRUE(account.has_value());
  auto secret = read_account_secret(*shared_->state->keychain, account->id);
  ASSERT_TRUE(secret.has_value());
  const policy::ServerLogin login = imap_params_for_account(*account, std::move(*secret));
  const auto replay = [&](std::string flag, bool value) {
    asio::io_context io;
    auto done = asio::co_spawn(io,
                               imap_ops::set_message_flag(login, policy::TlsTrust::compiled_roots(),
                                                          uid_validity(kCarl), "INBOX", uid, std::move(flag), value),
                               asio::use_future);
    io.run();
    return done.get();
  };
  EXPECT_TRUE(replay("\\Flagged", true).has_value());
  EXPECT_EQ(flags_of(kCarl, "INBOX", uid), kept_and({"\\Flagged"}));
  EXPECT_TRUE(replay("\\Flagged", false).has_value());
  EXPECT_EQ(flags_of(kCarl, "INBOX", uid), kKept);
  EXPECT_FALSE(replay("\\Deleted", true).has_value()) << "only the three flags the queue names";
  EXPECT_EQ(flags_of(kCarl, "INBOX", uid), kKept);
}

// A draft whose removal a cut-off save left unconfirmed is settled by the
// replay: it goes once the copy replacing it is in Drafts, and stays (the
// only copy) when that copy never arrived; either way the change is done.
TEST_F(ChangesServersTest, TheReplayRemovesAReplacedDraftOnlyOnceItsReplacementIsThere) {
  const std::uint32_t replaced = seed(kAlice, "Drafts");
  const std::uint32_t replacement = seed(kAlice, "Drafts");
  const std::string replacement_id = "<msg-" + std::to_string(seeded_) + "@example.org>";
  const std::uint32_t kept = seed(kAlice, "Drafts");
  const std::uint32_t uv = uid_validity(kAlice, "Drafts");
  const Uuid account_id = *parse_account_id(id(kAlice));
  for (const auto& [uid, new_id] : {std::pair{replaced, replacement_id}, std::pair{kept, std::string("<never@x>")}}) {
    ASSERT_TRUE(store::enqueue_change(shared_->state->change_queue, account_id,
                                      store::change::RemoveReplacedDraft{"Drafts", uv, uid, new_id}, 100));
  }
  auto account = load_account(*shared_->state, id(kAlice));
  ASSERT_TRUE(account.has_value());
  auto secret = read_account_secret(*shared_->state->keychain, account->id);
  ASSERT_TRUE(secret.has_value());
  asio::io_context io;
  auto done = asio::co_spawn(io, background_sync::replay_changes(shared_->engine, *account, *secret), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 2u);
  const auto drafts = messages(kAlice, "Drafts");
  EXPECT_FALSE(drafts.contains(replaced));
  EXPECT_TRUE(drafts.contains(replacement));
  EXPECT_TRUE(drafts.contains(kept));
  for (const auto& change : queued(kAlice)) {
    EXPECT_FALSE(std::holds_alternative<store::change::RemoveReplacedDraft>(change.change));
  }
}

// One draft taken by both clean-up paths, in either order: the queued
// removal of a draft a save replaced (the replay) and the removal the compose
// window asks for after a send. Whichever comes second finds the draft gone
// and counts it removed, a retry too; the queued change is settled once and
// nothing reaches the Trash. Without UIDPLUS the draft stays flagged \Deleted.
TEST_F(ChangesServersTest, ADraftTakenByBothCleanUpPathsCountsAsRemovedOnce) {
  for (const User& user : {kAlice, kCarl}) {
    for (const bool replay_first : {true, false}) {
      SCOPED_TRACE(std::string(user.label) + (replay_first ? ", the replay first" : ", the window's removal first"));
      const std::uint32_t replaced = seed(user, "Drafts");
      const std::uint32_t replacement = seed(user, "Drafts");
      const std::string replacement_id = "<msg-" + std::to_string(seeded_) + "@example.org>";
      const std::uint32_t uv = uid_validity(user, "Drafts");
      const std::size_t trashed = messages(user, "Trash").size();
      const Uuid account_id = *parse_account_id(id(user));
      const store::change::RemoveReplacedDraft removal{"Drafts", uv, replaced, replacement_id};
      ASSERT_TRUE(store::enqueue_change(shared_->state->change_queue, account_id, removal, 100));
      const auto waiting = [&] {
        return std::ranges::count_if(queued(user), [&](const store::QueuedChange& change) {
          const auto* named = std::get_if<store::change::RemoveReplacedDraft>(&change.change);
          return named != nullptr && *named == removal;
        });
      };
      const auto replay = [&] {
        auto account = load_account(*shared_->state, id(user));
        auto secret = read_account_secret(*shared_->state->keychain, account->id);
        asio::io_context io;
        auto done =
            asio::co_spawn(io, background_sync::replay_changes(shared_->engine, *account, *secret), asio::use_future);
        io.run();
        (void)done.get();
      };

      if (replay_first) replay();
      for (int attempt = 0; attempt < 2; ++attempt) {
        const Answer removed = call("message_remove_draft", target(user, replaced, uv, "Drafts"));
        EXPECT_EQ(removed.text, "null") << "attempt " << attempt;
        EXPECT_EQ(waiting(), 0) << "attempt " << attempt;
      }
      if (!replay_first) replay();
      EXPECT_EQ(waiting(), 0);

      const auto drafts = messages(user, "Drafts");
      if (user.server == kFull) {
        EXPECT_FALSE(drafts.contains(replaced));
      } else {
        ASSERT_TRUE(drafts.contains(replaced));
        EXPECT_TRUE(drafts.at(replaced).contains("\\Deleted"));
      }
      ASSERT_TRUE(drafts.contains(replacement));
      EXPECT_FALSE(drafts.at(replacement).contains("\\Deleted"));
      EXPECT_EQ(messages(user, "Trash").size(), trashed);
    }
  }
}

TEST_F(ChangesServersTest, OfflineSingleChangesAreQueuedSealedAndBulkChangesFail) {
  for (const User& user : {kAlice, kCarl}) {
    SCOPED_TRACE(user.label);
    const std::uint32_t uid = seed(user);
    const std::uint32_t uv = uid_validity(user);
    const Uuid account = *parse_account_id(id(user));
    // The folders and the message rows the queue refers to.
    ASSERT_EQ(call("mailboxes_list", {{"accountId", id(user)}}).kind, Answer::Ok);
    const Answer synced = call("mailbox_sync", {{"accountId", id(user)}, {"mailbox", "INBOX"}});
    ASSERT_EQ(synced.kind, Answer::Ok) << synced.text;
    const auto inbox = store::find_mailbox_by_remote_name(shared_->state->mailboxes, account, "INBOX");
    const auto archive = store::find_mailbox_by_remote_name(shared_->state->mailboxes, account, "Archive");
    ASSERT_TRUE(inbox && *inbox && archive && *archive);
    const auto row = store::find_by_remote_uid(shared_->state->messages, (*inbox)->id, uid);
    ASSERT_TRUE(row && *row);
    const Uuid message_id = (**row).id;

    server(user).stop_server();
    struct Restart {
      const User& user;
      ~Restart() { (void)server(user).start_server(); }
    } restart{user};
    const std::size_t before = queued(user).size();
    const json::Json flags = {{"seen", true}, {"flagged", true}, {"answered", false}};

    const Answer set = call("message_set_flags", with(target(user, uid, uv), flags));
    ASSERT_EQ(set.kind, Answer::Ok) << set.text;
    EXPECT_EQ(set.text, "null");
    const Answer moved = call("message_move", with(target(user, uid, uv), {{"toMailbox", "Archive"}}));
    EXPECT_EQ(moved.text, "null");
    const Answer deleted = call("message_delete", target(user, uid, uv));
    EXPECT_EQ(deleted.text, "true") << "a queued delete answers true";

    const auto rows = queued(user);
    ASSERT_EQ(rows.size(), before + 5);
    // Each carries the UIDVALIDITY its command was given, for the replay's guard.
    const std::vector<store::LocalChange> expected = {
        store::change::SetFlag{message_id, "\\Seen", true, uv},
        store::change::SetFlag{message_id, "\\Flagged", true, uv},
        store::change::SetFlag{message_id, "\\Answered", false, uv},
        store::change::Move{message_id, (*archive)->id, uv},
        store::change::Delete{message_id, uv},
    };
    // Rows of one second come back in id order, not in the order written.
    std::vector<store::LocalChange> written;
    for (std::size_t i = before; i < rows.size(); ++i) written.push_back(rows[i].change);
    EXPECT_TRUE(std::ranges::is_permutation(written, expected));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const store::QueuedChange& change = rows[before + i];
      EXPECT_EQ(change.account_id, account);
      EXPECT_EQ(change.attempts, 0u);
      EXPECT_FALSE(change.last_error.has_value());
    }
    std::map<std::string, std::int64_t> flag_times;
    for (const auto& row : rows) {
      if (const auto* flag = std::get_if<store::change::SetFlag>(&row.change)) flag_times[flag->flag] = row.created_at;
    }
    EXPECT_EQ(flag_times.size(), 3u);
    EXPECT_EQ(flag_times["\\Seen"], flag_times["\\Answered"]) << "one command, one time";
    {
      // Sealed: the row holds no plaintext of the change.
      auto conn = shared_->state->db->lock();
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(conn.get(), "SELECT change_sealed, last_error_sealed FROM change_queue", -1, &stmt,
                                   nullptr),
                SQLITE_OK);
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const std::string sealed(reinterpret_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                                 static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
        EXPECT_EQ(sealed.find("SetFlag"), std::string::npos);
        EXPECT_EQ(sealed.find(message_id.to_string()), std::string::npos);
        EXPECT_EQ(sqlite3_column_type(stmt, 1), SQLITE_NULL);
      }
      sqlite3_finalize(stmt);
    }

    // Not queued: an unknown destination, a message never stored, any bulk change.
    struct Refused {
      std::string command;
      json::Json args;
    };
    const Refused refused[] = {
        {"message_move", with(target(user, uid, uv), {{"toMailbox", "Unknown"}})},
        {"message_set_flags", with(target(user, 99999, uv), flags)},
        {"message_delete", target(user, 99999, uv)},
        {"messages_set_flags_bulk",
         with(selection(user, uv), {{"updates", json::Json::array({with(flags, {{"uid", uid}})})}})},
        {"messages_move_bulk", with(selection(user, uv), {{"uids", {uid}}, {"toMailbox", "Archive"}})},
        {"messages_delete_bulk", with(selection(user, uv), {{"uids", {uid}}})},
    };
    for (const Refused& r : refused) {
      const Answer answer = call(r.command, r.args);
      EXPECT_EQ(diagnostic_of(answer).substr(0, 16), "ImapUnavailable ") << r.command << ": " << answer.text;
      EXPECT_EQ(answer.value()["retryable"], "Transient") << r.command;
      // Nothing will retry it: the answer says so instead of the outage's "will be retried".
      EXPECT_EQ(answer.value()["recommended_action"],
                "The change was not made. Try again when the server can be reached.")
          << r.command;
    }
    EXPECT_EQ(queued(user).size(), before + 5);

    // A queue that cannot be written: the server's failure is answered.
    {
      auto conn = shared_->state->db->lock();
      ASSERT_EQ(sqlite3_exec(conn.get(),
                             "CREATE TEMP TRIGGER refuse_changes BEFORE INSERT ON change_queue BEGIN SELECT "
                             "RAISE(FAIL, 'refused'); END",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
    EXPECT_EQ(diagnostic_of(call("message_delete", target(user, uid, uv))).substr(0, 16), "ImapUnavailable ");
    {
      auto conn = shared_->state->db->lock();
      ASSERT_EQ(sqlite3_exec(conn.get(), "DROP TRIGGER refuse_changes", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    EXPECT_EQ(queued(user).size(), before + 5);
  }
}

// Another client expunged the messages first: the server answers the MOVE,
// COPY or STORE OK and changes nothing. A single change fails and is not
// queued although its rows are cached; in bulk such a message is not counted.
TEST_F(ChangesServersTest, AChangeOfAMessageAnotherClientExpungedIsNotAnsweredAsDone) {
  for (const User& user : {kAlice, kCarl}) {
    SCOPED_TRACE(user.label);
    std::vector<std::uint32_t> uids;
    for (int i = 0; i < 6; ++i) uids.push_back(seed(user));
    ASSERT_EQ(call("mailboxes_list", {{"accountId", id(user)}}).kind, Answer::Ok);
    const Answer synced = call("mailbox_sync", {{"accountId", id(user)}, {"mailbox", "INBOX"}});
    ASSERT_EQ(synced.kind, Answer::Ok) << synced.text;
    for (const std::size_t gone : {0u, 2u, 4u}) expunge(user, uids[gone]);
    const std::uint32_t uv = uid_validity(user);
    const std::size_t queued_before = queued(user).size();
    const std::size_t archived = messages(user, "Archive").size();
    const std::size_t trashed = messages(user, "Trash").size();

    const Answer moved = call("message_move", with(target(user, uids[0], uv), {{"toMailbox", "Archive"}}));
    EXPECT_EQ(diagnostic_of(moved), "MailboxStateInvalid imap.move.not_confirmed");
    EXPECT_EQ(moved.value()["message"],
              "The server did not move this message. It may have been moved or deleted already, or this account "
              "may not change it.");
    EXPECT_EQ(moved.value()["retryable"], "Never");
    const Answer deleted = call("message_delete", target(user, uids[0], uv));
    EXPECT_EQ(diagnostic_of(deleted), "MailboxStateInvalid imap.delete.not_confirmed");
    EXPECT_EQ(deleted.value()["message"],
              "The server did not delete this message. It may have been moved or deleted already, or this account "
              "may not change it.");
    EXPECT_EQ(queued(user).size(), queued_before) << "a change the server did not apply is never queued";

    const Answer moved_bulk =
        call("messages_move_bulk",
             with(selection(user, uv), {{"uids", {uids[0], uids[1], uids[2], uids[3]}}, {"toMailbox", "Archive"}}));
    EXPECT_EQ(moved_bulk.text, "2") << "the two messages still there";
    EXPECT_EQ(messages(user, "Archive").size(), archived + 2);
    const Answer deleted_bulk = call("messages_delete_bulk", with(selection(user, uv), {{"uids", {uids[4], uids[5]}}}));
    EXPECT_EQ(deleted_bulk.text, R"({"changed":1,"recoverable":true,"failed":[)" + std::to_string(uids[4]) + "]}");
    EXPECT_EQ(messages(user, "Trash").size(), trashed + 1);
  }
}

// The message moved is already gone and another client expunges another
// message while the mailbox is selected: the server reports that EXPUNGE in
// the move's answer (Dovecot: "* 1 EXPUNGE" and "OK No messages found"),
// which is not the move's own. Nothing is moved, and nothing said moved.
TEST_F(ChangesServersTest, AnotherClientsExpungeDuringAMoveIsNotTheMove) {
  for (const User& user : {kAlice, kCarl}) {
    SCOPED_TRACE(user.label);
    const std::uint32_t other = seed(user);
    const std::uint32_t gone = seed(user);
    const std::uint32_t kept = seed(user);
    expunge(user, gone);
    const std::size_t archived = messages(user, "Archive").size();
    auto moved = on_session<std::optional<std::uint32_t>>(
        user, [&](imap::ImapSession& session) -> asio::awaitable<Result<std::optional<std::uint32_t>>> {
          auto selected = co_await imap::select_mailbox(session, "INBOX");
          if (!selected) co_return std::unexpected(std::move(selected.error()));
          expunge(user, other);
          co_return co_await imap::move_or_copy_by_uid(session, gone, "Archive");
        });
    ASSERT_FALSE(moved.has_value()) << "answered moved";
    EXPECT_TRUE(imap::is_move_not_confirmed(moved.error())) << format_mail_error(moved.error());
    EXPECT_EQ(messages(user, "Archive").size(), archived);
    EXPECT_EQ(flags_of(user, "INBOX", kept), kKept) << "the message after it untouched";
  }
}

// On a server without MOVE and UIDPLUS a moved message stays in its folder,
// flagged \Deleted, and the server's list still holds it, while the app's
// store marked the row of the opened message removed. A change of it made while the server is
// down is queued as a change of any listed message is, and is applied once
// the server is back.
TEST_F(ChangesServersTest, AChangeOfAMovedMessageTheServerStillListsIsQueuedOffline) {
  const std::uint32_t uid = seed(kCarl);
  const std::uint32_t uv = uid_validity(kCarl);
  const json::Json folder = {{"accountId", id(kCarl)}, {"mailbox", "INBOX"}};
  ASSERT_EQ(call("mailboxes_list", {{"accountId", id(kCarl)}}).kind, Answer::Ok);
  ASSERT_EQ(call("messages_list", folder).kind, Answer::Ok);
  const Answer opened = call("message_get", target(kCarl, uid, nullptr));
  ASSERT_EQ(opened.kind, Answer::Ok) << opened.text;
  const Answer moved = call("message_move", with(target(kCarl, uid, uv), {{"toMailbox", "Archive"}}));
  ASSERT_EQ(moved.text, "null") << moved.text;
  const Answer listed = call("messages_list", folder);
  ASSERT_EQ(listed.kind, Answer::Ok) << listed.text;
  bool still_listed = false;
  for (const auto& summary : listed.value()) {
    if (summary["uid"] == uid) still_listed = summary["deleted"].get<bool>();
  }
  EXPECT_TRUE(still_listed) << "listed, flagged deleted";

  server(kCarl).stop_server();
  const std::size_t before = queued(kCarl).size();
  const Answer set =
      call("message_set_flags", with(target(kCarl, uid, uv), {{"seen", true}, {"flagged", true}, {"answered", false}}));
  EXPECT_EQ(set.text, "null");
  EXPECT_EQ(queued(kCarl).size(), before + 3);
  ASSERT_TRUE(server(kCarl).start_server());

  auto account = load_account(*shared_->state, id(kCarl));
  ASSERT_TRUE(account.has_value());
  auto secret = read_account_secret(*shared_->state->keychain, account->id);
  ASSERT_TRUE(secret.has_value());
  asio::io_context io;
  auto replayed =
      asio::co_spawn(io, background_sync::replay_changes(shared_->engine, *account, *secret), asio::use_future);
  io.run();
  (void)replayed.get();
  EXPECT_EQ(flags_of(kCarl, "INBOX", uid), kept_and({"\\Deleted", "\\Flagged", "\\Seen"}));
}

// A folder the app listed and another client then deleted (here the test's
// own IMAP client): Dovecot refuses its SELECT without a response code and
// its listing no longer holds it, so every command on it says the folder is
// gone, with the kind it had. A move into it is refused with TRYCREATE and
// says the same.
TEST_F(ChangesServersTest, AFolderDeletedOnTheServerIsSaidToBeGone) {
  ASSERT_TRUE(server(kCarl).create_mailbox(kCarl.name, "Projects"));
  const std::uint32_t uid = seed(kCarl, "Projects");
  const std::uint32_t uv = uid_validity(kCarl, "Projects");
  const std::uint32_t inbox_uid = seed(kCarl);
  const json::Json in_inbox = target(kCarl, inbox_uid, uid_validity(kCarl));
  ASSERT_EQ(call("mailboxes_list", {{"accountId", id(kCarl)}}).kind, Answer::Ok);
  ASSERT_TRUE(on_server(kCarl, "DELETE \"Projects\""));
  const json::Json folder = {{"accountId", id(kCarl)}, {"mailbox", "Projects"}};
  const json::Json message = target(kCarl, uid, uv, "Projects");
  struct Case {
    const char* command;
    json::Json args;
  };
  const Case cases[] = {
      {"messages_list", folder},
      {"mailbox_sync", folder},
      {"message_get", message},
      {"message_set_flags", with(message, {{"seen", true}, {"flagged", false}, {"answered", false}})},
      {"message_move", with(message, {{"toMailbox", "Archive"}})},
      {"message_delete", message},
      {"messages_delete_bulk", with(selection(kCarl, uv, "Projects"), {{"uids", {uid}}})},
      {"message_move", with(in_inbox, {{"toMailbox", "Projects"}})},
      {"messages_move_bulk",
       with(selection(kCarl, uid_validity(kCarl)), {{"uids", {inbox_uid}}, {"toMailbox", "Projects"}})},
  };
  for (const Case& c : cases) {
    const Answer answer = call(c.command, c.args);
    ASSERT_EQ(answer.kind, Answer::ErrorValue) << c.command << ": " << answer.text;
    EXPECT_EQ(answer.value()["code"], "MailboxStateInvalid") << c.command;
    EXPECT_EQ(answer.value()["message"], "This folder no longer exists on the server.") << c.command;
  }
}

// COPYUID is only a SHOULD for a MOVE. The relay drops or spoils Dovecot's
// code; each move and delete to the Trash, single and bulk, is confirmed by
// the message's Message-ID, found in the destination with the UID gone from
// the source, and answered done. The Message-ID is the stored row's after a
// sync; for messages only listed, one FETCH of each command asks for it.
TEST_F(ChangesServersTest, AMoveAnsweredWithoutAReadableCopyuidIsFoundInTheDestination) {
  struct Spoil {
    const char* name;
    std::function<std::string(const std::string& validity, const std::string& source, const std::string& moved)> code;
  };
  const Spoil spoils[] = {
      {"left out", [](auto&, auto&, auto&) { return std::string(); }},
      {"cut short", [](auto& v, auto& s, auto&) { return "[COPYUID " + v + " " + s + "] "; }},
      {"without its sets", [](auto& v, auto&, auto&) { return "[COPYUID " + v + "] "; }},
      {"naming 0", [](auto& v, auto& s, auto&) { return "[COPYUID " + v + " " + s + " 0] "; }},
      {"letters", [](auto& v, auto& s, auto&) { return "[COPYUID " + v + " " + s + " abc] "; }},
      {"digits then letters", [](auto& v, auto& s, auto& m) { return "[COPYUID " + v + " " + s + " " + m + "x] "; }},
  };
  const json::Json account = {{"accountId", id(kDana)}};
  ASSERT_EQ(call("mailboxes_list", account).kind, Answer::Ok);
  const std::size_t archived = messages(kDana, "Archive").size();
  const std::size_t trashed = messages(kDana, "Trash").size();
  const std::uint32_t uv = uid_validity(kDana);
  std::vector<std::uint32_t> all;
  bool synced = false;
  for (const Spoil& spoil : spoils) {
    synced = !synced;
    SCOPED_TRACE(std::string(spoil.name) + (synced ? ", synced" : ", listed"));
    const std::vector<std::uint32_t> uids = seed_many(kDana, "INBOX", 6);
    all.insert(all.end(), uids.begin(), uids.end());
    const Answer read = call(synced ? "mailbox_sync" : "messages_list", with(account, {{"mailbox", "INBOX"}}));
    ASSERT_EQ(read.kind, Answer::Ok) << read.text;
    std::atomic<int> spoiled = 0;
    std::atomic<int> asked_for_message_ids = 0;
    proxy_->on_client_line([&](const std::string& line) {
      if (line.find("HEADER.FIELDS (MESSAGE-ID)") != std::string::npos) ++asked_for_message_ids;
    });
    proxy_->on_server_line([&](std::string line) {
      const std::size_t at = line.find("[COPYUID ");
      const std::size_t end = line.find(']', at);
      if (at == std::string::npos || end == std::string::npos) return line;
      std::istringstream words(line.substr(at + 9, end - at - 9));
      std::string validity, source, moved;
      words >> validity >> source >> moved;
      ++spoiled;
      std::size_t after = end + 1;
      if (after < line.size() && line[after] == ' ') ++after;
      return line.substr(0, at) + spoil.code(validity, source, moved) + line.substr(after);
    });

    const Answer moved = call("message_move", with(target(kDana, uids[0], uv), {{"toMailbox", "Archive"}}));
    EXPECT_EQ(moved.text, "null");
    const Answer deleted = call("message_delete", target(kDana, uids[1], uv));
    EXPECT_EQ(deleted.text, "true");
    const Answer moved_bulk = call(
        "messages_move_bulk", with(selection(kDana, uv), {{"uids", {uids[2], uids[3]}}, {"toMailbox", "Archive"}}));
    EXPECT_EQ(moved_bulk.text, "2");
    const Answer deleted_bulk =
        call("messages_delete_bulk", with(selection(kDana, uv), {{"uids", {uids[4], uids[5]}}}));
    EXPECT_EQ(deleted_bulk.text, R"({"changed":2,"recoverable":true,"failed":[]})");
    proxy_->clear();

    EXPECT_EQ(spoiled, 6) << "one COPYUID per message, each spoiled";
    EXPECT_EQ(asked_for_message_ids, synced ? 0 : 4);
  }
  const auto inbox = messages(kDana, "INBOX");
  for (const std::uint32_t uid : all) EXPECT_FALSE(inbox.contains(uid)) << uid;
  EXPECT_EQ(messages(kDana, "Archive").size(), archived + 3 * std::size(spoils));
  EXPECT_EQ(messages(kDana, "Trash").size(), trashed + 3 * std::size(spoils));
}

// Another client renames the destination, or deletes the source, after the
// bulk move's third message (the relay lets it act before the fourth MOVE):
// the answer says how many were moved, with the error for the rest, and the
// stored rows of the moved messages are gone.
TEST_F(ChangesServersTest, ABulkMoveCutByAnotherClientAnswersWhatItMoved) {
  struct Case {
    const char* name;
    std::string source;
    std::string destination;
    std::vector<std::string> other_client;  // the doveadm command run before the fourth MOVE
    std::string moved_to;                   // where the three moved ones are found
    std::string message;
  };
  const Case cases[] = {
      {"the destination renamed",
       "INBOX",
       "Cut-Dest",
       {"mailbox", "rename", "-u", "alice", "Cut-Dest", "Cut-Renamed"},
       "Cut-Renamed",
       "Moved 3 of 8 messages. This folder no longer exists on the server."},
      {"the source deleted",
       "Cut-Source",
       "Archive",
       {"mailbox", "delete", "-u", "alice", "Cut-Source"},
       "Archive",
       "Moved 3 of 8 messages. This folder no longer exists on the server."},
  };
  const Uuid account_id = *parse_account_id(id(kDana));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& folder : {c.source, c.destination}) {
      if (folder != "INBOX" && folder != "Archive") {
        ASSERT_TRUE(server(kDana).create_mailbox("alice", folder));
      }
    }
    const std::vector<std::uint32_t> uids = seed_many(kDana, c.source, 8);
    const std::uint32_t uv = uid_validity(kDana, c.source);
    ASSERT_EQ(call("mailboxes_list", {{"accountId", id(kDana)}}).kind, Answer::Ok);
    ASSERT_EQ(call("mailbox_sync", {{"accountId", id(kDana)}, {"mailbox", c.source}}).kind, Answer::Ok);
    const std::size_t there_before = c.moved_to == c.destination ? messages(kDana, c.moved_to).size() : 0;
    std::atomic<int> moves = 0;
    proxy_->on_client_line([&](const std::string& line) {
      if (line.find(" UID MOVE ") != std::string::npos && ++moves == 4) {
        EXPECT_TRUE(server(kDana).doveadm(c.other_client).has_value());
      }
    });
    json::Json uid_list = json::Json::array();
    for (const std::uint32_t uid : uids) uid_list.push_back(uid);
    const Answer answer = call(
        "messages_move_bulk", with(selection(kDana, uv, c.source), {{"uids", uid_list}, {"toMailbox", c.destination}}));
    proxy_->clear();
    ASSERT_EQ(answer.kind, Answer::ErrorValue) << answer.text;
    EXPECT_EQ(answer.value()["message"], c.message) << answer.text;
    const auto moved_to = messages(kDana, c.moved_to);
    EXPECT_EQ(moved_to.size(), there_before + 3);
    const auto inbox = store::find_mailbox_by_remote_name(shared_->state->mailboxes, account_id, c.source);
    ASSERT_TRUE(inbox && *inbox);
    for (std::size_t i = 0; i < uids.size(); ++i) {
      const auto row = store::find_by_remote_uid(shared_->state->messages, (*inbox)->id, uids[i]);
      ASSERT_TRUE(row.has_value());
      EXPECT_EQ(row->has_value(), i >= 3) << "the stored row of message " << i;
    }
    if (c.source == "INBOX") {
      const auto left = messages(kDana, "INBOX");
      for (std::size_t i = 0; i < uids.size(); ++i) EXPECT_EQ(left.contains(uids[i]), i >= 3) << i;
    }
  }
}

// The same for a bulk flag change: another client deletes the folder before
// the fourth message's STORE; the answer counts the three changed, and their
// stored rows carry the new flag.
TEST_F(ChangesServersTest, ABulkFlagChangeCutByAnotherClientAnswersWhatItChanged) {
  const Uuid account_id = *parse_account_id(id(kDana));
  ASSERT_TRUE(server(kDana).create_mailbox("alice", "Cut-Flags"));
  const std::vector<std::uint32_t> uids = seed_many(kDana, "Cut-Flags", 8);
  const std::uint32_t uv = uid_validity(kDana, "Cut-Flags");
  ASSERT_EQ(call("mailboxes_list", {{"accountId", id(kDana)}}).kind, Answer::Ok);
  ASSERT_EQ(call("mailbox_sync", {{"accountId", id(kDana)}, {"mailbox", "Cut-Flags"}}).kind, Answer::Ok);
  std::atomic<int> stores = 0;
  proxy_->on_client_line([&](const std::string& line) {
    if (line.find(" UID STORE ") != std::string::npos && ++stores == 4) {
      EXPECT_TRUE(server(kDana).doveadm({"mailbox", "delete", "-u", "alice", "Cut-Flags"}).has_value());
    }
  });
  json::Json updates = json::Json::array();
  for (const std::uint32_t uid : uids) {
    updates.push_back({{"uid", uid}, {"seen", false}, {"flagged", true}, {"answered", false}});
  }
  const Answer answer =
      call("messages_set_flags_bulk", with(selection(kDana, uv, "Cut-Flags"), {{"updates", updates}}));
  proxy_->clear();
  ASSERT_EQ(answer.kind, Answer::ErrorValue) << answer.text;
  EXPECT_TRUE(answer.value()["message"].get<std::string>().starts_with("Changed 3 of 8 messages. ")) << answer.text;
  const auto mailbox = store::find_mailbox_by_remote_name(shared_->state->mailboxes, account_id, "Cut-Flags");
  ASSERT_TRUE(mailbox && *mailbox);
  for (std::size_t i = 0; i < uids.size(); ++i) {
    const auto row = store::find_by_remote_uid(shared_->state->messages, (*mailbox)->id, uids[i]);
    ASSERT_TRUE(row && *row) << i;
    EXPECT_EQ((*row)->flags.flagged, i < 3) << "the stored flag of message " << i;
  }
}

// A server may send untagged data before the continuation of an APPEND
// (the relay puts "* 3 EXISTS" and "* OK" in front of Dovecot's "+"): the
// draft is saved and the Sent copy of a send is filed.
TEST_F(ChangesServersTest, UntaggedDataBeforeAnAppendsContinuationSavesTheDraftAndTheSentCopy) {
  std::atomic<int> injected = 0;
  proxy_->on_server_line([&](std::string line) {
    if (line.front() != '+') return line;
    ++injected;
    return "* 3 EXISTS\r\n* OK Still here\r\n" + line;
  });
  const auto compose = [](const std::string& subject) {
    return json::Json{{"account_id", id(kDana)},
                      {"to", "bob@example.org"},
                      {"subject", subject},
                      {"body_text", "Hi there"},
                      {"encryption", "clear"}};
  };
  const Answer saved = call("message_save_draft", {{"compose", compose("draft-with-untagged")}});
  EXPECT_EQ(saved.kind, Answer::Ok) << saved.text;
  const Answer sent = call("message_send", {{"compose", compose("sent-with-untagged")}});
  ASSERT_EQ(sent.kind, Answer::Ok) << sent.text;
  proxy_->clear();
  EXPECT_EQ(injected, 2);
  const auto subjects = [&](const std::string& mailbox) {
    return server(kDana).doveadm({"fetch", "-u", "alice", "hdr.subject", "mailbox", mailbox}).value_or("");
  };
  EXPECT_NE(subjects("Drafts").find("draft-with-untagged"), std::string::npos);
  EXPECT_NE(subjects("Sent").find("sent-with-untagged"), std::string::npos) << sent.text;
}

}  // namespace
}  // namespace larkspine::mail::desktop
