// Mailbox operations against a scripted peer: the exact commands written and
// how each server answer ends.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "larkspine/mail/imap/errors.hpp"
#include "larkspine/mail/imap/operations.hpp"
#include "session_support.hpp"

namespace larkspine::mail::imap {
namespace {

using namespace std::chrono_literals;
using testing::kLoginLine;
using testing::PeerStep;
using testing::ScriptedPeer;

using Body = std::function<asio::awaitable<void>(ImapSession&)>;

// Logs in with `capabilities`, plays `rest`, runs `body` with `timeout` for
// its commands (the login keeps the generous default); returns what the
// client wrote after LOGIN.
std::string dialogue(std::vector<PeerStep> rest, Body body, std::string capabilities = "IMAP4rev1 UIDPLUS MOVE",
                     std::chrono::milliseconds timeout = 20s) {
  // The capabilities arrive in the LOGIN answer, so no CAPABILITY command is sent and the first
  // command of the body always carries A0002. The answers in the scripts rely on that numbering.
  ScriptedPeer peer(testing::then(testing::login_steps(capabilities), std::move(rest)));
  auto config = testing::loopback_config(peer.port());
  auto error =
      testing::with_session(config, testing::password("secret"), [&](ImapSession& session) -> asio::awaitable<void> {
        session.operation_timeout = timeout;
        // Body pieces have their own limit on the session; both get the same value, so a short
        // timeout holds for whichever kind of command the body runs.
        session.body_chunk_timeout = timeout;
        co_await body(session);
      });
  // Concerns only the connection and the login. Failures of single commands are kept by the bodies
  // in their own results and do not appear here. It is an EXPECT because ASSERT cannot be used in
  // a function that returns a value.
  EXPECT_FALSE(error) << (error ? error->diagnostic.value_or("") : "");
  std::string wrote = peer.received();
  EXPECT_TRUE(wrote.starts_with(kLoginLine));
  // The minimum keeps substr from throwing when the login broke off early: with an empty
  // transcript the offset is 0 and the result is an empty string.
  return wrote.substr(std::min(wrote.size(), kLoginLine.size()));
}

// Answers SELECT with three messages, UIDVALIDITY 77 and UIDNEXT 9, read-write. The tag A0002 is
// fixed, so the SELECT has to be the first command after the login. Additional untagged lines in
// extra come before the tagged one and need their own line ends.
std::vector<PeerStep> select_inbox(std::string extra = "") {
  return {PeerStep::read_line(), PeerStep::send("* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\n* OK [UIDNEXT 9] ok\r\n" +
                                                extra + "A0002 OK [READ-WRITE] selected\r\n")};
}

// The INBOX selected, then each answer given to the next command line.
std::vector<PeerStep> select_inbox_then(const std::vector<std::string>& answers) {
  // Each answer must contain its own tagged line with the right number: the first one here answers
  // A0003. Two answers give six steps, two for the SELECT and two for each of them.
  std::vector<PeerStep> steps = select_inbox();
  for (const std::string& answer : answers) {
    steps.push_back(PeerStep::read_line());
    steps.push_back(PeerStep::send(answer));
  }
  return steps;
}

// Takes a Result of whatever type. An error without a diagnostic gives an empty string, which
// differs from "ok".
std::string diagnostic(const auto& result) {
  return result ? std::string("ok") : result.error().diagnostic.value_or("");
}

// One answer with nearly every kind of untagged response, to show what is collected, what is
// dropped and what does not end the command.
TEST(CommandRunner, CollectsUntilItsOwnTag) {
  Result<CommandResponses> out;
  auto wrote = dialogue(
      {PeerStep::read_line(), PeerStep::send("* 2 EXISTS\r\n* 5 EXISTS\r\nA9999 NO other command\r\n* SEARCH 0 5\r\n"
                                             "* OK [HIGHESTMODSEQ 12] x\r\n* BYE soon\r\n* 1 FETCH (UID 3)\r\n"
                                             "* 4 EXPUNGE\r\n* VANISHED (EARLIER) 1\r\n* VANISHED 7:9\r\n"
                                             "A0002 OK [COPYUID 9 1 0] done\r\n")},
      [&](ImapSession& session) -> asio::awaitable<void> {
        // The third argument names the command in diagnostics such as imap.noop.refused, and the
        // kind is the one reported when the server refuses it.
        out = co_await run_imap_command(session, "NOOP", "noop", MailErrorKind::MailboxStateInvalid, 5s);
      });
  EXPECT_EQ(wrote, "A0002 NOOP\r\n");
  ASSERT_TRUE(out);
  // Two EXISTS lines came, 2 and then 5; the later one counts. The tagged line with A9999 and the
  // BYE in between did not end the command.
  EXPECT_EQ(out->exists, 5u);
  // The 0 in the SEARCH answer is no valid UID and is left out.
  EXPECT_EQ(out->search_uids, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(out->highest_modseq, 12u);
  EXPECT_EQ(out->fetches.size(), 1u);
  EXPECT_EQ(out->fetches.at(0).sequence, 1u);
  // Taken from COPYUID 9 1 0: the validity is kept even though the destination 0 names no message,
  // which leaves returned_uid empty.
  EXPECT_EQ(out->uid_validity, 9u);
  EXPECT_FALSE(out->returned_uid);
  // The removals of this command, not the earlier ones a VANISHED (EARLIER) names.
  EXPECT_EQ(out->expunged, 2u);
  // EXPUNGE gives sequence numbers and VANISHED gives UIDs, so the two are kept apart; mixing them
  // up would point at the wrong message.
  EXPECT_EQ(out->expunged_sequences, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(out->vanished, (std::vector<std::string>{"7:9"}));
}

// A new UID is read only from a whole, well-formed COPYUID or APPENDUID:
// one cut short, without its sets, naming 0 or holding letters names none.
TEST(CommandRunner, OnlyAWholeUidCodeNamesTheNewUid) {
  // The arguments of one response code and the UID that may be read from them; nullopt where they
  // must name none.
  struct Case {
    const char* name;
    const char* arguments;
    std::optional<std::uint32_t> uid;
  };
  // In the row "sets" the source 6:8,10 and the destination 12:14,20 hold four UIDs each, and the
  // result is the first destination UID, 12. A number is accepted only if the whole part is one,
  // so "12x" does not become 12.
  const Case copies[] = {
      {"one UID", "77 6 12", 12u},
      {"sets", "77 6:8,10 12:14,20", 12u},
      {"cut short", "77 6", std::nullopt},
      {"the validity alone", "77", std::nullopt},
      {"naming 0", "77 6 0", std::nullopt},
      {"a set starting at 0", "77 6 0:3", std::nullopt},
      {"letters", "77 6 abc", std::nullopt},
      {"digits then letters", "77 6 12x", std::nullopt},
      {"a source set with letters", "77 x 12", std::nullopt},
      {"a set cut after its colon", "77 6 12:", std::nullopt},
      {"more than three parts", "77 6 12 13", std::nullopt},
  };
  for (const Case& c : copies) {
    SCOPED_TRACE(c.name);
    CommandResponses responses;
    // Set beforehand, so that a code which cannot be read has to clear the old value; otherwise an
    // earlier UID would pass for the one of this copy.
    responses.returned_uid = 99;
    apply_response_code(ResponseCode{"COPYUID", c.arguments}, responses);
    EXPECT_EQ(responses.returned_uid, c.uid);
    // Holds in all rows, as they all begin with 77: the validity is read even where the UID parts
    // are unusable.
    EXPECT_EQ(responses.uid_validity, 77u);
  }
  // APPENDUID has two parts only, the validity and the new UID, so the UID stands where COPYUID
  // has its source set.
  const Case appends[] = {
      {"one UID", "38505 3955", 3955u},
      {"letters", "38505 39x", std::nullopt},
      {"cut short", "38505", std::nullopt},
  };
  for (const Case& c : appends) {
    SCOPED_TRACE(c.name);
    CommandResponses responses;
    apply_response_code(ResponseCode{"APPENDUID", c.arguments}, responses);
    EXPECT_EQ(responses.returned_uid, c.uid);
  }
}

TEST(CommandRunner, FailuresEndTheCommand) {
  struct Case {
    const char* name;
    std::vector<PeerStep> rest;
    MailErrorKind kind;
    const char* diagnostic;
  };
  // Announces a literal one byte over the limit and sends none of it, so the client has to refuse
  // on the announced size instead of waiting for the data.
  const std::string big_literal = "* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteralBytes + 1) + "}\r\n";
  // NO and BAD give the kind that was passed in, while a lost connection and an unreadable line
  // give ImapUnavailable and a timeout gives NetworkUnavailable. In "trickle" each pause of 200 ms
  // is below the limit of 500 ms, but the three together take 600 ms, so the command must end
  // before its tagged line arrives.
  std::vector<Case> cases = {
      {"no",
       {PeerStep::read_line(), PeerStep::send("A0002 NO [TRYCREATE] no\r\n")},
       MailErrorKind::MailboxStateInvalid,
       "imap.noop.refused"},
      {"bad",
       {PeerStep::read_line(), PeerStep::send("A0002 BAD eh\r\n")},
       MailErrorKind::MailboxStateInvalid,
       "imap.noop.refused"},
      {"bye then close",
       {PeerStep::read_line(), PeerStep::send("* BYE going\r\n")},
       MailErrorKind::ImapUnavailable,
       "imap.noop.connection_lost"},
      {"unparseable",
       {PeerStep::read_line(), PeerStep::send("* 1 FETCH (UID x)\r\n")},
       MailErrorKind::ImapUnavailable,
       "imap.noop.io.InvalidData"},
      {"oversized literal",
       {PeerStep::read_line(), PeerStep::send(big_literal)},
       MailErrorKind::MailboxStateInvalid,
       "imap.noop.response_too_large"},
      {"silence",
       {PeerStep::read_line(), PeerStep::read_to_end()},
       MailErrorKind::NetworkUnavailable,
       "imap.noop.timeout"},
      // The deadline holds while the server keeps sending.
      {"trickle",
       {PeerStep::read_line(), PeerStep::send("* 1 FETCH (UID 1)\r\n"), PeerStep::wait(200ms),
        PeerStep::send("* 2 FETCH (UID 2)\r\n"), PeerStep::wait(200ms), PeerStep::send("* 3 FETCH (UID 3)\r\n"),
        PeerStep::wait(200ms), PeerStep::send("* 4 FETCH (UID 4)\r\nA0002 OK done\r\n")},
       MailErrorKind::NetworkUnavailable,
       "imap.noop.timeout"},
  };
  for (Case& c : cases) {
    std::optional<MailError> error;
    // The transcript is ignored, since the row is decided by the error alone. A command that
    // succeeds leaves the optional empty and fails the ASSERT below.
    dialogue(
        std::move(c.rest),
        [&](ImapSession& session) -> asio::awaitable<void> {
          // Reads back the limit dialogue() has set on the session, 500 ms in this test.
          auto out = co_await run_imap_command(session, "NOOP", "noop", MailErrorKind::MailboxStateInvalid,
                                               session.operation_timeout);
          if (!out) error = out.error();
        },
        "IMAP4rev1", 500ms);
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code, c.kind) << c.name;
    EXPECT_EQ(error->diagnostic, c.diagnostic) << c.name;
  }
}

// `count` EXISTS responses, then `tail`, in sends of 10,000 responses: each
// send has the peer's own I/O limit, which a slow reader must not exceed.
std::vector<PeerStep> flood(std::size_t count, std::string tail) {
  std::vector<PeerStep> steps;
  std::string chunk;
  for (std::size_t i = 0; i < count; ++i) {
    chunk += "* 1 EXISTS\r\n";
    // The exchange hands the full chunk to the step and leaves an empty one behind. A count of
    // 25,000 gives two sends of 10,000 and a last one with 5,000 and the tail.
    if ((i + 1) % 10'000 == 0) steps.push_back(PeerStep::send(std::exchange(chunk, {})));
  }
  // Needed also when the count is a multiple of 10,000: the chunk is then empty and the tail, with
  // the tagged line, goes out alone.
  steps.push_back(PeerStep::send(chunk + tail));
  return steps;
}

TEST(CommandRunner, ResponseCap) {
  // The limit is tested from both sides. The first answer has kMaxResponsesPerCommand - 1 untagged
  // lines, which makes exactly the limit together with its tagged line; the second has one line
  // more.
  Result<CommandResponses> exact;
  Result<CommandResponses> over;
  dialogue(
      testing::then(testing::then({PeerStep::read_line()}, flood(kMaxResponsesPerCommand - 1, "A0002 OK done\r\n")),
                    testing::then({PeerStep::read_line()}, flood(kMaxResponsesPerCommand, "A0003 OK done\r\n"))),
      [&](ImapSession& session) -> asio::awaitable<void> {
        // Bounded by the flood itself; the deadline only has to stay out of the way.
        exact = co_await run_imap_command(session, "NOOP", "noop", MailErrorKind::MailboxStateInvalid, 300s);
        // Runs on the same session, directly after the command that just fitted, so it also shows
        // that the count starts anew for each command.
        over = co_await run_imap_command(session, "NOOP", "noop", MailErrorKind::MailboxStateInvalid, 300s);
      });
  EXPECT_TRUE(exact);
  EXPECT_EQ(diagnostic(over), "imap.noop.too_many_responses");
}

// Walks one session through a series of SELECTs and checks after each what the session still
// allows. The order matters, as each step starts from the selection the one before has left.
TEST(MailboxReading, SelectStates) {
  Result<MailboxStatus> first, refused_name, no_validity, again;
  std::optional<SelectedMailbox> after_refused_name;
  Result<std::vector<FetchedMetadata>> after_reset;
  Result<std::optional<Flags>> store_read_only, store_after_reset;
  auto wrote = dialogue(
      testing::then(select_inbox("* OK [HIGHESTMODSEQ 4] x\r\n"),
                    {PeerStep::read_line(), PeerStep::send("A0003 OK [READ-WRITE] no validity\r\n"),
                     PeerStep::read_line(), PeerStep::send("* OK [UIDVALIDITY 77] ok\r\nA0004 OK [READ-ONLY] x\r\n"),
                     PeerStep::read_line(), PeerStep::send("* OK [UIDVALIDITY 78] ok\r\nA0005 OK [READ-ONLY] x\r\n")}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        first = co_await select_mailbox(session, "INBOX");
        // The line break in the name is refused before a command is written, so no tag is used up
        // and the SELECT of "Other" gets A0003.
        refused_name = co_await select_mailbox(session, "bad\nname");
        // Saved at once, because the next SELECT replaces the selection. The refused name must
        // have left INBOX selected.
        after_refused_name = session.selection;
        no_validity = co_await select_mailbox(session, "Other");
        // The server answered OK but sent no UIDVALIDITY. Without it UIDs mean nothing, so neither
        // "Other" nor the earlier INBOX may count as selected.
        EXPECT_FALSE(session.selection);
        again = co_await select_mailbox(session, "INBOX");
        // The SELECT before was answered READ-ONLY, so the change is refused by the client itself.
        store_read_only = co_await store_flags(session, 1, Flags{});
        // Now UIDVALIDITY is 78, while INBOX had 77 before. UIDs the caller remembers may name
        // other messages, so the following calls have to fail.
        co_await select_mailbox(session, "INBOX");
        after_reset = co_await fetch_metadata(session, 1, std::nullopt, std::nullopt);
        store_after_reset = co_await store_flags(session, 1, Flags{});  // reset and read-only: the reset wins
      });
  // Four SELECTs and nothing else: the refused name, both stores and the fetch ended without a
  // byte being sent.
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 SELECT \"Other\"\r\nA0004 SELECT \"INBOX\"\r\n"
            "A0005 SELECT \"INBOX\"\r\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->uid_validity, 77u);
  EXPECT_EQ(first->uid_next, 9u);
  EXPECT_EQ(first->exists, 3u);
  EXPECT_EQ(first->highest_modseq, 4u);
  EXPECT_EQ(diagnostic(refused_name), "imap.mailbox_name.control_character");
  ASSERT_TRUE(after_refused_name);
  EXPECT_EQ(after_refused_name->name, "INBOX");
  EXPECT_EQ(diagnostic(no_validity), "imap.select.no_uidvalidity");
  EXPECT_TRUE(again);
  EXPECT_EQ(diagnostic(store_read_only), "imap.write_on_read_only_selection");
  // The kind, and not only the diagnostic, tells the caller that its stored UIDs no longer hold.
  EXPECT_EQ(after_reset.error().code, MailErrorKind::UidValidityChanged);
  EXPECT_EQ(diagnostic(after_reset), "imap.uid_space_reset");
  EXPECT_EQ(diagnostic(store_after_reset), "imap.uid_space_reset");
}

// A Courier IMAP server's SELECT answer (5.0.13) carries no UIDNEXT: the
// highest UID stands in for it.
std::string courier_select(std::uint32_t exists) {
  // Apart from the missing UIDNEXT a complete answer, with UIDVALIDITY, so the SELECT itself
  // succeeds. The count is the only part that varies, as an empty mailbox is treated differently.
  return "* FLAGS (\\Draft \\Answered \\Flagged \\Deleted \\Seen \\Recent)\r\n"
         "* OK [PERMANENTFLAGS (\\* \\Draft \\Answered \\Flagged \\Deleted \\Seen)] Limited\r\n* " +
         std::to_string(exists) +
         " EXISTS\r\n* 0 RECENT\r\n* OK [UIDVALIDITY 797470881] Ok\r\n* OK [MYRIGHTS \"acdilrsw\"] ACL\r\n"
         "A0002 OK [READ-WRITE] Ok\r\n";
}

TEST(MailboxReading, UidNextWithoutUidnextIsOnePastTheHighestUid) {
  struct Case {
    const char* name;
    std::vector<PeerStep> steps;
    std::string wrote;
    std::uint32_t uid_next;
  };
  // With UIDNEXT 9 the value is used as sent. An empty mailbox gives 1 without a question.
  // Otherwise "UID FETCH *" asks for the highest UID, and 812 becomes 813. The largest 32-bit UID,
  // 4294967295, is returned unchanged, because adding one would wrap round to 0.
  const Case cases[] = {
      {"sent in the SELECT answer", select_inbox(), "", 9},
      {"none, an empty mailbox: nothing asked", {PeerStep::read_line(), PeerStep::send(courier_select(0))}, "", 1},
      {"none: the highest UID asked for",
       {PeerStep::read_line(), PeerStep::send(courier_select(3)), PeerStep::read_line(),
        PeerStep::send("* 3 FETCH (UID 812)\r\nA0003 OK FETCH completed.\r\n")},
       "A0003 UID FETCH * (UID)\r\n",
       813},
      {"none, the highest UID the largest there is",
       {PeerStep::read_line(), PeerStep::send(courier_select(1)), PeerStep::read_line(),
        PeerStep::send("* 1 FETCH (UID 4294967295)\r\nA0003 OK FETCH completed.\r\n")},
       "A0003 UID FETCH * (UID)\r\n",
       4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 0, so a SELECT that fails, or a look-up that returns an error, shows up as a
    // wrong value below.
    Result<std::uint32_t> uid_next = 0u;
    const std::string wrote = dialogue(c.steps, [&](ImapSession& session) -> asio::awaitable<void> {
      auto status = co_await select_mailbox(session, "INBOX");
      if (!status) co_return;
      uid_next = co_await uid_next_of(session, *status);
    });
    // Checks also that no further command is sent where the answer is already known.
    EXPECT_EQ(wrote, "A0002 SELECT \"INBOX\"\r\n" + c.wrote);
    EXPECT_EQ(uid_next.value_or(0), c.uid_next);
  }
}

TEST(MailboxReading, MetadataCommandAndHeaderBlocks) {
  Result<std::vector<FetchedMetadata>> items;
  Result<std::vector<FetchedMetadata>> zero;
  // Three messages with a different flaw each. The literal of the first has 26 bytes, 14 of header
  // and 12 of body; that of the second has 15, with bare line feeds and an invalid date. The third
  // has no UID.
  const std::string fetches =
      "* 1 FETCH (UID 5 FLAGS (\\Seen) RFC822.SIZE 100 INTERNALDATE \"01-Jan-2024 00:00:00 +0000\" MODSEQ (3) "
      "BODY[HEADER] {26}\r\nSubject: a\r\n\r\nbody after\r\n)\r\n"
      "* 2 FETCH (UID 6 INTERNALDATE \"99-Foo-2024 00:00:00 +0000\" BODY[] {15}\r\nA: b\n\nrest\nmore)\r\n"
      "* 3 FETCH (FLAGS ())\r\n";
  auto wrote = dialogue(
      testing::then(select_inbox(), {PeerStep::read_line(), PeerStep::send(fetches + "A0003 OK\r\n")}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        // An upper bound of 0 is refused before a command is written, so the valid fetch after it
        // still gets A0003.
        zero = co_await fetch_metadata(session, 5, 0, std::nullopt);
        // Without an upper bound the range runs to "*". CONDSTORE is offered here, so 42 becomes
        // CHANGEDSINCE and MODSEQ is asked for too.
        items = co_await fetch_metadata(session, 5, std::nullopt, 42);
      },
      "IMAP4rev1 CONDSTORE");
  EXPECT_EQ(diagnostic(zero), "imap.uid_range.zero");
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID FETCH 5:* (UID FLAGS RFC822.SIZE INTERNALDATE "
            "BODY.PEEK[HEADER] MODSEQ) (CHANGEDSINCE 42)\r\n");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);  // the item without UID is dropped
  // Cut after the first blank line, although the server sent body text in the same literal; 14 of
  // the 26 bytes remain.
  EXPECT_EQ((*items)[0].header, "Subject: a\r\n\r\n");
  // 1704067200 is midnight UTC on 1 January 2024, in seconds since 1970.
  EXPECT_EQ((*items)[0].internal_date, 1704067200);
  EXPECT_EQ((*items)[0].modseq, 3u);
  EXPECT_TRUE((*items)[0].flags.seen);
  // A blank line made of bare line feeds ends the header as well, and the bytes are kept as they
  // came, without a conversion to CRLF.
  EXPECT_EQ((*items)[1].header, "A: b\n\n");
  EXPECT_FALSE((*items)[1].internal_date);  // unreadable date, item kept
  // A size the server did not send reads as 0, so 0 here means "not known" and not an empty
  // message.
  EXPECT_EQ((*items)[1].size, 0u);

  FetchedItem huge;
  // Two MiB without a single blank line: the end of the header is never found, and the block has
  // to be cut at the limit instead of being passed on whole.
  huge.sections.push_back({SectionSpec{{}, SectionSpec::Part::Header}, std::nullopt, std::string(2 << 20, 'h')});
  EXPECT_EQ(header_block_of(huge).size(), kMaxHeaderBlockBytes);
}

TEST(MailboxReading, MetadataWithoutCondstoreIgnoresChangedSince) {
  auto wrote = dialogue(testing::then(select_inbox(), {PeerStep::read_line(), PeerStep::send("A0003 OK\r\n")}),
                        [&](ImapSession& session) -> asio::awaitable<void> {
                          co_await select_mailbox(session, "INBOX");
                          // The last argument, 42, is dropped without an error, because the
                          // default capabilities of dialogue() do not include CONDSTORE; MODSEQ is
                          // missing from the command for the same reason.
                          co_await fetch_metadata(session, 1, 9, 42);
                        });
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID FETCH 1:9 (UID FLAGS RFC822.SIZE INTERNALDATE "
            "BODY.PEEK[HEADER])\r\n");
}

// The metadata of a UID set: sent ascending and compressed, each UID once;
// a FETCH the server sends for another UID (a flag change elsewhere) is
// left out. The UID listing of a span comes back ascending and without
// duplicates, whatever order the server answers in.
TEST(MailboxReading, MetadataOfAUidSetAndTheUidsOfASpan) {
  Result<std::vector<FetchedMetadata>> items, zero, none;
  Result<std::vector<std::uint32_t>> listed;
  // UID 30 was not asked for and has to disappear. UIDs 1, 8, 9 and 10 get no answer and are
  // simply missing from the result, without an error.
  const std::string fetches =
      "* 1 FETCH (UID 2 FLAGS () RFC822.SIZE 10)\r\n* 5 FETCH (UID 30 FLAGS (\\Seen))\r\n"
      "* 2 FETCH (UID 4 FLAGS (\\Seen) RFC822.SIZE 20)\r\n";
  // Sorted and freed of the second 2, this is 1, 2, 4, 8, 9, 10, which is written as 1:2,4,8:10.
  const std::vector<std::uint32_t> asked = {4, 1, 2, 8, 9, 10, 2};
  const std::vector<std::uint32_t> with_zero = {0, 3};
  auto wrote = dialogue(
      testing::then(select_inbox(), {PeerStep::read_line(), PeerStep::send(fetches + "A0003 OK\r\n"),
                                     PeerStep::read_line(), PeerStep::send("* SEARCH 9 4 7 4\r\nA0004 OK\r\n")}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        // An empty set has no valid form in a command, so the call has to end with an empty result
        // and without sending one.
        none = co_await fetch_metadata_without_headers(session, std::span<const std::uint32_t>());
        // One 0 spoils the whole set; the valid 3 beside it is not fetched alone.
        zero = co_await fetch_metadata_without_headers(session, with_zero);
        items = co_await fetch_metadata_without_headers(session, asked);
        listed = co_await search_uids_from(session, 4);
      });
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID FETCH 1:2,4,8:10 (UID FLAGS RFC822.SIZE INTERNALDATE)\r\n"
            "A0004 UID SEARCH UID 4:*\r\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "nothing asked, nothing sent";
  EXPECT_EQ(diagnostic(zero), "imap.uid_set.zero");
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].uid, 2u);
  EXPECT_EQ((*items)[1].uid, 4u);
  EXPECT_TRUE((*items)[1].flags.seen);
  // The server answered 9 4 7 4.
  EXPECT_EQ(listed.value(), (std::vector<std::uint32_t>{4, 7, 9}));
}

// Builds the complete answer to a request for one piece. piece(7, 0, "abc", 3) gives UID 7,
// BODY[]<0>, a literal of {3} with abc, and the tagged line A0003 OK. The tag is put together from
// "A000" and the number, so it has to be a single digit.
std::string piece(std::uint32_t uid, std::size_t origin, const std::string& data, int tag) {
  return "* 1 FETCH (UID " + std::to_string(uid) + " BODY[]<" + std::to_string(origin) + "> {" +
         std::to_string(data.size()) + "}\r\n" + data + ")\r\nA000" + std::to_string(tag) + " OK\r\n";
}

TEST(MailboxReading, BodyInPiecesFollowsWhatTheServerReturned) {
  // One byte more than a piece can hold, 524,289 in all, so that at least two requests are needed.
  const std::size_t size = kBodyChunkBytes + 1;
  std::string message(size, 'm');
  // Marks the first byte of the second piece. In a message of equal letters a piece put in the
  // wrong place or counted twice at this point could go unnoticed.
  message[300000] = 'X';
  Result<std::string> body;
  auto wrote = dialogue(
      testing::then(select_inbox(),
                    {PeerStep::read_line(),
                     PeerStep::send("* 1 FETCH (UID 7 RFC822.SIZE " + std::to_string(size) + ")\r\nA0003 OK\r\n"),
                     PeerStep::read_line(), PeerStep::send(piece(7, 0, message.substr(0, 300000), 4)),
                     PeerStep::read_line(), PeerStep::send(piece(7, 300000, message.substr(300000), 5))}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        body = co_await fetch_body(session, 7);
      });
  // The first request asks for 524,288 bytes but gets only 300,000. The second therefore starts at
  // 300,000, where the data really ended, and asks for the remaining 224,289.
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID FETCH 7 (UID RFC822.SIZE)\r\n"
            "A0004 UID FETCH 7 (UID BODY.PEEK[]<0.524288>)\r\n"
            "A0005 UID FETCH 7 (UID BODY.PEEK[]<300000.224289>)\r\n");
  EXPECT_EQ(body.value_or(""), message);
}

