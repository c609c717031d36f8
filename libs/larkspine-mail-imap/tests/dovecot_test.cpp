// The client against a real Dovecot on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "dovecot_fixture.hpp"
#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "session_support.hpp"

namespace larkspine::mail::imap {
namespace {

using namespace std::chrono_literals;
using Body = std::function<asio::awaitable<void>(ImapSession&)>;

// The literal is split before the last "e" because a hex escape takes in every hex digit that
// follows, and "e" is one. Lines end in CRLF, so the bytes can be compared directly with what IMAP
// returns.
constexpr std::string_view kMessage =
    "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Hello\r\n"
    "Date: Mon, 1 Jan 2024 10:00:00 +0000\r\nMessage-ID: <1@example.org>\r\n\r\nHi Bob,\r\nGr\xC3\xBC\xC3\x9F"
    "e\r\n";

// One server serves the whole suite, as starting one per test would be slow. Tests that change
// mail each have a user of their own (bob, carl, dora, eve), so message counts and UIDs start
// fresh whatever the order; ann is shared by tests that only read. A new test that writes mail
// needs its own user here.
class DovecotTest : public ::testing::Test {
 protected:
  // A failed start does not show here; SetUp() reports it for each test.
  static void SetUpTestSuite() {
    server_ = std::make_unique<testing::DovecotFixture>(std::vector<testing::DovecotUser>{
        {"ann", "ann-pw"}, {"bob", "bob-pw"}, {"carl", "carl-pw"}, {"dora", "dora-pw"}, {"eve", "eve-pw"}});
  }
  // Destroys the fixture at the end of the suite, and with it the server and its directory,
  // instead of at program exit.
  static void TearDownTestSuite() { server_.reset(); }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
  // missing server.
  void SetUp() override { ASSERT_TRUE(server_->running()) << server_->error(); }

  static ImapSessionConfig config(std::string user, TlsMode mode = TlsMode::PlaintextLocalhostOnly) {
    ImapSessionConfig config;
    config.host = "127.0.0.1";
    config.username = std::move(user);
    config.tls_mode = mode;
    // Port and mode must agree: implicit TLS has its own listener, while STARTTLS begins on the
    // plaintext port.
    config.port = mode == TlsMode::Implicit ? server_->tls_port() : server_->plain_port();
    config.trust = server_->trust();
    return config;
  }

  // Logs in as `user` (password "<user>-pw") and runs `body`; returns the login error, if any.
  static std::optional<MailError> session(const std::string& user, Body body,
                                          TlsMode mode = TlsMode::PlaintextLocalhostOnly) {
    // The password is derived from the name, so every entry in SetUpTestSuite() has to follow the
    // "<user>-pw" pattern.
    return testing::with_session(config(user, mode), testing::password(user + "-pw"), std::move(body));
  }

