// Flag, move and delete commands through the registry against three real
// Dovecots: one with MOVE and UIDPLUS (and rawlog), one without MOVE, one
// without either. The server's state is read from outside with doveadm, the
// wire from the rawlog, the queue from the SQLCipher file.

#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/mailboxes.hpp>
#include <larkspine/mail/store/messages.hpp>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "engine_support.hpp"
#include "imap_ops/server_changes.hpp"
#include "servers_support.hpp"

namespace larkspine::mail::desktop {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using Flagset = std::set<std::string>;

enum Server : std::size_t { kFull = 0, kNoTrash = 1, kNoMove = 2, kBare = 3 };

// One account per server; every server's user is "alice" (the SMTP peer's).
struct User {
  Server server;
  const char* label;
  const char* name = "alice";
};
constexpr User kAlice{kFull, "alice"};   // MOVE, UIDPLUS, Trash, rawlog
constexpr User kNora{kNoTrash, "nora"};  // MOVE, UIDPLUS, no Trash
constexpr User kBob{kNoMove, "bob"};     // UIDPLUS without MOVE
constexpr User kCarl{kBare, "carl"};     // neither

class ChangesServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    using Dovecot = testing::SharedServers::Dovecot;
    std::vector<Dovecot> servers;
    servers.push_back(Dovecot{{{"alice", "correct horse"}}, {.imap_capability = "", .lmtp = false, .rawlog = true}});
    servers.push_back(Dovecot{{{"alice", "correct horse", false}}, {}});
    servers.push_back(
        Dovecot{{{"alice", "correct horse"}},
                {.imap_capability = "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE UIDPLUS", .lmtp = false, .rawlog = false}});
    servers.push_back(
        Dovecot{{{"alice", "correct horse"}},
                {.imap_capability = "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE", .lmtp = false, .rawlog = false}});
    shared_ = new testing::SharedServers(std::move(servers));
    if (!shared_->skip.empty() || !shared_->error.empty()) return;
    for (const User& user : {kAlice, kNora, kBob, kCarl}) {
      ids_[user.label] = shared_->add_account(user.server, user.label);
    }
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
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
    subjects_[{user.label, uid, mailbox}] = subject;
    return uid;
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
  // The subjects of a mailbox, to find a moved message under its new UID.
  static std::set<std::string> subjects_in(const User& user, const std::string& mailbox) {
    std::set<std::string> out;
    const auto text = server(user).doveadm({"fetch", "-u", user.name, "hdr.subject", "mailbox", mailbox, "all"});
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("hdr.subject: ", 0) == 0) out.insert(line.substr(13));
    }
    return out;
  }
  static std::string subject(const User& user, std::uint32_t uid, const std::string& mailbox = "INBOX") {
    return subjects_[{user.label, uid, mailbox}];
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

  // The rawlog files of alice's sessions (what the client sent).
  static std::set<fs::path> sessions() {
    std::set<fs::path> out;
    for (const auto& entry : fs::directory_iterator(server(kAlice).directory() / "rawlog" / "alice")) {
      if (entry.path().extension() == ".in") out.insert(entry.path());
    }
    return out;
  }
  // What the client sent in the one session opened since `before`.
  static std::string sent_since(const std::set<fs::path>& before) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
      for (const fs::path& path : sessions()) {
        if (before.contains(path)) continue;
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("LOGOUT") != std::string::npos) return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "no new session";
  }

  static std::vector<store::QueuedChange> queued(const User& user) {
    auto rows = store::pending_changes(shared_->state->change_queue, *parse_account_id(id(user)),
                                       store::kReplayAttemptBound, 100);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<store::QueuedChange>{});
  }

  static inline testing::SharedServers* shared_ = nullptr;
  static inline std::map<std::string, std::string> ids_;
  static inline int seeded_ = 0;
  static inline std::map<std::tuple<std::string, std::uint32_t, std::string>, std::string> subjects_;
};