// The batch fetch asks for the first pieces together, then carries a message
// past its first piece to its end before the next piece of another: here the
// second piece of 8 is answered early, and its next piece still waits until
// 7 is whole.
TEST(MailboxReading, BatchFetchFinishesOneBigMessageBeforeTheNext) {
  // Three pieces for UID 7, of 524,288, 524,288 and 1 byte, and two for UID 8, of 524,288 and 1
  // byte.
  const std::size_t seven_size = 2 * kBodyChunkBytes + 1;
  const std::size_t eight_size = kBodyChunkBytes + 1;
  std::string seven(seven_size, 's');
  std::string eight(eight_size, 'e');
  // The last byte makes up a piece of its own in both messages; giving it another value shows that
  // this piece arrived and went to the right message.
  seven.back() = '7';
  eight.back() = '8';
  Result<std::vector<FetchedBody>> bodies;
  // Two lines are read before the first piece is sent, so the client must have both first requests
  // under way at once. The first piece of 8 is answered only after A0006 has been read. The next
  // line must then still be A0007 for UID 7, and A0008 for UID 8 comes last.
  auto wrote = dialogue(
      testing::then(
          select_inbox(),
          {PeerStep::read_line(),
           PeerStep::send("* 1 FETCH (UID 7 RFC822.SIZE " + std::to_string(seven_size) +
                          ")\r\n* 2 FETCH (UID 8 RFC822.SIZE " + std::to_string(eight_size) + ")\r\nA0003 OK\r\n"),
           PeerStep::read_line(), PeerStep::read_line(),
           PeerStep::send(piece(7, 0, seven.substr(0, kBodyChunkBytes), 4)), PeerStep::read_line(),
           PeerStep::send(piece(8, 0, eight.substr(0, kBodyChunkBytes), 5)),
           PeerStep::send(piece(7, kBodyChunkBytes, seven.substr(kBodyChunkBytes, kBodyChunkBytes), 6)),
           PeerStep::read_line(), PeerStep::send(piece(7, 2 * kBodyChunkBytes, seven.substr(2 * kBodyChunkBytes), 7)),
           PeerStep::read_line(), PeerStep::send(piece(8, kBodyChunkBytes, eight.substr(kBodyChunkBytes), 8))}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        std::vector<std::uint32_t> uids = {7, 8};
        bodies = co_await fetch_bodies(session, std::move(uids));
      });
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID FETCH 7:8 (UID RFC822.SIZE)\r\n"
            "A0004 UID FETCH 7 (UID BODY.PEEK[]<0.524288>)\r\nA0005 UID FETCH 8 (UID BODY.PEEK[]<0.524288>)\r\n"
            "A0006 UID FETCH 7 (UID BODY.PEEK[]<524288.524288>)\r\nA0007 UID FETCH 7 (UID BODY.PEEK[]<1048576.1>)\r\n"
            "A0008 UID FETCH 8 (UID BODY.PEEK[]<524288.1>)\r\n");
  // The size is checked with &&, which keeps it from being read when the fetch has failed.
  ASSERT_TRUE(bodies.has_value() && bodies->size() == 2);
  EXPECT_EQ((*bodies)[0].body.value_or(""), seven);
  EXPECT_EQ((*bodies)[1].body.value_or(""), eight);
}

