/*
 * Feeds raw IMAP server text to the parsing layer and checks the typed values that come out, with
 * no socket or session involved. The response tests hand one complete response, literals included,
 * to parse_response and pick the variant alternative they expect; LIST data goes on through
 * list_entry_from. The assembler test covers the step before that, where lines and literals are
 * joined into such a complete response under size caps. The other tests cover dates, capability
 * lists and the response codes that update a CommandResponses. The tests share no state, so their
 * order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "larkspine/mail/imap/capabilities.hpp"
#include "larkspine/mail/imap/response.hpp"
#include "larkspine/mail/imap/runner.hpp"

namespace larkspine::mail::imap {
namespace {

// A refused input is recorded as a failure but does not stop the test. The OtherData fallback then
// makes a std::get for another alternative throw, which ends that test instead of reading an empty
// optional.
Response parsed(std::string_view raw) {
  auto response = parse_response(raw);
  EXPECT_TRUE(response.has_value()) << raw;
  return response.value_or(Response{OtherData{}});
}

TEST(ResponseParser, StatusResponsesWithCodes) {
  auto tagged = std::get<StatusResponse>(parsed("A0001 OK [CAPABILITY IMAP4rev1 MOVE] Logged in\r\n"));
  EXPECT_EQ(tagged.tag, "A0001");
  EXPECT_EQ(tagged.status, StatusKind::Ok);
  ASSERT_TRUE(tagged.code);
  // The code's name ends at the first space; the rest up to the bracket is kept as one unsplit
  // argument string.
  EXPECT_EQ(tagged.code->name, "CAPABILITY");
  EXPECT_EQ(tagged.code->arguments, "IMAP4rev1 MOVE");
  EXPECT_EQ(tagged.text, "Logged in");

  auto flags = std::get<StatusResponse>(parsed("* OK [PERMANENTFLAGS (\\Seen \\*)] Flags permitted.\r\n"));
  EXPECT_FALSE(flags.tag);
  EXPECT_EQ(flags.code->arguments, "(\\Seen \\*)");

  auto preauth = std::get<StatusResponse>(parsed("* PREAUTH ready\r\n"));
  EXPECT_EQ(preauth.status, StatusKind::PreAuth);
  // The status word matches in any case, and a status with no text after it is still accepted.
  auto bye = std::get<StatusResponse>(parsed("* bye\r\n"));
  EXPECT_EQ(bye.status, StatusKind::Bye);
  // The human text is free-form: brackets and quotes in it are not syntax.
  auto odd = std::get<StatusResponse>(parsed("A2 NO [ALERT] can't \"do\" [that] {3}\r\n"));
  EXPECT_EQ(odd.text, "can't \"do\" [that] {3}");
  EXPECT_TRUE(std::holds_alternative<ContinuationRequest>(parsed("+ go ahead\r\n")));
  EXPECT_TRUE(std::holds_alternative<ContinuationRequest>(parsed("+\r\n")));
}

TEST(ResponseParser, UntaggedData) {
  EXPECT_EQ(std::get<ExistsData>(parsed("* 172 EXISTS\r\n")).count, 172u);
  // EXPUNGE has no type of its own here, so it arrives as OtherData with its leading number kept.
  EXPECT_EQ(std::get<OtherData>(parsed("* 3 EXPUNGE\r\n")).name, "EXPUNGE");
  EXPECT_EQ(std::get<OtherData>(parsed("* 3 EXPUNGE\r\n")).number, 3u) << "the sequence number it removed";
  // The double space before IDLE must not produce an empty capability.
  auto caps = std::get<CapabilityData>(parsed("* CAPABILITY IMAP4rev1 AUTH=PLAIN  IDLE\r\n"));
  EXPECT_EQ(caps.capabilities, (std::vector<std::string>{"IMAP4rev1", "AUTH=PLAIN", "IDLE"}));
  // Zero is kept as a number, while the parenthesised MODSEQ trailer adds nothing to the list.
  EXPECT_EQ(std::get<SearchData>(parsed("* SEARCH 0 5 9 (MODSEQ 12)\r\n")).numbers,
            (std::vector<std::uint32_t>{0, 5, 9}));
  EXPECT_TRUE(std::get<SearchData>(parsed("* SEARCH\r\n")).numbers.empty());
  auto enabled = std::get<OtherData>(parsed("* ENABLED UTF8=ACCEPT\r\n"));
  EXPECT_EQ(enabled.name, "ENABLED");
  EXPECT_EQ(enabled.text, "UTF8=ACCEPT");
}

TEST(ResponseParser, ListEntries) {
  // The attribute is sent as \sent and comes out as \Sent, so callers can compare one spelling.
  auto sent = list_entry_from(std::get<ListData>(parsed("* LIST (\\HasNoChildren \\sent) \"/\" \"Sent Items\"\r\n")));
  EXPECT_EQ(sent.name, "Sent Items");
  EXPECT_EQ(sent.attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(sent.delimiter, '/');
  EXPECT_EQ(sent.special_use, SpecialUse::Sent);

  // The name INBOX, in any case, wins over the \Sent attribute. A NIL delimiter gives an empty
  // optional.
  auto inbox = list_entry_from(std::get<ListData>(parsed("* LIST (\\Sent) NIL inbox\r\n")));
  EXPECT_EQ(inbox.special_use, SpecialUse::Inbox);
  EXPECT_FALSE(inbox.delimiter);

  // The six literal bytes are A, quote, b, backslash, c and the closing parenthesis. They are
  // taken by count, so none of them is read as syntax or as an escape.
  auto literal = list_entry_from(std::get<ListData>(parsed("* LIST () \".\" {6}\r\nA\"b\\c)\r\n")));
  EXPECT_EQ(literal.name, "A\"b\\c)");
  EXPECT_EQ(literal.special_use, SpecialUse::Custom);

  auto escaped = std::get<ListData>(parsed("* LIST (\\Noselect \\Trash) \"::\" \"a\\\\b\\\"c\"\r\n"));
  EXPECT_EQ(escaped.name, "a\\b\"c");
  EXPECT_FALSE(list_entry_from(escaped).delimiter);  // longer than one character
  EXPECT_EQ(list_entry_from(escaped).special_use, SpecialUse::Trash);
}

TEST(ResponseParser, FetchItems) {
  // Items the parser has no field for, such as ENVELOPE and BODYSTRUCTURE, are mixed in on
  // purpose: their nested lists must be skipped exactly for the items after them to be read.
  const std::string raw =
      "* 12 FETCH (UID 4827 FLAGS (\\Seen \\SEEN \\Recent \\* $Label1) RFC822.SIZE 44827 MODSEQ (9123) "
      "INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" ENVELOPE (\"x\" NIL ((NIL NIL \"a\" \"b\")) NIL) "
      "BODY[HEADER] {11}\r\nSubject: x\n BODY[]<1024> \"abc\" BODY[1.2.MIME] NIL RFC822.TEXT {2}\r\nhi"
      " BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 3 1) \"mixed\"))\r\n";
  auto fetch = std::get<FetchData>(parsed(raw));
  EXPECT_EQ(fetch.sequence, 12u);
  const FetchedItem& item = fetch.item;
  EXPECT_EQ(item.uid, 4827u);
  EXPECT_EQ(item.size, 44827u);
  EXPECT_EQ(item.modseq, 9123u);
  EXPECT_EQ(item.internal_date, 837596665);
  EXPECT_TRUE(item.flags.seen);
  // System flags match by exact case: \Seen sets the bool, but \SEEN lands among the keywords.
  // \Recent and \* are not kept as keywords.
  EXPECT_EQ(item.flags.keywords, (std::vector<std::string>{"\\SEEN", "$Label1"}));
  ASSERT_EQ(item.sections.size(), 3u);  // the NIL section is dropped
  EXPECT_EQ(item.sections[0].section.part, SectionSpec::Part::Header);
  EXPECT_EQ(item.sections[0].data, "Subject: x\n");
  EXPECT_EQ(item.sections[1].origin, 1024u);
  EXPECT_EQ(item.sections[1].data, "abc");
  // RFC822.TEXT is reported as the Text part, just like a BODY section. It has index 2 because the
  // NIL section before it left no entry.
  EXPECT_EQ(item.sections[2].section.part, SectionSpec::Part::Text);
  EXPECT_FALSE(item.sections[2].origin);
}

TEST(ResponseParser, RefusesMalformedResponses) {
  // Each input breaks one rule. For example, 4294967296 is one more than 32 bits can hold, and
  // {10} announces ten bytes where only eight follow, counting the final line break.
  for (const char* raw : {
           "",
           "A0001\r\n",
           "A0001 MAYBE done\r\n",
           "* 1 FETCH (UID 4294967296)\r\n",
           "* 1 FETCH (UID 5\r\n",
           "* 1 FETCH (BODY[] {10}\r\nshort)\r\n",
           "* 1 FETCH (BODY[]<x> \"a\")\r\n",
           "* 1 FETCH (FLAGS (\\Seen) UID)\r\n",
           "* 1 FETCH (X ((((\r\n",
           "* SEARCH 1 x\r\n",
           "* LIST (\\Noselect \"/\" INBOX\r\n",
           "* OK [ALERT unterminated\r\n",
           "* 1 FETCH (UID \"unterminated)\r\n",
       }) {
    EXPECT_FALSE(parse_response(raw).has_value()) << raw;
  }
  // The parentheses balance, so nesting depth is the one reason left to refuse this input.
  std::string deep = "* 1 FETCH (X ";
  deep.append(kMaxListDepth + 1, '(');
  deep.append(kMaxListDepth + 1, ')');
  deep += ")\r\n";
  EXPECT_FALSE(parse_response(deep).has_value());
}

TEST(InternalDate, Layouts) {
  struct Case {
    const char* text;
    // Empty means the text is refused. No number could stand for that, since -1 is a real result,
    // one second before 1970.
    std::optional<std::int64_t> unix_seconds;
  };
  // The offset is subtracted to reach UTC: 02:44:25 -0700 is 09:44:25 UTC, and 01:00:00 +0100 on 1
  // January 1970 is 0. A one-digit day may be padded with a space or not.
  const Case cases[] = {
      {"17-Jul-1996 02:44:25 -0700", 837596665},
      {" 1-Jan-1970 00:00:00 +0000", 0},
      {"1-jan-1970 01:00:00 +0100", 0},
      {"31-Dec-1969 23:59:59 +0000", -1},
      {"29-Feb-2024 12:00:00 +0000", 1709208000},
      {"29-Feb-2023 12:00:00 +0000", std::nullopt},
      {"17-Jux-1996 02:44:25 -0700", std::nullopt},
      {"17-Jul-1996 24:00:00 +0000", std::nullopt},
      {"17-Jul-1996 02:44:25", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_internal_date(c.text), c.unix_seconds) << c.text;
}

TEST(ResponseAssembler, JoinsLinesAndLiteralsUnderCaps) {
  ResponseAssembler assembler;
  // The outer result tells whether the framing was accepted; the inner optional holds the size of
  // the literal the line announces, and is empty once the response is complete.
  auto first = assembler.add_line("* 1 FETCH (BODY[] {5}\r\n");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 5u);
  assembler.add_literal("hello");
  // A zero-length literal is still reported as 0, not as empty, because another line must follow
  // it. No add_literal call is needed in between.
  auto zero = assembler.add_line(" X {0}\r\n");
  ASSERT_TRUE(zero && *zero);
  EXPECT_EQ(**zero, 0u);
  auto last = assembler.add_line(")\r\n");
  ASSERT_TRUE(last);
  EXPECT_FALSE(*last);
  EXPECT_EQ(assembler.take(), "* 1 FETCH (BODY[] {5}\r\nhello X {0}\r\n)\r\n");

  // The literal cap is inclusive: exactly kMaxLiteralBytes passes and one byte more is refused,
  // from the announcement alone.
  ResponseAssembler big;
  EXPECT_EQ(big.add_line("* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteralBytes) + "}\r\n").value(), kMaxLiteralBytes);
  EXPECT_EQ(
      ResponseAssembler().add_line("* 1 FETCH (BODY[] {" + std::to_string(kMaxLiteralBytes + 1) + "}\r\n").error(),
      FrameError::LiteralTooLarge);
  // A size too big for a 64-bit integer must count as too large, not wrap round to a small number.
  EXPECT_EQ(ResponseAssembler().add_line("* X {99999999999999999999999}\r\n").error(), FrameError::LiteralTooLarge);
  EXPECT_EQ(ResponseAssembler().add_line(std::string(kMaxLineBytes + 3, 'a')).error(), FrameError::LineTooLong);
}

TEST(Capabilities, NormalisedAndBounded) {
  // Entries are trimmed, including the UTF-8 no-break and ideographic spaces, then upper-cased and
  // merged. An entry of 128 characters is kept; one of 129 and the empty one are dropped.
  auto caps = parse_capabilities({" idle ", "qresync", "Move", "MOVE", "THREAD=REFERENCES", "THREAD=ORDEREDSUBJECT",
                                  "SORT=DISPLAY", "AUTH=IDLE", std::string(128, 'A'), std::string(129, 'B'), "",
                                  "\xC2\xA0UTF8=accept\xE3\x80\x80"});
  EXPECT_TRUE(caps.idle);
  // QRESYNC alone turns condstore on too, though no CONDSTORE item is added to the set.
  EXPECT_TRUE(caps.qresync && caps.condstore);
  EXPECT_TRUE(caps.move && caps.thread && caps.utf8_accept);
  // SORT=DISPLAY does not imply SORT, whereas a THREAD= entry does set thread.
  EXPECT_FALSE(caps.sort);
  EXPECT_EQ(caps.items,
            (std::set<std::string>{"AUTH=IDLE", "IDLE", "MOVE", "QRESYNC", "SORT=DISPLAY", "THREAD=ORDEREDSUBJECT",
                                   "THREAD=REFERENCES", "UTF8=ACCEPT", std::string(128, 'A')}));
  EXPECT_TRUE(parse_capabilities({"CONDSTORE"}).condstore);
  EXPECT_FALSE(parse_capabilities({"CONDSTORE"}).qresync);
  EXPECT_EQ(parse_capabilities({}), ImapCapabilities{});

  // The limit counts entries as received, not distinct ones: 256 copies of one name use it up, and
  // the 257th entry is ignored.
  std::vector<std::string> many(256, "X-FILLER");
  many.push_back("STARTTLS");
  EXPECT_FALSE(parse_capabilities(many).starttls);
  // Entries dropped for their length still use up the limit, so IDLE in place 257 is not seen.
  std::vector<std::string> oversized(256, std::string(200, 'Z'));
  oversized.push_back("IDLE");
  EXPECT_EQ(parse_capabilities(oversized), ImapCapabilities{});

  // Unlike the parsed set, this list keeps the case of the AUTH mechanism and of unknown names.
  EXPECT_EQ(capability_strings(std::vector<std::string>{"imap4rev1", "auth=plain", "x-Other"}),
            (std::vector<std::string>{"IMAP4REV1", "AUTH=plain", "x-Other"}));
}

TEST(ResponseCodes, UidCodes) {
  // One object takes all the codes in turn, so each step also shows how a later code replaces what
  // an earlier one left.
  CommandResponses responses;
  apply_response_code({"APPENDUID", "38505 3955"}, responses);
  EXPECT_EQ(responses.uid_validity, 38505u);
  EXPECT_EQ(responses.returned_uid, 3955u);
  // The fields are the UIDVALIDITY, the source UIDs and the new UIDs. The first new UID, 3956, is
  // the one returned.
  apply_response_code({"COPYUID", "7 304,319:320 3956:3958"}, responses);
  EXPECT_EQ(responses.uid_validity, 7u);
  EXPECT_EQ(responses.returned_uid, 3956u);
  // UID 0 is not a valid UID, so it must clear the 3956 left by the previous code, while the
  // UIDVALIDITY is still taken.
  apply_response_code({"APPENDUID", "9 0"}, responses);
  EXPECT_EQ(responses.uid_validity, 9u);
  EXPECT_FALSE(responses.returned_uid);
  apply_response_code({"READ-ONLY", ""}, responses);
  EXPECT_TRUE(responses.read_only);
  apply_response_code({"READ-WRITE", ""}, responses);
  EXPECT_FALSE(responses.read_only);
  // This value is far above 4294967295, so it would be cut short in a 32-bit field.
  apply_response_code({"HIGHESTMODSEQ", "715194045007"}, responses);
  EXPECT_EQ(responses.highest_modseq, 715194045007u);
}

}  // namespace
}  // namespace larkspine::mail::imap