const Flagset kKept = {"\\Draft", "$Forwarded", "$Label1"};
Flagset kept_and(std::initializer_list<const char*> more) {
  Flagset out = kKept;
  for (const char* flag : more) out.insert(flag);
  return out;
}

TEST_F(ChangesServersTest, TheGuardRefusesAfterTheSelectAndBeforeAnyChange) {
  const std::uint32_t uid = seed(kAlice);
  const std::uint32_t uv = uid_validity(kAlice);
  const auto commands = [&](json::Json expected) {
    return std::vector<std::pair<std::string, json::Json>>{
        {"message_set_flags",
         with(target(kAlice, uid, expected), {{"seen", true}, {"flagged", true}, {"answered", true}})},
        {"message_move", with(target(kAlice, uid, expected), {{"toMailbox", "Archive"}})},
        {"message_delete", target(kAlice, uid, expected)},
        {"messages_set_flags_bulk",
         with(selection(kAlice, expected),
              {{"updates",
                json::Json::array({{{"uid", uid}, {"seen", true}, {"flagged", true}, {"answered", true}}})}})},
        {"messages_move_bulk", with(selection(kAlice, expected), {{"uids", {uid}}, {"toMailbox", "Archive"}})},
        {"messages_delete_bulk", with(selection(kAlice, expected), {{"uids", {uid}}})},
    };
  };
  struct Case {
    json::Json expected;
    std::string refusal;
  };
  const Case cases[] = {
      {nullptr, "MailboxStateInvalid expected uidvalidity missing; refresh before acting"},
      {0, "MailboxStateInvalid expected uidvalidity cannot be zero; refresh before acting"},
      {uv + 1, "UidValidityChanged uidvalidity changed since the message list was fetched; refresh before acting"},
  };
  const std::size_t queued_before = queued(kAlice).size();
  for (const Case& c : cases) {
    for (const auto& [command, args] : commands(c.expected)) {
      const auto before = sessions();
      EXPECT_EQ(diagnostic_of(call(command, args)), c.refusal) << command << " " << c.expected;
      const std::string sent = sent_since(before);
      EXPECT_NE(sent.find(" SELECT \"INBOX\""), std::string::npos) << command << ": " << sent;
      for (const char* verb : {"STORE", "MOVE", "COPY", "EXPUNGE", " LIST "}) {
        EXPECT_EQ(sent.find(verb), std::string::npos) << command << " sent " << verb << ": " << sent;
      }
    }
  }
  EXPECT_EQ(flags_of(kAlice, "INBOX", uid), kKept) << "nothing changed";
  EXPECT_EQ(queued(kAlice).size(), queued_before) << "refusals are never queued";
  // A SELECT that fails comes back before the missing value is noticed.
  EXPECT_EQ(diagnostic_of(call("message_delete", target(kAlice, uid, nullptr, "Nowhere"))).find("expected uidvalidity"),
            std::string::npos);
}