// Bodies fetched with the sizes their metadata gave: no size probe, except
// for a message whose metadata had none; the limits and the checks of each
// piece are those of a probed size, also when the server's size was wrong.
TEST(MailboxReading, BatchFetchTakesTheSizesOfTheMetadata) {
  // Sizes as the metadata gave them, the answers of the server, and one result for each message.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // UID, RFC822.SIZE (0: none)
    std::vector<PeerStep> steps;
    std::string wrote;                 // after the SELECT
    std::vector<std::string> results;  // per UID ascending: the body, or "!" and the diagnostic
  };
  // 524,289 bytes, which makes a full piece and one of a single byte.
  const std::string big(kBodyChunkBytes + 1, 'b');
  // The first row gives 8 before 7, but the requests go out in ascending order. Too large a
  // message fails alone, and UID 8 is still fetched. Where the size says 5 and only 3 bytes come,
  // the client asks for <3.2>, and the empty answer proves the size wrong. Where it says 2, a
  // piece of 3 bytes is longer than what was asked for.
  const std::vector<Case> cases = {
      {"every size known",
       {{8, 2}, {7, 3}},
       {PeerStep::read_line(), PeerStep::read_line(), PeerStep::send(piece(7, 0, "abc", 3)),
        PeerStep::send(piece(8, 0, "de", 4))},
       "A0003 UID FETCH 7 (UID BODY.PEEK[]<0.3>)\r\nA0004 UID FETCH 8 (UID BODY.PEEK[]<0.2>)\r\n",
       {"abc", "de"}},
      {"a size the metadata lacks is probed",
       {{7, 0}, {8, 2}},
       {PeerStep::read_line(), PeerStep::read_line(), PeerStep::send("* 1 FETCH (UID 7 RFC822.SIZE 3)\r\nA0003 OK\r\n"),
        PeerStep::send(piece(8, 0, "de", 4)), PeerStep::read_line(), PeerStep::send(piece(7, 0, "abc", 5))},
       "A0003 UID FETCH 7 (UID RFC822.SIZE)\r\nA0004 UID FETCH 8 (UID BODY.PEEK[]<0.2>)\r\n"
       "A0005 UID FETCH 7 (UID BODY.PEEK[]<0.3>)\r\n",
       {"abc", "de"}},
      {"over 64 MiB is refused without a command",
       {{7, static_cast<std::uint32_t>(kMaxMessageBytes + 1)}, {8, 2}},
       {PeerStep::read_line(), PeerStep::send(piece(8, 0, "de", 3))},
       "A0003 UID FETCH 8 (UID BODY.PEEK[]<0.2>)\r\n",
       {"!imap.fetch_body.over_max_message_bytes", "de"}},
      {"in pieces of 512 KiB",
       {{7, static_cast<std::uint32_t>(big.size())}},
       {PeerStep::read_line(), PeerStep::send(piece(7, 0, big.substr(0, kBodyChunkBytes), 3)), PeerStep::read_line(),
        PeerStep::send(piece(7, kBodyChunkBytes, big.substr(kBodyChunkBytes), 4))},
       "A0003 UID FETCH 7 (UID BODY.PEEK[]<0.524288>)\r\nA0004 UID FETCH 7 (UID BODY.PEEK[]<524288.1>)\r\n",
       {big}},
      {"the message is shorter than its size",
       {{7, 5}},
       {PeerStep::read_line(), PeerStep::send(piece(7, 0, "abc", 3)), PeerStep::read_line(),
        PeerStep::send("* 1 FETCH (UID 7 BODY[]<3> {0}\r\n)\r\nA0004 OK\r\n")},
       "A0003 UID FETCH 7 (UID BODY.PEEK[]<0.5>)\r\nA0004 UID FETCH 7 (UID BODY.PEEK[]<3.2>)\r\n",
       {"!imap.fetch_body.partial_size_invalid"}},
      {"the message is longer than its size",
       {{7, 2}},
       {PeerStep::read_line(), PeerStep::send(piece(7, 0, "abc", 3))},
       "A0003 UID FETCH 7 (UID BODY.PEEK[]<0.2>)\r\n",
       {"!imap.fetch_body.partial_size_invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the UID and the size are filled in, as in a metadata listing without headers; a size of
    // 0 stands for one the server did not give.
    std::vector<FetchedMetadata> items;
    for (const auto& [uid, size] : c.sizes) {
      FetchedMetadata item;
      item.uid = uid;
      item.size = size;
      items.push_back(std::move(item));
    }
    Result<std::vector<FetchedBody>> bodies;
    // The closing read_to_end keeps the peer reading until the client leaves, so a command too
    // many would appear in the transcript.
    auto wrote = dialogue(testing::then(testing::then(select_inbox(), c.steps), {PeerStep::read_to_end()}),
                          [&](ImapSession& session) -> asio::awaitable<void> {
                            co_await select_mailbox(session, "INBOX");
                            bodies = co_await fetch_bodies(session, std::span<const FetchedMetadata>(items));
                          });
    EXPECT_EQ(wrote, "A0002 SELECT \"INBOX\"\r\n" + c.wrote);
    // The call as a whole succeeds even where a message could not be fetched; the error belongs to
    // the entry of that message.
    ASSERT_TRUE(bodies.has_value());
    std::vector<std::string> results;
    for (const FetchedBody& fetched : *bodies) {
      // The exclamation mark keeps a diagnostic apart from a body that might have the same text.
      results.push_back(fetched.body ? *fetched.body : "!" + fetched.body.error().diagnostic.value_or(""));
    }
    EXPECT_EQ(results, c.results);
  }
}

TEST(MailboxReading, BodyRefusals) {
  // The answer to the size probe and, where the fetch gets that far, the answers for the pieces.
  // Rows without pieces must fail on the size alone.
  struct Case {
    const char* name;
    std::string size_reply;
    std::vector<PeerStep> pieces;
    MailErrorKind kind;
    const char* diagnostic;
  };
  // Builds the whole answer to the size probe. The size is a string, so that a row can insert any
  // number.
  auto size_of = [](std::string size) { return "* 1 FETCH (UID 7 RFC822.SIZE " + size + ")\r\nA0003 OK\r\n"; };
  // The limit and the empty message are decided by the size alone. A piece must start where it was
  // asked for and may not be longer than the request. In "origin missing later" 3 of 6 bytes are
  // there when the server sends BODY[] without an origin: past the start it cannot be told whether
  // that is the rest or the message from its beginning, so it is refused.
  std::vector<Case> cases = {
      {"over 64 MiB",
       size_of(std::to_string(kMaxMessageBytes + 1)),
       {},
       MailErrorKind::MimeLimitExceeded,
       "imap.fetch_body.over_max_message_bytes"},
      {"empty", size_of("0"), {}, MailErrorKind::MailboxStateInvalid, "imap.fetch_body.empty_message"},
      {"no size",
       "* 1 FETCH (UID 7)\r\nA0003 OK\r\n",
       {},
       MailErrorKind::MailboxStateInvalid,
       "imap.fetch_body.size_not_returned"},
      {"other uid",
       "* 1 FETCH (UID 8 RFC822.SIZE 5)\r\nA0003 OK\r\n",
       {},
       MailErrorKind::MailboxStateInvalid,
       "imap.fetch_body_size.uid_not_returned"},
      {"origin mismatch",
       size_of("10"),
       {PeerStep::read_line(), PeerStep::send(piece(7, 1, "abc", 4))},
       MailErrorKind::MailboxStateInvalid,
       "imap.fetch_body.partial_origin_mismatch"},
      {"too long piece",
       size_of("2"),
       {PeerStep::read_line(), PeerStep::send(piece(7, 0, "abc", 4))},
       MailErrorKind::MailboxStateInvalid,
       "imap.fetch_body.partial_size_invalid"},
      {"no body",
       size_of("2"),
       {PeerStep::read_line(), PeerStep::send("* 1 FETCH (UID 7)\r\nA0004 OK\r\n")},
       MailErrorKind::MailboxStateInvalid,
       "imap.fetch_body.no_body_returned"},
      {"origin missing later",
       size_of("6"),
       {PeerStep::read_line(), PeerStep::send(piece(7, 0, "abc", 4)), PeerStep::read_line(),
        PeerStep::send("* 1 FETCH (UID 7 BODY[] {3}\r\ndef)\r\nA0005 OK\r\n")},
       MailErrorKind::MailboxStateInvalid,
       "imap.fetch_body.partial_origin_missing"},
  };
  for (Case& c : cases) {
    // Declared inside the loop, so that a result of the previous row cannot carry over.
    Result<std::string> body;
    auto wrote =
        dialogue(testing::then(testing::then(select_inbox(), {PeerStep::read_line(), PeerStep::send(c.size_reply)}),
                               testing::then(c.pieces, {PeerStep::read_to_end()})),
                 [&](ImapSession& session) -> asio::awaitable<void> {
                   co_await select_mailbox(session, "INBOX");
                   body = co_await fetch_body(session, 7);
                 });
    // An ASSERT, because the checks below read the error, which a successful fetch does not have.
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().code, c.kind) << c.name;
    EXPECT_EQ(diagnostic(body), c.diagnostic) << c.name;
    // These rows have to end after the size probe, without a single request for body data.
    if (c.pieces.empty()) {
      EXPECT_EQ(wrote, "A0002 SELECT \"INBOX\"\r\nA0003 UID FETCH 7 (UID RFC822.SIZE)\r\n") << c.name;
    }
  }

  // A whole message answered to the first piece request completes at once.
  Result<std::string> whole;
  // The answer names RFC822 and has no origin. For the first piece this is accepted, since the
  // literal starts at 0 and its 3 bytes are the full size.
  dialogue(
      testing::then(select_inbox(),
                    {PeerStep::read_line(), PeerStep::send("* 1 FETCH (UID 7 RFC822.SIZE 3)\r\nA0003 OK\r\n"),
                     PeerStep::read_line(), PeerStep::send("* 1 FETCH (UID 7 RFC822 {3}\r\nabc)\r\nA0004 OK\r\n")}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        whole = co_await fetch_body(session, 7);
      });
  EXPECT_EQ(whole.value_or("failed"), "abc");
}