  static std::unique_ptr<testing::DovecotFixture> server_;
};

std::unique_ptr<testing::DovecotFixture> DovecotTest::server_;

// Turns any result into a comparable string. An error without a diagnostic gives "", which stays
// distinct from "ok".
std::string diagnostic(const auto& result) {
  return result ? std::string("ok") : result.error().diagnostic.value_or("");
}

TEST_F(DovecotTest, LoginInEveryMode) {
  for (TlsMode mode : {TlsMode::PlaintextLocalhostOnly, TlsMode::StartTlsRequired, TlsMode::Implicit}) {
    ImapCapabilities caps;
    auto error = session(
        "ann",
        [&](ImapSession& s) -> asio::awaitable<void> {
          // Copied out because the expectations run after the session has ended.
          caps = s.capabilities;
          co_await logout(s);
        },
        mode);
    // GoogleTest evaluates the streamed message only on failure, that is when error holds a value,
    // so the dereference is sound.
    EXPECT_FALSE(error) << static_cast<int>(mode) << " " << error->diagnostic.value_or("");
    EXPECT_TRUE(caps.uidplus && caps.move && caps.special_use && caps.condstore) << static_cast<int>(mode);
    EXPECT_TRUE(caps.items.contains("IMAP4REV1"));
  }
  // The production roots do not trust the test CA.
  auto production = config("ann", TlsMode::Implicit);
  // Only the trust differs from the implicit TLS login that just succeeded, so the refusal can be
  // put down to the certificate check.
  production.trust = policy::TlsTrust::compiled_roots();
  auto refused = testing::with_session(production, testing::password("ann-pw"),
                                       [](ImapSession&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->diagnostic, "imap.tls.handshake_rejected");
}

TEST(DovecotLogin, BadPassword) {
  // A server of its own: Dovecot slows later logins from an address after a failed one.
  testing::DovecotFixture server(std::vector<testing::DovecotUser>{{"ann", "ann-pw"}});
  ASSERT_TRUE(server.running()) << server.error();
  auto config = testing::loopback_config(server.plain_port());
  config.username = "ann";
  // Has to exist before the login, or the refusal would be logged without being captured.
  log::CaptureForTesting capture;
  auto refused = testing::with_session(config, testing::password("wrong-pw"),
                                       [](ImapSession&) -> asio::awaitable<void> { co_return; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, MailErrorKind::AuthenticationFailed);
  EXPECT_EQ(refused->diagnostic, "imap.login.refused");
  EXPECT_TRUE(capture.find("imap.login.refused"));
  // The refusal is logged, but the password that was tried must not appear in any captured text.
  EXPECT_FALSE(capture.contains_text("wrong-pw"));
}

TEST_F(DovecotTest, ListWithSpecialUse) {
  Result<std::vector<ImapListEntry>> entries;
  session("ann", [&](ImapSession& s) -> asio::awaitable<void> { entries = co_await list(s); });
  ASSERT_TRUE(entries) << diagnostic(entries);
  // The map makes the comparison independent of the order in which the server lists mailboxes,
  // while a missing or extra name still fails.
  std::map<std::string, SpecialUse> uses;
  for (const ImapListEntry& entry : *entries) {
    uses[entry.name] = entry.special_use;
    // The delimiter comes from the namespace's separator setting, not from the dots used on disk.
    EXPECT_EQ(entry.delimiter, '/');
  }
  EXPECT_EQ(uses, (std::map<std::string, SpecialUse>{{"Archive", SpecialUse::Archive},
                                                     {"Drafts", SpecialUse::Drafts},
                                                     {"INBOX", SpecialUse::Inbox},
                                                     {"Junk", SpecialUse::Junk},
                                                     {"Sent", SpecialUse::Sent},
                                                     {"Trash", SpecialUse::Trash}}));
}

TEST_F(DovecotTest, AppendSelectFetchAndSearch) {
  Result<CommandResponses> appended;
  Result<MailboxStatus> selected;
  Result<std::vector<FetchedMetadata>> metadata;
  Result<std::string> body;
  Result<std::vector<std::uint32_t>> found, found_utf8, none;
  // The keyword goes along with the seen flag to show that both survive the append.
  const Flags sent_flags{true, false, false, false, false, {"$Sent"}};
  session("bob", [&](ImapSession& s) -> asio::awaitable<void> {
    appended = co_await append_message(s, "Sent", sent_flags, kMessage);
    selected = co_await select_mailbox(s, "Sent");
    metadata = co_await fetch_metadata(s, 1, std::nullopt, std::nullopt);
    // The UID comes from the server's answer to the append. If it is missing the fetch is skipped,
    // and the assertions after the session report the cause.
    if (appended && appended->returned_uid) body = co_await fetch_body(s, *appended->returned_uid);
    found = co_await search_text(s, "Bob");
    found_utf8 = co_await search_text(s,
                                      "Gr\xC3\xBC\xC3\x9F"
                                      "e");
    none = co_await search_text(s, "absent-word");
    co_await logout(s);
  });
  ASSERT_TRUE(appended) << diagnostic(appended);
  ASSERT_TRUE(appended->returned_uid);
  ASSERT_TRUE(selected) << diagnostic(selected);
  // A UID is meaningful only together with its UIDVALIDITY, so both commands must report the same
  // one before the UIDs are compared.
  EXPECT_EQ(appended->uid_validity, selected->uid_validity);
  // Holds only while no other test puts mail into bob's Sent.
  EXPECT_EQ(selected->exists, 1u);
  ASSERT_TRUE(metadata) << diagnostic(metadata);
  ASSERT_EQ(metadata->size(), 1u);
  const FetchedMetadata& item = metadata->front();
  EXPECT_EQ(item.uid, *appended->returned_uid);
  // Sizes count bytes, not characters: the two non-ASCII letters take two bytes each.
  EXPECT_EQ(item.size, kMessage.size());
  EXPECT_TRUE(item.flags.seen);
  EXPECT_EQ(item.flags.keywords, (std::vector<std::string>{"$Sent"}));
  EXPECT_TRUE(item.internal_date);
  EXPECT_TRUE(item.modseq);  // CONDSTORE is advertised
  EXPECT_TRUE(item.header.starts_with("From: Ann"));
  // The header part includes the empty line that closes it.
  EXPECT_TRUE(item.header.ends_with("\r\n\r\n"));
  EXPECT_EQ(body.value_or(""), kMessage);
  EXPECT_EQ(found.value_or(std::vector<std::uint32_t>{}), (std::vector<std::uint32_t>{item.uid}));
  EXPECT_EQ(found_utf8.value_or(std::vector<std::uint32_t>{}), (std::vector<std::uint32_t>{item.uid}));
  // No match is a successful, empty result and not an error.
  EXPECT_TRUE(none && none->empty());
}

TEST_F(DovecotTest, FlagStoreModesKeepOtherKeywords) {
  // The first message in carl's empty INBOX gets UID 1, which the stores below rely on.
  ASSERT_TRUE(server_->deliver("carl", "INBOX", kMessage));
  std::vector<Flags> seen_after;
  std::vector<std::string> outcomes;
  const Flags other{false, false, false, false, false, {"$Other"}};
  const Flags label{false, true, false, false, false, {"$Label1"}};
  const Flags seen{true, false, false, false, false, {}};
  const Flags flagged{false, false, true, false, false, {}};
  session("carl", [&](ImapSession& s) -> asio::awaitable<void> {
    co_await select_mailbox(s, "INBOX");
    auto read_flags = [&]() -> asio::awaitable<void> {
      auto items = co_await fetch_metadata(s, 1, std::nullopt, std::nullopt);
      // Adds one entry per call even when the fetch fails, so the indices checked below keep
      // matching their steps.
      seen_after.push_back(items && !items->empty() ? items->front().flags : Flags{});
    };
    auto store = [&](std::uint32_t uid, Flags flags, FlagStoreMode mode) -> asio::awaitable<void> {
      // Records one outcome per store, in order; the nine calls correspond to the nine strings
      // expected at the end.
      outcomes.push_back(diagnostic(co_await store_flags(s, uid, std::move(flags), mode)));
    };
    // Another client's keyword, then our single-flag changes.
    co_await store(1, other, FlagStoreMode::Add);
    co_await store(1, Flags{true, false, true, false, false, {}}, FlagStoreMode::Add);
    co_await store(1, seen, FlagStoreMode::Add);  // already there: done all the same
    co_await read_flags();
    // The metadata fetch asked for MODSEQ: CONDSTORE is on from here.
    co_await store(1, flagged, FlagStoreMode::Remove);
    // The flag is already gone, so this store changes nothing and must still count as done, now
    // with CONDSTORE active.
    co_await store(1, flagged, FlagStoreMode::Remove);
    co_await read_flags();
    // Replace sets the complete list: seen and $Other vanish, and only the second flag and $Label1
    // remain.
    co_await store(1, label, FlagStoreMode::Replace);
    co_await read_flags();
    // An empty replacement clears everything; repeating it covers the case with nothing left to
    // clear.
    co_await store(1, Flags{}, FlagStoreMode::Replace);
    co_await store(1, Flags{}, FlagStoreMode::Replace);
    co_await read_flags();
    // UID 9 does not exist, and IMAP does not treat that as an error for a UID command. The client
    // has to notice that no message was confirmed.
    co_await store(9, seen, FlagStoreMode::Add);  // no such message
  });
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok", "ok", "ok", "ok", "ok", "ok", "ok",
                                                "imap.store_flags.not_confirmed"}));
  ASSERT_EQ(seen_after.size(), 4u);
  // Adding seen and the third flag left the other client's $Other alone; the next snapshot shows
  // the same for the removal.
  EXPECT_EQ(seen_after[0], (Flags{true, false, true, false, false, {"$Other"}}));
  EXPECT_EQ(seen_after[1], (Flags{true, false, false, false, false, {"$Other"}}));
  EXPECT_EQ(seen_after[2], (Flags{false, true, false, false, false, {"$Label1"}}));
  EXPECT_EQ(seen_after[3], Flags{});
}

TEST_F(DovecotTest, MoveCopyFallbackAndUidExpunge) {
  // Delivery order decides the UIDs, so these become 1, 2 and 3.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server_->deliver("dora", "INBOX", kMessage));
  // Modified UTF-7 for the name spelled in UTF-8 further down: "&APw-" stands for U+00FC.
  ASSERT_TRUE(server_->create_mailbox("dora", "Entw&APw-rfe"));
  Result<std::optional<std::uint32_t>> moved, copied, moved_utf8, utf8_spelling;
  Result<std::vector<FetchedMetadata>> left_before, left_after;
  Result<MailboxStatus> archive, drafts;
  std::string listed_name;
  // Holds the single UID 2, the message that goes through the fallback.
  const std::vector<std::uint32_t> two = {2};
  session("dora", [&](ImapSession& s) -> asio::awaitable<void> {
    // The non-ASCII name as LIST gives it is the one to send back.
    auto entries = co_await list(s);
    for (const ImapListEntry& entry : entries.value_or(std::vector<ImapListEntry>{})) {
      if (entry.name.starts_with("Entw")) listed_name = entry.name;
    }
    co_await select_mailbox(s, "INBOX");
    // UID 1 leaves by MOVE and UID 3 follows into the non-ASCII mailbox, so only UID 2 is left in
    // INBOX for the fallback.
    moved = co_await move_or_copy_by_uid(s, 1, "Archive");
    moved_utf8 = co_await move_or_copy_by_uid(s, 3, listed_name);
    // Without UTF8=ACCEPT (Dovecot 2.3) the UTF-8 spelling is refused, not re-encoded.
    utf8_spelling = co_await move_or_copy_by_uid(s, 3,
                                                 "Entw\xC3\xBC"
                                                 "rfe");
    s.capabilities.move = false;  // the fallback a server without MOVE gets
    copied = co_await move_or_copy_by_uid(s, 2, "Archive");
    // Fetched between copy and expunge to show the state in between: the original is still there,
    // carrying the deleted flag.
    left_before = co_await fetch_metadata(s, 1, std::nullopt, std::nullopt);
    // Expunges by UID, so that other messages marked deleted in the mailbox would be left alone.
    co_await uid_expunge(s, two);
    left_after = co_await fetch_metadata(s, 1, std::nullopt, std::nullopt);
    archive = co_await select_mailbox(s, "Archive");
    drafts = co_await select_mailbox(s, listed_name);
  });
  EXPECT_EQ(listed_name, "Entw&APw-rfe");
  EXPECT_EQ(diagnostic(utf8_spelling), "imap.mailbox_name.requires_utf8_accept");
  ASSERT_TRUE(moved) << diagnostic(moved);
  EXPECT_EQ(moved->value_or(0), 1u);  // COPYUID of the first message in Archive
  ASSERT_TRUE(copied) << diagnostic(copied);
  // Archive already holds the moved message as UID 1, so the copy gets UID 2.
  EXPECT_EQ(copied->value_or(0), 2u);
  ASSERT_TRUE(moved_utf8) << diagnostic(moved_utf8);
  ASSERT_TRUE(left_before);
  ASSERT_EQ(left_before->size(), 1u);  // UID 2 stays, marked deleted, until the expunge
  EXPECT_TRUE(left_before->front().flags.deleted);
  EXPECT_TRUE(left_after && left_after->empty());
  // One message came by MOVE and one by the copy fallback.
  EXPECT_EQ(archive.value_or(MailboxStatus{}).exists, 2u);
  // Despite the variable's name this is the status of the non-ASCII mailbox, not of Drafts.
  EXPECT_EQ(drafts.value_or(MailboxStatus{}).exists, 1u);
}

TEST_F(DovecotTest, LargestBodyInPiecesAndOneByteMoreRefused) {
  std::string header = "From: a@example.org\r\nSubject: big\r\n\r\n";
  // The padding brings header and body together to exactly the limit.
  std::string largest = header + std::string(kMaxMessageBytes - header.size(), 'x');
  // Breaks the filler into lines of 76 characters by overwriting two bytes with CRLF, which leaves
  // the length unchanged. With the 37-byte header the first break lands at offset 113, the next at
  // 191.
  for (std::size_t at = header.size() + 76; at < largest.size(); at += 78) largest.replace(at, 2, "\r\n");
  std::string too_big = largest + "y";
  Result<CommandResponses> appended;
  Result<std::string> body, refused;
  // Written straight into the maildir, so the oversized message reaches the server without passing
  // through the client's append.
  ASSERT_TRUE(server_->deliver("eve", "Archive", too_big));
  session("eve", [&](ImapSession& s) -> asio::awaitable<void> {
    appended = co_await append_message(s, "INBOX", Flags{}, largest);
    co_await select_mailbox(s, "INBOX");
    if (appended && appended->returned_uid) body = co_await fetch_body(s, *appended->returned_uid);
    co_await select_mailbox(s, "Archive");
    // UID 1 is the oversized message, the only one in eve's Archive.
    refused = co_await fetch_body(s, 1);
  });
  ASSERT_TRUE(appended) << diagnostic(appended);
  ASSERT_TRUE(body) << diagnostic(body);
  EXPECT_EQ(body->size(), kMaxMessageBytes);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two messages of the maximum
  // size.
  EXPECT_TRUE(*body == largest);
  EXPECT_EQ(refused.error().code, MailErrorKind::MimeLimitExceeded);
  EXPECT_EQ(diagnostic(refused), "imap.fetch_body.over_max_message_bytes");
}

// The fixture's options serve the suites that need a server without MOVE and
// UIDPLUS, an LMTP delivery path, a stopped server and doveadm from outside.
TEST(DovecotOptions, TrimmedCapabilitiesLmtpDoveadmAndRestart) {
  // Bob is created without a Trash mailbox, and the capability list omits MOVE and UIDPLUS.
  testing::DovecotFixture server({{"ann", "ann-pw"}, {"bob", "bob-pw", false}},
                                 {.imap_capability = "IMAP4rev1 SASL-IR LITERAL+ SPECIAL-USE", .lmtp = true});
  ASSERT_TRUE(server.running()) << server.error();
  ImapSessionConfig config;
  config.host = "127.0.0.1";
  config.username = "ann";
  config.tls_mode = TlsMode::PlaintextLocalhostOnly;
  config.port = server.plain_port();
  config.trust = server.trust();
  // Logs in anew on each call, so it shows what the server announces at that moment; it runs
  // before and after the restart.
  const auto capabilities = [&]() {
    ImapCapabilities caps;
    auto error =
        testing::with_session(config, testing::password("ann-pw"), [&](ImapSession& s) -> asio::awaitable<void> {
          caps = s.capabilities;
          co_await logout(s);
        });
    EXPECT_FALSE(error) << (error ? error->diagnostic.value_or("") : "");
    return caps;
  };
  const ImapCapabilities caps = capabilities();
  EXPECT_FALSE(caps.move);
  EXPECT_FALSE(caps.uidplus);
  EXPECT_TRUE(caps.special_use);

  // A port of 0 would mean that the LMTP listener was not configured.
  ASSERT_NE(server.lmtp_port(), 0);
  // The script sits inside double quotes for the shell, so it uses only single quotes itself. The
  // doubled backslashes reach Python as \r\n escapes, while the plain \n are real line breaks
  // between statements.
  const std::string script =
      "import smtplib\ns = smtplib.LMTP('127.0.0.1', " + std::to_string(server.lmtp_port()) +
      ")\ns.sendmail('x@example.org', ['ann'], b'Subject: via lmtp\\r\\n\\r\\nhi\\r\\n')\ns.quit()\n";
  ASSERT_EQ(std::system(("python3 -c \"" + script + "\"").c_str()), 0);
  // No waiting is needed: LMTP confirms a message only after delivering it, and the script has
  // ended by then.
  const auto fetched = server.doveadm({"fetch", "-u", "ann", "hdr.subject", "mailbox", "INBOX"});
  ASSERT_TRUE(fetched);
  EXPECT_NE(fetched->find("via lmtp"), std::string::npos) << *fetched;
  const auto boxes = server.doveadm({"mailbox", "list", "-u", "bob"});
  ASSERT_TRUE(boxes);
  EXPECT_EQ(boxes->find("Trash"), std::string::npos) << *boxes;
  // An unknown user makes doveadm exit with an error, which arrives here as nullopt.
  EXPECT_FALSE(server.doveadm({"fetch", "-u", "nobody-here", "uid", "mailbox", "INBOX"}));

  server.stop_server();
  auto refused = testing::with_session(config, testing::password("ann-pw"),
                                       [](ImapSession&) -> asio::awaitable<void> { co_return; });
  // Any error will do, since nothing listens on the port any more.
  EXPECT_TRUE(refused);
  ASSERT_TRUE(server.start_server()) << server.error();
  // Works with the old config because the restart reuses the port, and the trimmed list is still
  // in the configuration file.
  EXPECT_FALSE(capabilities().move);
}

}  // namespace
}  // namespace larkspine::mail::imap