TEST_F(ChangesServersTest, BadInputIsRefusedBeforeAnyConnectionAndChangesNothing) {
  const std::uint32_t uid = seed(kAlice);
  const std::uint32_t uv = uid_validity(kAlice);
  const std::vector<std::uint32_t> too_many(501, uid);
  struct Case {
    std::string command;
    json::Json args;
    std::string answer;  // the error's code and diagnostic, "=" + the shell's text, or "ok " + the value
  };
  const json::Json flags = {{"seen", true}, {"flagged", true}, {"answered", true}};
  const Case cases[] = {
      {"message_set_flags", with(target(kAlice, 0, uv), flags), "PolicyViolation imap.uid.zero"},
      {"message_delete", target(kAlice, 0, uv), "PolicyViolation imap.uid.zero"},
      {"message_move", with(target(kAlice, 0, uv), {{"toMailbox", "Archive"}}), "PolicyViolation imap.uid.zero"},
      {"message_delete", target(kAlice, uid, uv, "INBOX\r\nA1 LOGOUT"),
       "PolicyViolation imap.mailbox_name.control_character"},
      {"message_set_flags", with(target(kAlice, uid, uv, "INBOX\r\n"), flags),
       "PolicyViolation imap.mailbox_name.control_character"},
      {"message_move", with(target(kAlice, uid, uv), {{"toMailbox", " \t\u00a0"}}),
       "MailboxStateInvalid destination mailbox is empty"},
      {"message_move", with(target(kAlice, uid, uv), {{"toMailbox", "Archive\r\nA1 LOGOUT"}}),
       "PolicyViolation imap.mailbox_name.control_character"},
      {"message_move", with(target(kAlice, uid, uv), {{"toMailbox", "inbox"}}), "ok null"},
      {"message_delete", with(target(kAlice, 1, uv), {{"uid", 4294967296u}}),
       "=invalid args `uid` for command `message_delete`: invalid value: integer out of range for u32"},
      {"messages_delete_bulk", with(selection(kAlice, uv), {{"uids", json::Json::array()}}),
       "MailboxStateInvalid bulk.empty_selection"},
      {"messages_set_flags_bulk", with(selection(kAlice, uv), {{"updates", json::Json::array()}}),
       "MailboxStateInvalid bulk.empty_selection"},
      {"messages_delete_bulk", with(selection(kAlice, uv), {{"uids", too_many}}),
       "PolicyViolation bulk.selection_limit"},
      {"messages_move_bulk", with(selection(kAlice, uv), {{"uids", {5, 0}}, {"toMailbox", "Archive"}}),
       "MailboxStateInvalid bulk.zero_uid"},
      {"messages_move_bulk", with(selection(kAlice, uv), {{"uids", {uid}}, {"toMailbox", "   "}}),
       "MailboxStateInvalid destination mailbox is empty"},
      {"messages_move_bulk", with(selection(kAlice, uv), {{"uids", {uid}}, {"toMailbox", "inbox"}}), "ok 0"},
      {"messages_delete_bulk", with(selection(kAlice, uv, "IN\nBOX"), {{"uids", {uid}}}),
       "PolicyViolation imap.mailbox_name.control_character"},
      {"messages_set_flags_bulk",
       with(selection(kAlice, uv), {{"updates", json::Json::array({with(flags, {{"uid", 4294967296u}})})}}),
       "=invalid args `updates` for command `messages_set_flags_bulk`: invalid value: integer out of range for u32 in "
       "field `uid` at index 0"},
  };
  const auto before = sessions();
  const std::size_t queued_before = queued(kAlice).size();
  for (const Case& c : cases) {
    const Answer answer = call(c.command, c.args);
    if (c.answer.starts_with("=")) {
      EXPECT_EQ(answer.kind, Answer::ErrorText) << c.command;
      EXPECT_EQ("=" + answer.text, c.answer);
    } else if (c.answer.starts_with("ok ")) {
      EXPECT_EQ(answer.kind, Answer::Ok) << c.command << ": " << answer.text;
      EXPECT_EQ("ok " + answer.text, c.answer);
    } else {
      EXPECT_EQ(diagnostic_of(answer), c.answer) << c.command << " " << c.args;
    }
  }
  // The selection texts as the frontend shows them.
  EXPECT_EQ(
      call("messages_delete_bulk", with(selection(kAlice, uv), {{"uids", json::Json::array()}})).value()["message"],
      "Select at least one message.");
  EXPECT_EQ(call("messages_delete_bulk", with(selection(kAlice, uv), {{"uids", too_many}})).value()["message"],
            "Select 500 messages or fewer at a time.");
  // Before any account check, a locked app or an unknown account wins over a bad selection.
  EXPECT_EQ(diagnostic_of(call("messages_delete_bulk", {{"accountId", "nope"}, {"mailbox", "INBOX"}, {"uids", {0}}})),
            "AccountConfigurationInvalid accounts.bad_id");

  EXPECT_EQ(sessions(), before) << "no connection was made";
  EXPECT_EQ(queued(kAlice).size(), queued_before);
  EXPECT_EQ(flags_of(kAlice, "INBOX", uid), kKept);
}