TEST(MailboxReading, SearchAndLogout) {
  Result<std::vector<std::uint32_t>> ascii, utf8;
  Result<void> second_logout;
  Result<std::optional<Flags>> store_after_logout;
  Result<MailboxStatus> after_logout;
  auto wrote =
      dialogue(testing::then(select_inbox(), {PeerStep::read_line(), PeerStep::send("* SEARCH 4 0 2\r\nA0003 OK\r\n"),
                                              PeerStep::read_line(), PeerStep::send("* SEARCH\r\nA0004 OK\r\n"),
                                              PeerStep::read_line(), PeerStep::send("* BYE bye\r\nA0005 OK\r\n")}),
               [&](ImapSession& session) -> asio::awaitable<void> {
                 co_await select_mailbox(session, "INBOX");
                 // The spaces around the word are not part of the search; the command contains
                 // just "invoice".
                 ascii = co_await search_text(session, " invoice ");
                 // The bytes are UTF-8 for "Grüße". CHARSET is named only for such a text, not for
                 // plain ASCII. The literal is split before the "e", which is a hex digit and
                 // would be read as part of the escape.
                 utf8 = co_await search_text(session,
                                             "Gr\xC3\xBC\xC3\x9F"
                                             "e");
                 co_await logout(session);
                 // Has to succeed without sending anything: the transcript ends with the one
                 // LOGOUT.
                 second_logout = co_await logout(session);
                 after_logout = co_await select_mailbox(session, "INBOX");
                 store_after_logout = co_await store_flags(session, 1, Flags{});
               });
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID SEARCH TEXT \"invoice\"\r\n"
            "A0004 UID SEARCH CHARSET UTF-8 TEXT \"Gr\xC3\xBC\xC3\x9F"
            "e\"\r\nA0005 LOGOUT\r\n");
  // The 0 is dropped, but the order of the server is kept, unlike search_uids_from, which sorts
  // its result.
  EXPECT_EQ(ascii.value(), (std::vector<std::uint32_t>{4, 2}));
  EXPECT_TRUE(second_logout);
  EXPECT_EQ(diagnostic(after_logout), "imap.session_closed");
  // Closed comes before the missing selection.
  EXPECT_EQ(diagnostic(store_after_logout), "imap.session_closed");
}

// Unsorted and with a duplicate, to show in which form uid_expunge sends a set.
const std::vector<std::uint32_t> kNineThreeNine = {9, 3, 9};
// A valid UID beside a 0, used with and without UIDPLUS, where the outcome differs.
const std::vector<std::uint32_t> kOneZero = {1, 0};

TEST(MailboxChanging, FlagsMoveExpunge) {
  // The first four values are seen, answered, flagged and deleted, as the commands in these tests
  // show; the list at the end holds keywords.
  Flags seen_and_label{true, false, false, false, false, {"$Label1"}};
  Result<std::optional<std::uint32_t>> moved, copied, copy_refused;
  Result<void> expunge_empty, expunge_zero, expunge_without_uidplus;
  auto wrote = dialogue(
      testing::then(
          select_inbox(),
          {PeerStep::read_line(), PeerStep::send("* 7 FETCH (UID 42 FLAGS ())\r\nA0003 OK\r\n"), PeerStep::read_line(),
           PeerStep::send("* 7 FETCH (UID 42 FLAGS (\\Seen \\Flagged $Label1))\r\nA0004 OK\r\n"), PeerStep::read_line(),
           PeerStep::send("* 7 FETCH (UID 42 FLAGS (\\Seen $Label1))\r\nA0005 OK\r\n"), PeerStep::read_line(),
           PeerStep::send("* OK [COPYUID 77 42 900] moved\r\nA0006 OK\r\n"), PeerStep::read_line(),
           PeerStep::send("A0007 OK\r\n")}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        co_await store_flags(session, 42, Flags{});
        // The answer also shows \Flagged, which was not asked for. Flags beyond the requested ones
        // do not stand in the way of an Add.
        co_await store_flags(session, 42, seen_and_label, FlagStoreMode::Add);
        // Takes back \Flagged alone. The answer still lists \Seen and $Label1, which a Remove
        // leaves untouched.
        co_await store_flags(session, 42, Flags{false, false, true, false, false, {}}, FlagStoreMode::Remove);
        co_await store_flags(session, 42, Flags{}, FlagStoreMode::Add);  // nothing to add: nothing sent
        moved = co_await move_or_copy_by_uid(session, 42, "Archive");
        // An empty set is a success without a command, so the next expunge gets A0007.
        expunge_empty = co_await uid_expunge(session, std::vector<std::uint32_t>());
        co_await uid_expunge(session, kNineThreeNine);
        expunge_zero = co_await uid_expunge(session, kOneZero);
      });
  // UID EXPUNGE goes out as 9,3,9, in the order given and with the duplicate. The sets for
  // metadata fetches, by contrast, are sorted and compressed.
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID STORE 42 FLAGS ()\r\n"
            "A0004 UID STORE 42 +FLAGS (\\Seen $Label1)\r\n"
            "A0005 UID STORE 42 -FLAGS (\\Flagged)\r\nA0006 UID MOVE 42 \"Archive\"\r\n"
            "A0007 UID EXPUNGE 9,3,9\r\n");
  // The third part of COPYUID 77 42 900 is the UID in the destination.
  EXPECT_EQ(moved.value(), 900u);
  EXPECT_TRUE(expunge_empty);
  EXPECT_EQ(diagnostic(expunge_zero), "imap.uid_set.zero");

  // Without MOVE: COPY then mark deleted, never EXPUNGE; without UIDPLUS no
  // UID EXPUNGE either, and the UID is looked up first.
  wrote = dialogue(
      testing::then(
          select_inbox(),
          {PeerStep::read_line(), PeerStep::send("* 2 FETCH (UID 42)\r\nA0003 OK\r\n"), PeerStep::read_line(),
           PeerStep::send("A0004 OK [COPYUID 77 42 901] copied\r\n"), PeerStep::read_line(),
           PeerStep::send("A0005 OK\r\n"), PeerStep::read_line(), PeerStep::send("* 3 FETCH (UID 43)\r\nA0006 OK\r\n"),
           PeerStep::read_line(), PeerStep::send("A0007 NO [TRYCREATE] no such mailbox\r\n"), PeerStep::read_to_end()}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        copied = co_await move_or_copy_by_uid(session, 42, "Archive");
        // The COPY is refused, so no STORE may follow: marking the source as deleted without a
        // copy would put the only one at risk.
        copy_refused = co_await move_or_copy_by_uid(session, 43, "Gone");
        // The same set failed above because of its 0. Without UIDPLUS the call ends successfully
        // before the set is looked at, as there is no command it could send.
        expunge_without_uidplus = co_await uid_expunge(session, kOneZero);
      },
      "IMAP4rev1");
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 UID FETCH 42 (UID)\r\nA0004 UID COPY 42 \"Archive\"\r\n"
            "A0005 UID STORE 42 +FLAGS (\\Deleted)\r\nA0006 UID FETCH 43 (UID)\r\nA0007 UID COPY 43 \"Gone\"\r\n");
  EXPECT_EQ(copied.value(), 901u);
  EXPECT_EQ(diagnostic(copy_refused), "imap.copy.refused");
  // TRYCREATE: the destination is not there (any more).
  EXPECT_EQ(copy_refused.error().message, kMailboxGoneMessage);
  EXPECT_TRUE(expunge_without_uidplus);
}