// Marking read, unread, starred and unstarred keeps keywords and \Draft.
TEST_F(ChangesServersTest, FlagChangesTouchOnlyTheThreeFlags) {
  for (const User& user : {kAlice, kCarl}) {
    SCOPED_TRACE(user.label);
    const std::uint32_t one = seed(user);
    const std::uint32_t two = seed(user);
    const std::uint32_t uv = uid_validity(user);
    struct Step {
      bool seen, flagged, answered;
      Flagset after;
    };
    const Step steps[] = {
        {true, false, false, kept_and({"\\Seen"})},
        {false, true, true, kept_and({"\\Flagged", "\\Answered"})},
        {true, true, false, kept_and({"\\Seen", "\\Flagged"})},
        {false, false, false, kKept},
    };
    for (const Step& step : steps) {
      const auto before = user.server == kFull ? sessions() : std::set<fs::path>{};
      const Answer answer = call(
          "message_set_flags",
          with(target(user, one, uv), {{"seen", step.seen}, {"flagged", step.flagged}, {"answered", step.answered}}));
      ASSERT_EQ(answer.kind, Answer::Ok) << answer.text;
      EXPECT_EQ(answer.text, "null");
      EXPECT_EQ(flags_of(user, "INBOX", one), step.after);
      if (user.server != kFull) continue;
      const std::string sent = sent_since(before);
      EXPECT_EQ(sent.find(" FLAGS ("), std::string::npos) << "never the whole flag list: " << sent;
      EXPECT_NE(sent.find(step.seen ? "+FLAGS.SILENT (\\Seen" : "-FLAGS.SILENT (\\Seen"), std::string::npos) << sent;
    }

    // Bulk: ascending, the last update of a UID wins.
    const json::Json updates = json::Json::array({
        {{"uid", two}, {"seen", true}, {"flagged", false}, {"answered", false}},
        {{"uid", one}, {"seen", false}, {"flagged", true}, {"answered", false}},
        {{"uid", two}, {"seen", false}, {"flagged", false}, {"answered", true}},
    });
    const Answer bulk = call("messages_set_flags_bulk", with(selection(user, uv), {{"updates", updates}}));
    ASSERT_EQ(bulk.kind, Answer::Ok) << bulk.text;
    EXPECT_EQ(bulk.text, "2");
    EXPECT_EQ(flags_of(user, "INBOX", one), kept_and({"\\Flagged"}));
    EXPECT_EQ(flags_of(user, "INBOX", two), kept_and({"\\Answered"}));
  }

  // The replay of a queued SetFlag changes only the flag it names.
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
                               mail_ops::set_message_flag(login, policy::TlsTrust::compiled_roots(),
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

TEST_F(ChangesServersTest, MovesLeaveNoDuplicateWhereTheServerCanExpungeByUid) {
  for (const User& user : {kAlice, kBob, kCarl}) {
    SCOPED_TRACE(user.label);
    const std::uint32_t uv = uid_validity(user);
    const std::uint32_t single = seed(user);
    const std::uint32_t first = seed(user);
    const std::uint32_t second = seed(user);
    const Answer moved = call("message_move", with(target(user, single, uv), {{"toMailbox", "Archive"}}));
    ASSERT_EQ(moved.kind, Answer::Ok) << moved.text;
    EXPECT_EQ(moved.text, "null");
    const Answer bulk = call("messages_move_bulk",
                             with(selection(user, uv), {{"uids", {second, first, second}}, {"toMailbox", "Archive"}}));
    ASSERT_EQ(bulk.kind, Answer::Ok) << bulk.text;
    EXPECT_EQ(bulk.text, "2");

    const auto archived = subjects_in(user, "Archive");
    const auto inbox = messages(user, "INBOX");
    for (const std::uint32_t uid : {single, first, second}) {
      EXPECT_TRUE(archived.contains(subject(user, uid))) << uid;
      if (user.server == kBare) {
        // Without UIDPLUS a plain EXPUNGE would take other messages: the source stays flagged.
        EXPECT_EQ(inbox.contains(uid) ? inbox.at(uid) : Flagset{}, kept_and({"\\Deleted"})) << uid;
      } else {
        EXPECT_FALSE(inbox.contains(uid)) << uid << " left behind in the source";
      }
    }
    // The moved copies keep their flags.
    for (const auto& [uid, flags] : messages(user, "Archive")) EXPECT_EQ(flags, kKept);

    // A destination that does not exist fails the move and changes nothing.
    const std::uint32_t stays = seed(user);
    EXPECT_EQ(call("message_move", with(target(user, stays, uv), {{"toMailbox", "Nowhere"}})).kind, Answer::ErrorValue);
    EXPECT_EQ(call("messages_move_bulk", with(selection(user, uv), {{"uids", {stays}}, {"toMailbox", "Nowhere"}})).kind,
              Answer::ErrorValue);
    EXPECT_EQ(flags_of(user, "INBOX", stays), kKept);
  }
}

TEST_F(ChangesServersTest, DeletesGoToTheTrashOrAreDeletedInPlace) {
  struct Case {
    User user;
    std::string mailbox;
    bool recoverable;
    bool expunged;  // gone from the source, else left flagged \Deleted
  };
  const Case cases[] = {
      {kAlice, "INBOX", true, true},   // MOVE
      {kAlice, "Trash", false, true},  // inside the Trash: in place, UID EXPUNGE
      {kNora, "INBOX", false, true},   // no Trash: in place
      {kBob, "INBOX", true, true},     // COPY + \Deleted + UID EXPUNGE
      {kCarl, "INBOX", true, false},   // COPY + \Deleted, nothing expunged
      {kCarl, "Trash", false, false},  // in place without UIDPLUS: only \Deleted added
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user.label) + " " + c.mailbox);
    const std::uint32_t uv = uid_validity(c.user, c.mailbox);
    const std::uint32_t single = seed(c.user, c.mailbox);
    const std::uint32_t first = seed(c.user, c.mailbox);
    const std::uint32_t second = seed(c.user, c.mailbox);
    const Answer deleted = call("message_delete", target(c.user, single, uv, c.mailbox));
    ASSERT_EQ(deleted.kind, Answer::Ok) << deleted.text;
    EXPECT_EQ(deleted.text, c.recoverable ? "true" : "false");
    const Answer bulk =
        call("messages_delete_bulk", with(selection(c.user, uv, c.mailbox), {{"uids", {second, first, first}}}));
    ASSERT_EQ(bulk.kind, Answer::Ok) << bulk.text;
    EXPECT_EQ(bulk.value(),
              (json::Json{{"changed", 2}, {"recoverable", c.recoverable}, {"failed", json::Json::array()}}));

    const auto source = messages(c.user, c.mailbox);
    const auto trash = c.recoverable ? subjects_in(c.user, "Trash") : std::set<std::string>{};
    for (const std::uint32_t uid : {single, first, second}) {
      if (c.expunged) {
        EXPECT_FALSE(source.contains(uid)) << uid;
      } else {
        EXPECT_EQ(source.contains(uid) ? source.at(uid) : Flagset{}, kept_and({"\\Deleted"})) << uid;
      }
      if (c.recoverable) {
        EXPECT_TRUE(trash.contains(subject(c.user, uid, c.mailbox))) << uid;
      }
    }
  }
}