// A STORE is done only when the server's FETCH answer for the UID shows it.
// The answers are a Courier IMAP server's (5.0.13) to these exact commands,
// which answers OK also to a STORE it did not apply.
TEST(MailboxChanging, AStoreIsDoneOnlyWhenTheServerShowsIt) {
  // Flag sets used by several rows. In the rows they are the flags to add, remove or set, not the
  // flags of the message.
  const Flags flagged{false, false, true, false, false, {}};
  const Flags all_three{true, true, true, false, false, {}};
  const Flags seen{true, false, false, false, false, {}};
  constexpr std::string_view kNotConfirmed = "imap.store_flags.not_confirmed";
  // One store, the answers to it, and the result the client may report.
  struct Case {
    const char* name;
    std::uint32_t uid;
    Flags flags;
    FlagStoreMode mode;
    std::vector<std::string> answers;  // one per command the client sends after the SELECT
    std::string wrote;
    std::string_view outcome;
    // Stays empty for the rows that fail; a successful store returns the flags the server showed.
    std::optional<Flags> shown = std::nullopt;  // the flags answered when done
  };
  // An Add is done when all requested flags are shown, a Remove when none of them is left, and a
  // Replace when the list is the requested one. Keywords are compared without regard to case but
  // returned in the server's spelling, and \Recent is not reported. If the STORE brings no FLAGS
  // for this UID, one UID FETCH asks for them; its answer decides, and a refusal of that fetch has
  // a diagnostic of its own.
  const Case cases[] = {
      {"a flag added to a message with a keyword",
       1,
       flagged,
       FlagStoreMode::Add,
       {"* 1 FETCH (UID 1 FLAGS (\\Flagged \\Recent $Work))\r\nA0003 OK STORE completed.\r\n"},
       "A0003 UID STORE 1 +FLAGS (\\Flagged)\r\n",
       "ok",
       Flags{false, false, true, false, false, {"$Work"}}},
      {"every flag cleared, the keyword kept",
       1,
       all_three,
       FlagStoreMode::Remove,
       {"* 1 FETCH (UID 1 FLAGS (\\Recent $Work))\r\nA0003 OK STORE completed.\r\n"},
       "A0003 UID STORE 1 -FLAGS (\\Seen \\Answered \\Flagged)\r\n",
       "ok",
       Flags{false, false, false, false, false, {"$Work"}}},
      {"a keyword the server spells in another case",
       1,
       Flags{false, false, false, false, false, {"$Label1"}},
       FlagStoreMode::Add,
       {"* 1 FETCH (FLAGS ($label1) UID 1)\r\nA0003 OK STORE completed.\r\n"},
       "A0003 UID STORE 1 +FLAGS ($Label1)\r\n",
       "ok",
       Flags{false, false, false, false, false, {"$label1"}}},
      {"no right to change flags: OK, the flags as they were",
       3,
       Flags{false, false, true, false, false, {"$Work"}},
       FlagStoreMode::Add,
       {"* 3 FETCH (UID 3 FLAGS ())\r\nA0003 OK STORE completed.\r\n"},
       "A0003 UID STORE 3 +FLAGS (\\Flagged $Work)\r\n",
       kNotConfirmed},
      {"no right to change flags: a removed flag still there",
       2,
       seen,
       FlagStoreMode::Remove,
       {"* 2 FETCH (UID 2 FLAGS (\\Seen))\r\nA0003 OK STORE completed.\r\n"},
       "A0003 UID STORE 2 -FLAGS (\\Seen)\r\n",
       kNotConfirmed},
      {"no right to change flags: the whole list not replaced",
       3,
       Flags{},
       FlagStoreMode::Replace,
       {"* 3 FETCH (UID 3 FLAGS (\\Seen))\r\nA0003 OK STORE completed.\r\n"},
       "A0003 UID STORE 3 FLAGS ()\r\n",
       kNotConfirmed},
      {"a UID no longer there: OK without an answer, nothing fetched for it",
       99,
       seen,
       FlagStoreMode::Add,
       {"A0003 OK STORE completed.\r\n", "A0004 OK FETCH completed.\r\n"},
       "A0003 UID STORE 99 +FLAGS (\\Seen)\r\nA0004 UID FETCH 99 (UID FLAGS)\r\n",
       kNotConfirmed},
      {"no answer for a message that already had the flag",
       2,
       seen,
       FlagStoreMode::Add,
       {"A0003 OK STORE completed.\r\n", "* 2 FETCH (UID 2 FLAGS (\\Seen \\Recent))\r\nA0004 OK FETCH completed.\r\n"},
       "A0003 UID STORE 2 +FLAGS (\\Seen)\r\nA0004 UID FETCH 2 (UID FLAGS)\r\n",
       "ok",
       seen},
      {"answers for another UID or without FLAGS do not count",
       1,
       seen,
       FlagStoreMode::Add,
       {"* 4 FETCH (UID 4 FLAGS (\\Seen))\r\n* 1 FETCH (UID 1 MODSEQ (7))\r\nA0003 OK STORE completed.\r\n",
        "* 1 FETCH (UID 1 FLAGS ())\r\nA0004 OK FETCH completed.\r\n"},
       "A0003 UID STORE 1 +FLAGS (\\Seen)\r\nA0004 UID FETCH 1 (UID FLAGS)\r\n",
       kNotConfirmed},
      {"the check refused",
       1,
       seen,
       FlagStoreMode::Add,
       {"A0003 OK STORE completed.\r\n", "A0004 NO gone\r\n"},
       "A0003 UID STORE 1 +FLAGS (\\Seen)\r\nA0004 UID FETCH 1 (UID FLAGS)\r\n",
       "imap.store_flags_check.refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PeerStep> steps = select_inbox_then(c.answers);
    Result<std::optional<Flags>> stored;
    const std::string wrote = dialogue(std::move(steps), [&](ImapSession& session) -> asio::awaitable<void> {
      co_await select_mailbox(session, "INBOX");
      stored = co_await store_flags(session, c.uid, c.flags, c.mode);
    });
    // The transcript shows whether the additional check was made: it must be missing when the
    // STORE answer already showed the flags, whether they matched or not.
    EXPECT_EQ(wrote, "A0002 SELECT \"INBOX\"\r\n" + c.wrote);
    EXPECT_EQ(diagnostic(stored), c.outcome);
    if (stored) {
      // Both sides are optional, so this also fails when a store reports success without any
      // flags.
      EXPECT_EQ(*stored, c.shown);
    }
    // Leaves out the row with the refused check, which fails for another reason and makes no
    // promise here about retries.
    if (!stored && c.outcome == kNotConfirmed) {
      EXPECT_EQ(stored.error().code, MailErrorKind::MailboxStateInvalid);
      EXPECT_EQ(stored.error().retryable, RetryClass::Never) << "a change the server did not take is not retried";
      // The predicate has to recognise the error, so that callers need not compare the diagnostic
      // themselves.
      EXPECT_TRUE(is_store_not_confirmed(stored.error()));
    }
  }
}

// A change acts only on the message the user chose, and a move counts only
// as the server shows it. A server without UIDPLUS may answer a UID above
// its highest with its newest message, under that message's UID (GNU
// Mailutils imap4d 3.x copies and marks it as well); another client may
// expunge another message while a MOVE runs; a server may report the
// removal of a moved message only after the MOVE's tagged OK.
TEST(MailboxChanging, AChangeActsOnlyOnTheUidAskedFor) {
  // Seen and Delete both go through store_flags and differ only in the flag they set; Move goes
  // through move_or_copy_by_uid.
  enum class Op : std::uint8_t { Move, Seen, Delete };
  // Answer to the look-up made before a move without UIDPLUS: it ties the UID to its sequence
  // number and gives the Message-ID. For UID 6 the literal is 32 bytes, 28 for the field and 4 for
  // the two line ends. The tagged line is left to the caller.
  const auto with_message_id = [](std::uint32_t sequence, std::uint32_t uid) {
    const std::string field = "Message-ID: <m" + std::to_string(uid) + "@example.org>\r\n\r\n";
    return "* " + std::to_string(sequence) + " FETCH (UID " + std::to_string(uid) +
           " BODY[HEADER.FIELDS (MESSAGE-ID)] {" + std::to_string(field.size()) + "}\r\n" + field + ")\r\n";
  };
  // INBOX selected again with its old UIDVALIDITY 77, which makes UID 6 meaningful once more. The
  // tag fits only where the return to INBOX is the fifth command after the first SELECT.
  const std::string reselected = "* 3 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\nA0007 OK [READ-WRITE] x\r\n";
  // Sent before the MOVE. Without UIDPLUS the removal is reported by sequence number, so the
  // number of UID 6 has to be known beforehand.
  const std::string locate_6 = "A0003 UID FETCH 6 (UID BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])\r\n";
  // The search for proof in the destination: select it, look for the Message-ID, and return to the
  // source in every case, since the caller goes on working there.
  const std::string look_in_archive =
      "A0005 SELECT \"Archive\"\r\nA0006 UID SEARCH HEADER Message-ID \"<m6@example.org>\"\r\n"
      "A0007 SELECT \"INBOX\"\r\n";
  // The capabilities choose the path: COPY and STORE, MOVE with a look-up first, or MOVE with
  // UIDPLUS.
  struct Case {
    const char* name;
    const char* capabilities;
    Op op;
    std::vector<std::string> answers;  // one per command after the SELECT, its tagged line included
    std::string wrote;
    std::string_view outcome;
    // With UIDPLUS there is no look-up before the MOVE, so the destination can only be searched if
    // the caller supplies the Message-ID.
    std::optional<std::string> known_message_id = std::nullopt;  // as the caller's store holds it
  };
  // EXPUNGE numbers shift. UID 6 is message 3; after "1 EXPUNGE" it is message 2, so "2 EXPUNGE"
  // then removes it, while "1 EXPUNGE" alone removes another one. If the look-up gives number 2
  // after an EXPUNGE, that one is already counted. Finding a copy in the destination is not
  // enough: the UID must also be gone from the source, and the source must still have UIDVALIDITY
  // 77. With UIDPLUS a bare EXPUNGE proves nothing, but VANISHED 2,5:7 includes UID 6 and does.
  const Case cases[] = {
      {"a move of a UID answered with another message is refused before the COPY",
       "IMAP4rev1",
       Op::Move,
       {"* 5 FETCH (UID 5)\r\nA0003 OK\r\n"},
       "A0003 UID FETCH 6 (UID)\r\n",
       kMoveNotConfirmed},
      {"a flag change of such a UID sends no STORE",
       "IMAP4rev1",
       Op::Seen,
       {"* 5 FETCH (UID 5)\r\nA0003 OK\r\n"},
       "A0003 UID FETCH 6 (UID)\r\n",
       kStoreNotConfirmed},
      {"a delete in place of a UID no longer there sends no STORE",
       "IMAP4rev1",
       Op::Delete,
       {"A0003 OK\r\n"},
       "A0003 UID FETCH 6 (UID)\r\n",
       kStoreNotConfirmed},
      {"a \\Deleted set on another message is taken back",
       "IMAP4rev1",
       Op::Move,
       {"* 3 FETCH (UID 6)\r\nA0003 OK\r\n", "A0004 OK copied\r\n",
        "* 3 EXPUNGE\r\n* 2 FETCH (UID 5 FLAGS (\\Deleted))\r\nA0005 OK\r\n",
        "* 2 FETCH (UID 5 FLAGS ())\r\nA0006 OK\r\n", "* 2 FETCH (UID 5 FLAGS ())\r\nA0007 OK\r\n"},
       "A0003 UID FETCH 6 (UID)\r\nA0004 UID COPY 6 \"Archive\"\r\nA0005 UID STORE 6 +FLAGS (\\Deleted)\r\n"
       "A0006 UID STORE 5 -FLAGS (\\Deleted)\r\nA0007 UID FETCH 6 (UID FLAGS)\r\n",
       kMoveNotConfirmed},
      {"a move without UIDPLUS: the EXPUNGE of another message does not count",
       "IMAP4rev1 MOVE",
       Op::Move,
       {with_message_id(3, 6) + "A0003 OK\r\n", "* 1 EXPUNGE\r\nA0004 OK\r\n",
        "* 2 EXISTS\r\n* OK [UIDVALIDITY 90] ok\r\nA0005 OK [READ-WRITE] x\r\n", "* SEARCH\r\nA0006 OK\r\n",
        reselected},
       locate_6 + "A0004 UID MOVE 6 \"Archive\"\r\n" + look_in_archive,
       kMoveNotConfirmed},
      {"a move without UIDPLUS: its own EXPUNGE after another's counts",
       "IMAP4rev1 MOVE",
       Op::Move,
       {with_message_id(3, 6) + "A0003 OK\r\n", "* 1 EXPUNGE\r\n* 2 EXPUNGE\r\nA0004 OK\r\n"},
       locate_6 + "A0004 UID MOVE 6 \"Archive\"\r\n",
       "ok"},
      {"a move answered before its EXPUNGE: found in the destination by its Message-ID",
       "IMAP4rev1 MOVE",
       Op::Move,
       {with_message_id(3, 6) + "A0003 OK\r\n", "A0004 OK\r\n",
        "* 3 EXPUNGE\r\n* 2 EXISTS\r\n* OK [UIDVALIDITY 90] ok\r\nA0005 OK [READ-WRITE] x\r\n",
        "* SEARCH 12\r\nA0006 OK\r\n", "* 2 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\nA0007 OK [READ-WRITE] x\r\n",
        "A0008 OK\r\n"},
       locate_6 + "A0004 UID MOVE 6 \"Archive\"\r\n" + look_in_archive + "A0008 UID FETCH 6 (UID)\r\n",
       "ok"},
      {"a copy of it in the destination while it is still in the source",
       "IMAP4rev1 MOVE",
       Op::Move,
       {with_message_id(3, 6) + "A0003 OK\r\n", "A0004 OK\r\n",
        "* 2 EXISTS\r\n* OK [UIDVALIDITY 90] ok\r\nA0005 OK [READ-WRITE] x\r\n", "* SEARCH 12\r\nA0006 OK\r\n",
        reselected, "* 3 FETCH (UID 6)\r\nA0008 OK\r\n"},
       locate_6 + "A0004 UID MOVE 6 \"Archive\"\r\n" + look_in_archive + "A0008 UID FETCH 6 (UID)\r\n",
       kMoveNotConfirmed},
      {"the source's UIDVALIDITY changed meanwhile",
       "IMAP4rev1 MOVE",
       Op::Move,
       {with_message_id(3, 6) + "A0003 OK\r\n", "A0004 OK\r\n",
        "* 2 EXISTS\r\n* OK [UIDVALIDITY 90] ok\r\nA0005 OK [READ-WRITE] x\r\n", "* SEARCH 12\r\nA0006 OK\r\n",
        "* 2 EXISTS\r\n* OK [UIDVALIDITY 78] ok\r\nA0007 OK [READ-WRITE] x\r\n"},
       locate_6 + "A0004 UID MOVE 6 \"Archive\"\r\n" + look_in_archive,
       "imap.move.source_uid_validity_changed"},
      {"with UIDPLUS an EXPUNGE without COPYUID is another message's",
       "IMAP4rev1 UIDPLUS MOVE",
       Op::Move,
       {"* 1 EXPUNGE\r\nA0003 OK No messages found\r\n"},
       "A0003 UID MOVE 6 \"Archive\"\r\n",
       kMoveNotConfirmed},
      {"with UIDPLUS a VANISHED naming the UID counts",
       "IMAP4rev1 UIDPLUS MOVE",
       Op::Move,
       {"* VANISHED 2,5:7\r\nA0003 OK\r\n"},
       "A0003 UID MOVE 6 \"Archive\"\r\n",
       "ok"},
      {"with UIDPLUS a move without a readable COPYUID is found by the Message-ID the caller knows",
       "IMAP4rev1 UIDPLUS MOVE",
       Op::Move,
       {"* OK [COPYUID 90 6] Moved UIDs.\r\n* 3 EXPUNGE\r\nA0003 OK Move completed\r\n",
        "* 4 EXISTS\r\n* OK [UIDVALIDITY 90] ok\r\nA0004 OK [READ-WRITE] x\r\n", "* SEARCH 12\r\nA0005 OK\r\n",
        "* 2 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\nA0006 OK [READ-WRITE] x\r\n", "A0007 OK\r\n"},
       "A0003 UID MOVE 6 \"Archive\"\r\nA0004 SELECT \"Archive\"\r\n"
       "A0005 UID SEARCH HEADER Message-ID \"<m6@example.org>\"\r\nA0006 SELECT \"INBOX\"\r\n"
       "A0007 UID FETCH 6 (UID)\r\n",
       "ok",
       "<m6@example.org>"},
      {"with UIDPLUS and no COPYUID, not in the destination",
       "IMAP4rev1 UIDPLUS MOVE",
       Op::Move,
       {"* 1 EXPUNGE\r\nA0003 OK No messages found\r\n",
        "* 4 EXISTS\r\n* OK [UIDVALIDITY 90] ok\r\nA0004 OK [READ-WRITE] x\r\n", "* SEARCH\r\nA0005 OK\r\n",
        "* 2 EXISTS\r\n* OK [UIDVALIDITY 77] ok\r\nA0006 OK [READ-WRITE] x\r\n"},
       "A0003 UID MOVE 6 \"Archive\"\r\nA0004 SELECT \"Archive\"\r\n"
       "A0005 UID SEARCH HEADER Message-ID \"<m6@example.org>\"\r\nA0006 SELECT \"INBOX\"\r\n",
       kMoveNotConfirmed,
       "<m6@example.org>"},
      {"with UIDPLUS a Message-ID that cannot be searched for leaves the source selected",
       "IMAP4rev1 UIDPLUS MOVE",
       Op::Move,
       {"A0003 OK Move completed\r\n"},
       "A0003 UID MOVE 6 \"Archive\"\r\n",
       kMoveNotConfirmed,
       "<m\xC3\xA9@example.org>"},
      {"without UIDPLUS an EXPUNGE after the look-up's FETCH renumbers the moved message",
       "IMAP4rev1 MOVE",
       Op::Move,
       {"* 3 FETCH (UID 6)\r\n* 1 EXPUNGE\r\nA0003 OK\r\n", "* 2 EXPUNGE\r\nA0004 OK\r\n"},
       locate_6 + "A0004 UID MOVE 6 \"Archive\"\r\n",
       "ok"},
      {"without UIDPLUS an EXPUNGE before the look-up's FETCH is counted in its number already",
       "IMAP4rev1 MOVE",
       Op::Move,
       {"* 1 EXPUNGE\r\n* 2 FETCH (UID 6)\r\nA0003 OK\r\n", "* 1 EXPUNGE\r\nA0004 OK\r\n"},
       locate_6 + "A0004 UID MOVE 6 \"Archive\"\r\n",
       kMoveNotConfirmed},
      {"without UIDPLUS the look-up's answer expunging the message itself sends no MOVE",
       "IMAP4rev1 MOVE",
       Op::Move,
       {"* 3 FETCH (UID 6)\r\n* 3 EXPUNGE\r\nA0003 OK\r\n"},
       locate_6,
       kMoveNotConfirmed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The SELECT of INBOX is put in front, so the first answer of a row belongs to A0003.
    std::vector<PeerStep> steps = select_inbox_then(c.answers);
    std::string outcome;
    const std::string wrote = dialogue(
        std::move(steps),
        [&](ImapSession& session) -> asio::awaitable<void> {
          co_await select_mailbox(session, "INBOX");
          if (c.op == Op::Move) {
            // Only the diagnostic is compared: a confirmed move may have no new UID to return, as
            // when it was proved by an EXPUNGE alone.
            outcome = diagnostic(co_await move_or_copy_by_uid(session, 6, "Archive", c.known_message_id));
          } else {
            // Sets \Seen for one operation and \Deleted for the other. Both are added, so the
            // existing flags of the message are not touched.
            const Flags flags = c.op == Op::Seen ? Flags{true, false, false, false, false, {}}
                                                 : Flags{false, false, false, true, false, {}};
            outcome = diagnostic(co_await store_flags(session, 6, flags, FlagStoreMode::Add));
          }
        },
        c.capabilities);
    // As important as the outcome: the transcript proves that no STORE, COPY or MOVE was sent
    // after a look-up that did not find the UID.
    EXPECT_EQ(wrote, "A0002 SELECT \"INBOX\"\r\n" + c.wrote);
    EXPECT_EQ(outcome, c.outcome);
  }
}

// Three cases with a name outside ASCII: the extension is offered and enabled, not offered, and
// offered but refused.
TEST(MailboxChanging, NonAsciiMailboxNames) {
  // UTF8=ACCEPT offered: ENABLE once, then the name as UTF-8.
  auto wrote = dialogue(
      testing::then(select_inbox(), {PeerStep::read_line(), PeerStep::send("* ENABLED UTF8=ACCEPT\r\nA0003 OK\r\n"),
                                     PeerStep::read_line(), PeerStep::send("A0004 OK\r\n"), PeerStep::read_line(),
                                     PeerStep::send("A0005 OK\r\n")}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        co_await move_or_copy_by_uid(session, 1,
                                     "Entw\xC3\xBC"
                                     "rfe");
        // A second name of this kind must not cause a second ENABLE, so this move gets A0005
        // directly after A0004.
        co_await move_or_copy_by_uid(session, 2, "\xC3\x84rger");
      },
      "IMAP4rev1 UIDPLUS MOVE UTF8=ACCEPT");
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 ENABLE UTF8=ACCEPT\r\nA0004 UID MOVE 1 \"Entw\xC3\xBC"
            "rfe\"\r\n"
            "A0005 UID MOVE 2 \"\xC3\x84rger\"\r\n");

  // Not offered: refused before anything is sent.
  Result<std::optional<std::uint32_t>> refused;
  // Uses the default capabilities of dialogue(), which do not contain UTF8=ACCEPT.
  wrote = dialogue(select_inbox(), [&](ImapSession& session) -> asio::awaitable<void> {
    co_await select_mailbox(session, "INBOX");
    refused = co_await move_or_copy_by_uid(session, 1,
                                           "Entw\xC3\xBC"
                                           "rfe");
  });
  // The SELECT is all that was sent; not even an ENABLE is tried.
  EXPECT_EQ(wrote, "A0002 SELECT \"INBOX\"\r\n");
  EXPECT_EQ(diagnostic(refused), "imap.mailbox_name.requires_utf8_accept");
  // Offered but ENABLE refused: the name still goes out unchanged, never re-encoded.
  wrote = dialogue(
      testing::then(select_inbox(), {PeerStep::read_line(), PeerStep::send("A0003 BAD not now\r\n"),
                                     PeerStep::read_line(), PeerStep::send("A0004 OK\r\n")}),
      [&](ImapSession& session) -> asio::awaitable<void> {
        co_await select_mailbox(session, "INBOX");
        co_await move_or_copy_by_uid(session, 1,
                                     "Entw\xC3\xBC"
                                     "rfe");
      },
      "IMAP4rev1 UIDPLUS MOVE UTF8=ACCEPT");
  // The BAD answer to A0003 does not stop the move, which follows with the same bytes for the
  // name.
  EXPECT_EQ(wrote,
            "A0002 SELECT \"INBOX\"\r\nA0003 ENABLE UTF8=ACCEPT\r\nA0004 UID MOVE 1 \"Entw\xC3\xBC"
            "rfe\"\r\n");
}

TEST(MailboxChanging, Append) {
  // APPEND needs no selected mailbox, so there is no SELECT here and the first command has A0002.
  Result<CommandResponses> appended, refused, untagged_first, empty, too_big;
  // 21 bytes: 11 for the field, 4 for the two line ends, 4 for the body and 2 for its line end.
  // The same number has to stand in the braces of the command.
  const std::string message = "Subject: hi\r\n\r\nbody\r\n";
  auto wrote = dialogue(
      {PeerStep::read_line(), PeerStep::send("+ go ahead\r\n"), PeerStep::read_until(message + "\r\n"),
       PeerStep::send("A0002 OK [APPENDUID 38505 3955] done\r\n"), PeerStep::read_line(),
       PeerStep::send("A0003 NO [TRYCREATE] no\r\n"), PeerStep::read_line(),
       PeerStep::send("* OK [ALERT] Still here\r\n* 4 EXISTS\r\n+ go ahead\r\n"),
       PeerStep::read_until(message + "\r\n"), PeerStep::send("A0004 OK [APPENDUID 38505 3956] done\r\n")},
      [&](ImapSession& session) -> asio::awaitable<void> {
        appended = co_await append_message(session, "Sent", Flags{true, false, false, false, false, {}}, message);
        // Refused by the client, like the oversized message after it. Neither uses a tag, so the
        // next APPEND is A0003.
        empty = co_await append_message(session, "Sent", Flags{}, "");
        too_big = co_await append_message(session, "Sent", Flags{}, std::string(kMaxMessageBytes + 1, 'x'));
        // The server answers NO where the continuation was due, so the literal must not be sent;
        // otherwise its lines would be taken for commands.
        refused = co_await append_message(session, "Sent", Flags{}, message);
        untagged_first = co_await append_message(session, "Sent", Flags{}, message);
      });
  // The line end after each message closes the APPEND command and is not counted in the 21. A0003
  // has no message behind it, since its upload was refused.
  EXPECT_EQ(wrote, "A0002 APPEND \"Sent\" (\\Seen) {21}\r\n" + message + "\r\n" +
                       "A0003 APPEND \"Sent\" () {21}\r\nA0004 APPEND \"Sent\" () {21}\r\n" + message + "\r\n");
  ASSERT_TRUE(appended);
  EXPECT_EQ(appended->uid_validity, 38505u);
  EXPECT_EQ(appended->returned_uid, 3955u);
  EXPECT_EQ(diagnostic(empty), "imap.append.empty_message");
  EXPECT_EQ(too_big.error().code, MailErrorKind::MimeLimitExceeded);
  EXPECT_EQ(diagnostic(refused), "imap.append.no_continuation");
  // Untagged data before the continuation is the command's own.
  ASSERT_TRUE(untagged_first) << diagnostic(untagged_first);
  EXPECT_EQ(untagged_first->returned_uid, 3956u);
  // The EXISTS line came before the "+", and its value still ends up in the responses of this
  // command.
  EXPECT_EQ(untagged_first->exists, 4u);
}

}  // namespace
}  // namespace larkspine::mail::imap

namespace larkspine::mail::imap {
namespace {

// Logs the client in, grants one APPEND continuation and then reads nothing
// until released, so the upload cannot make progress and no close of ours
// races the client's deadline.
class HoldingPeer {
 public:
  // Listens on loopback only. The port is left at 0, so the system picks a free one.
  HoldingPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes into bind as the size of the address, and getsockname writes the actual size back to
    // it.
    socklen_t length = sizeof address;
    // The calls depend on one another and stop at the first failure. getsockname comes last,
    // because the chosen port is known only after the bind.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Only records the failure and goes on, so the thread is still started and the destructor
      // can join it in every case.
      ADD_FAILURE() << "holding peer cannot listen";
    }
    port_ = ntohs(address.sin_port);
    // Started last, when the socket is listening and the port is known; serve() uses members of
    // this object from then on.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: first wake a serve() that waits for the release, then one that still sits
  // in accept, then join. The descriptor is closed after that, because the thread may use it until
  // it has ended.
  ~HoldingPeer() {
    release();
    ::shutdown(listen_fd_, SHUT_RDWR);  // ends an accept no client came to
    thread_.join();
    ::close(listen_fd_);
  }
  // A copy would close the same descriptor twice, and the running thread holds a pointer to this
  // very object.
  HoldingPeer(const HoldingPeer&) = delete;
  HoldingPeer& operator=(const HoldingPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // May be called more than once: the test calls it, and the destructor calls it again without
  // further effect.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_changed_.notify_all();
  }