TEST_F(ChangesServersTest, OfflineSingleChangesAreQueuedSealedAndBulkChangesFail) {
  const std::uint32_t uid = seed(kAlice);
  const std::uint32_t uv = uid_validity(kAlice);
  const Uuid account = *parse_account_id(id(kAlice));
  // The folders and the message rows the queue refers to.
  ASSERT_EQ(call("mailboxes_list", {{"accountId", id(kAlice)}}).kind, Answer::Ok);
  const Answer synced = call("mailbox_sync", {{"accountId", id(kAlice)}, {"mailbox", "INBOX"}});
  ASSERT_EQ(synced.kind, Answer::Ok) << synced.text;
  const auto inbox = store::find_mailbox_by_remote_name(shared_->state->mailboxes, account, "INBOX");
  const auto archive = store::find_mailbox_by_remote_name(shared_->state->mailboxes, account, "Archive");
  ASSERT_TRUE(inbox && *inbox && archive && *archive);
  const auto row = store::find_by_remote_uid(shared_->state->messages, (*inbox)->id, uid);
  ASSERT_TRUE(row && *row);
  const Uuid message_id = (**row).id;

  server(kAlice).stop_server();
  struct Restart {
    ~Restart() { (void)server(kAlice).start_server(); }
  } restart;
  const std::size_t before = queued(kAlice).size();
  const json::Json flags = {{"seen", true}, {"flagged", true}, {"answered", false}};

  const Answer set = call("message_set_flags", with(target(kAlice, uid, uv), flags));
  ASSERT_EQ(set.kind, Answer::Ok) << set.text;
  EXPECT_EQ(set.text, "null");
  const Answer moved = call("message_move", with(target(kAlice, uid, uv), {{"toMailbox", "Archive"}}));
  EXPECT_EQ(moved.text, "null");
  const Answer deleted = call("message_delete", target(kAlice, uid, uv));
  EXPECT_EQ(deleted.text, "true") << "a queued delete answers true";

  const auto rows = queued(kAlice);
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
    ASSERT_EQ(
        sqlite3_prepare_v2(conn.get(), "SELECT change_sealed, last_error_sealed FROM change_queue", -1, &stmt, nullptr),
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
      {"message_move", with(target(kAlice, uid, uv), {{"toMailbox", "Unknown"}})},
      {"message_set_flags", with(target(kAlice, 99999, uv), flags)},
      {"message_delete", target(kAlice, 99999, uv)},
      {"messages_set_flags_bulk",
       with(selection(kAlice, uv), {{"updates", json::Json::array({with(flags, {{"uid", uid}})})}})},
      {"messages_move_bulk", with(selection(kAlice, uv), {{"uids", {uid}}, {"toMailbox", "Archive"}})},
      {"messages_delete_bulk", with(selection(kAlice, uv), {{"uids", {uid}}})},
  };
  for (const Refused& r : refused) {
    const Answer answer = call(r.command, r.args);
    EXPECT_EQ(diagnostic_of(answer).substr(0, 16), "ImapUnavailable ") << r.command << ": " << answer.text;
    EXPECT_EQ(answer.value()["retryable"], "Transient") << r.command;
  }
  EXPECT_EQ(queued(kAlice).size(), before + 5);

  // A queue that cannot be written: the server's failure is answered.
  {
    auto conn = shared_->state->db->lock();
    ASSERT_EQ(sqlite3_exec(conn.get(),
                           "CREATE TEMP TRIGGER refuse_changes BEFORE INSERT ON change_queue BEGIN SELECT "
                           "RAISE(FAIL, 'refused'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(diagnostic_of(call("message_delete", target(kAlice, uid, uv))).substr(0, 16), "ImapUnavailable ");
  {
    auto conn = shared_->state->db->lock();
    ASSERT_EQ(sqlite3_exec(conn.get(), "DROP TRIGGER refuse_changes", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  EXPECT_EQ(queued(kAlice).size(), before + 5);
}

}  // namespace
}  // namespace larkspine::mail::desktop