 private:
  // Serves a single client with a fixed exchange and runs on its own thread. It talks over plain
  // blocking sockets and does not look at what the client sends.
  void serve() {
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    // The usual way out when no client came and the destructor has shut the listening socket down.
    if (fd < 0) return;
    // Limits each receive to 20 seconds, so that a client which stays silent cannot hold the
    // thread, and with it the join, for ever.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // MSG_NOSIGNAL turns a write to a closed connection into an error code; without it the signal
    // could end the whole test program. The result is ignored, since a client that has gone is
    // noticed by the test itself.
    const auto say = [&](std::string_view text) { (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
    // Reads byte by byte, so that nothing after the line end is taken from the socket. It also
    // ends when the connection closes or the time limit passes.
    const auto read_line = [&] {
      char c = 0;
      while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
      }
    };
    say("* OK ready\r\n");
    read_line();
    say("A0001 OK [CAPABILITY IMAP4rev1] in\r\n");
    // Takes the APPEND line only. The literal that follows the continuation is never read.
    read_line();
    say("+ go ahead\r\n");
    std::unique_lock lock(mutex_);
    // The predicate covers a release that came before the wait began. Until then the socket stays
    // open but unread, so the buffers on both sides fill up and the client can write no further.
    released_changed_.wait(lock, [&] { return released_; });
    ::close(fd);
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Started in the constructor body and not in an initialiser, so the mutex and the condition
  // declared below it already exist when serve() runs.
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  // Guarded by mutex_, as the test thread sets it and the serving thread reads it.
  bool released_ = false;
};

TEST(MailboxChanging, AppendTimesOutOnlyWithoutProgress) {
  // A slow uplink: the server takes far longer than the timeout for the whole
  // literal but keeps reading, so the upload goes on.
  // 24 pauses of 400 ms: the whole upload takes well over the 5 s timeout,
  // while no single wait comes near it, even with several spans still in the
  // socket buffers when the client waits for the final reply.
  constexpr std::size_t kMarks = 24;
  // One MiB between two pauses.
  constexpr std::size_t kSpan = 1u * 1024 * 1024;
  std::string message = "Subject: big\r\n\r\n";
  std::vector<PeerStep> steps = {PeerStep::read_line(), PeerStep::send("+ go ahead\r\n")};
  for (std::size_t i = 0; i < kMarks; ++i) {
    message.append(kSpan, 'x');
    // Counting from 100 gives MARK100 to MARK123, all of the same length, so no mark is the
    // beginning of another and each read_until stops at its own.
    const std::string mark = "MARK" + std::to_string(100 + i);
    message += mark;
    // Reads up to this mark and then pauses, so the server takes in one span at a time. The 24
    // pauses add up to 9.6 seconds.
    steps.push_back(PeerStep::read_until(mark));
    steps.push_back(PeerStep::wait(400ms));
  }
  message += "\r\n";
  // The message ends with a line end and the client adds the one that closes the command, which
  // together give this pattern. The blank line after the header has the same bytes but was
  // consumed on the way to the first mark.
  steps.push_back(PeerStep::read_until("\r\n\r\n"));
  steps.push_back(PeerStep::send("A0002 OK [APPENDUID 1 7] done\r\n"));
  Result<CommandResponses> appended;
  // The transcript is not compared: the closing marks and the tagged OK already show that the
  // whole literal arrived.
  dialogue(
      std::move(steps),
      [&](ImapSession& session) -> asio::awaitable<void> {
        appended = co_await append_message(session, "INBOX", Flags{}, message);
      },
      "IMAP4rev1", 5s);
  ASSERT_TRUE(appended) << diagnostic(appended);
  EXPECT_EQ(appended->returned_uid, 7u);

  // A server that stops reading altogether still ends the upload. It holds
  // the connection open until the client has given up.
  HoldingPeer holder;
  Result<CommandResponses> stalled;
  // About 24 MiB from the first part and 32 MiB on top, far more than the socket buffers take. It
  // stays below the 64 MiB limit for messages, so the client does not refuse it beforehand.
  const std::string larger = message + std::string(32u << 20, 'y');
  auto error = testing::with_session(testing::loopback_config(holder.port()), testing::password("secret"),
                                     [&](ImapSession& session) -> asio::awaitable<void> {
                                       // Set after the login, so that only the upload runs under
                                       // the short limit.
                                       session.operation_timeout = 500ms;
                                       stalled = co_await append_message(session, "INBOX", Flags{}, larger);
                                     });
  // Called only when the client has finished, so the timeout cannot be confused with a connection
  // closed by the peer.
  holder.release();
  // The login and the session themselves went well; the timeout is found in the result of the
  // append.
  EXPECT_FALSE(error);
  EXPECT_EQ(diagnostic(stalled), "imap.append.timeout");
}

}  // namespace
}  // namespace larkspine::mail::imap
