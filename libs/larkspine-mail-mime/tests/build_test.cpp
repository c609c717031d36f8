/*
 * Checks the outgoing message builder by filling a form, building raw mail from it and reading the
 * result back, as text, through parse_message, or through Python's email package for attachment
 * names. Each test starts from the same small valid form and changes what it examines, so a
 * refusal or difference points at that change. Helpers cut single header fields out of the raw
 * text and replace random boundaries, which makes exact comparison possible. The Python check
 * needs a POSIX system with /usr/bin/python3.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/text.hpp>

#include "larkspine/mail/mime/build.hpp"
#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

// Takes the display name last, so that it can be left out, while new_mailbox_address wants it
// first. Malformed parts such as " ann" pass through here, and it is the build that refuses them.
MailboxAddress address(std::string local, std::string domain, std::optional<std::string> name = std::nullopt) {
  return new_mailbox_address(std::move(name), std::move(local), std::move(domain));
}

// The fixed date and message id keep the header predictable: 1'700'000'000 seconds after the epoch
// is Tue, 14 Nov 2023 22:13:20 UTC. This form must stay acceptable to the builder, or the refusal
// rows would no longer show which change was refused.
OutgoingMessage minimal() {
  OutgoingMessage m;
  m.date = 1'700'000'000;
  m.from = address("ann", "example.org", "Ann Example");
  m.to = {address("bob", "example.com")};
  m.subject = "Hello";
  m.message_id = "fixed@example.org";
  m.body_text = "Hi Bob";
  return m;
}

// Gives nullopt when the message builds, otherwise the diagnostic, which is the name of the
// refused field. A wrong error code is recorded as a failure without stopping the caller.
std::optional<std::string> refusal(const OutgoingMessage& m) {
  auto built = build_outgoing_message(m);
  if (built) return std::nullopt;
  EXPECT_EQ(built.error().code, MailErrorKind::PolicyViolation);
  return built.error().diagnostic;
}

// Keeps the line end of the last field (the + 2) and drops the blank line after it. The raw text
// must contain that blank line.
std::string header_block(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n") + 2); }

// The header field of `name` as written, with its folding line ends.
std::string raw_field(const std::string& raw, const std::string& name) {
  // The CRLF put in front lets the first field match like the others, and ties the name to the
  // start of a line, so "To" is not found inside "Reply-To".
  const std::string block = "\r\n" + header_block(raw);
  const std::size_t at = block.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  std::size_t end = at + 2;
  while (true) {
    end = block.find("\r\n", end);
    // A line that begins with a blank or tab continues the field. The size test comes before the
    // look at the next character, since the block's final CRLF has nothing after it.
    if (end == std::string::npos || end + 2 >= block.size() || (block[end + 2] != ' ' && block[end + 2] != '\t')) break;
    end += 2;
  }
  // Starts at the name, past the CRLF that was matched, and leaves out the field's own last line
  // end.
  return block.substr(at + 2, end - at - 2);
}

// Every encoded word of a field: at most 75 characters, its payload whole
// UTF-8 on its own (no character split across words), on a line of at most
// 76 characters.
void expect_short_encoded_words(const std::string& field) {
  SCOPED_TRACE(field);
  std::size_t lines_start = 0;
  while (lines_start <= field.size()) {
    std::size_t line_end = field.find("\r\n", lines_start);
    if (line_end == std::string::npos) line_end = field.size();
    const std::string line = field.substr(lines_start, line_end - lines_start);
    // The 76 character limit is tied to lines that carry an encoded word, so other lines of the
    // field are not measured.
    if (line.find("=?") != std::string::npos) {
      EXPECT_LE(line.size(), 76u) << line;
    }
    lines_start = line_end + 2;
  }
  // Matches base64 words only; group 3 is the payload. A field written in Q encoding would count
  // no words and fail the last check.
  static const std::regex word(R"(=\?([^?]+)\?([bB])\?([^?]*)\?=)");
  std::size_t words = 0;
  for (auto it = std::sregex_iterator(field.begin(), field.end(), word); it != std::sregex_iterator(); ++it) {
    ++words;
    EXPECT_LE(it->length(), 75) << it->str();
    const auto payload = base64_decode_strict((*it)[3].str());
    ASSERT_TRUE(payload.has_value()) << it->str();
    // Each payload is decoded alone, so a character cut between two words fails here even though
    // the joined bytes would be valid.
    EXPECT_TRUE(is_valid_utf8(std::string(payload->begin(), payload->end()))) << it->str();
  }
  // Without this a field holding no encoded word at all would pass.
  EXPECT_GT(words, 0u);
}

TEST(BuildOutgoing, RefusesEachFieldByName) {
  // The mutation is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Row {
    const char* field;
    void (*mutate)(OutgoingMessage&);
  };
  // Rows about size go over what the next test accepts: 513 recipients against 512, 129 references
  // against 128, a subject of 4097 characters against 4096. The others hold characters or forms
  // that would break the header's syntax, or names the builder keeps for itself.
  const Row rows[] = {
      {"from", [](OutgoingMessage& m) { m.from = address(" ann", "example.org"); }},
      {"from", [](OutgoingMessage& m) { m.from = address("ann", ""); }},
      {"from", [](OutgoingMessage& m) { m.from = address("ann", "example.org", std::string(999, 'n')); }},
      {"from", [](OutgoingMessage& m) { m.from = address("ann", "example.org", "Ann\r\nBcc: x@y"); }},
      {"sender", [](OutgoingMessage& m) { m.sender = address("a@b", "example.org"); }},
      {"to", [](OutgoingMessage& m) { m.to = std::vector<MailboxAddress>(513, address("bob", "example.com")); }},
      {"to", [](OutgoingMessage& m) { m.to = {address("<bob", "example.com")}; }},
      {"cc", [](OutgoingMessage& m) { m.cc = std::vector<MailboxAddress>(513, address("", "")); }},
      {"bcc", [](OutgoingMessage& m) { m.bcc = {address("x", ".example.com")}; }},
      {"reply-to", [](OutgoingMessage& m) { m.reply_to = {address("x", "example..")}; }},
      {"subject", [](OutgoingMessage& m) { m.subject = std::string(4097, 's'); }},
      {"subject", [](OutgoingMessage& m) { m.subject = "a\nb"; }},
      {"message-id", [](OutgoingMessage& m) { m.message_id = std::string(999, 'i'); }},
      {"message-id", [](OutgoingMessage& m) { m.message_id = ""; }},
      {"message-id", [](OutgoingMessage& m) { m.message_id = "a b@x"; }},
      {"in-reply-to", [](OutgoingMessage& m) { m.in_reply_to = "<p@x>"; }},
      {"references", [](OutgoingMessage& m) { m.references = std::vector<std::string>(129, "r@x"); }},
      {"references",
       [](OutgoingMessage& m) {
         // The first entry is good, so the check has to go through the whole list and not stop at
         // its head.
         m.references = {"ok@x", "<bad@x"};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         m.custom_headers = {{"Content-Language", "en"}};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         // Written in capitals to show that reserved names are matched without regard to case.
         m.custom_headers = {{"RECEIVED", "x"}};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         m.custom_headers = {{"MIME-Version", "2"}};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         m.custom_headers = {{"Return-Path", "x"}};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         m.custom_headers = {{std::string(79, 'X'), "x"}};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         // A colon would end the field name early and turn the rest into its value.
         m.custom_headers = {{"X-A:B", "x"}};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         m.custom_headers = {{"X A", "x"}};
       }},
      {"custom-header-name",
       [](OutgoingMessage& m) {
         m.custom_headers = {{"", "x"}};
       }},
      {"custom-header-value",
       [](OutgoingMessage& m) {
         // A lone CR is enough for refusal; it need not be part of a CRLF pair.
         m.custom_headers = {{"X-Ok", "a\rb"}};
       }},
      {"part-count",
       [](OutgoingMessage& m) {
         // Attachments and inline parts share one limit: 300 + 213 = 513 is refused although
         // neither list alone exceeds 512.
         m.attachments.resize(300, OutgoingAttachment{"a.bin", "application/octet-stream", {}});
         m.inline_parts.resize(213, OutgoingInlinePart{"c@x", "image/png", {}});
       }},
      {"attachment-content-type",
       [](OutgoingMessage& m) {
         m.attachments = {{"a", "text/plain\r\nX: y", {}}};
       }},
      {"inline-content-type",
       [](OutgoingMessage& m) {
         m.inline_parts = {{"c@x", "image/png\n", {}}};
       }},
      {"inline-content-id",
       [](OutgoingMessage& m) {
         m.inline_parts = {{"", "image/png", {}}};
       }},
      {"inline-content-id",
       [](OutgoingMessage& m) {
         m.inline_parts = {{"<c@x>", "image/png", {}}};
       }},
  };
  for (const Row& row : rows) {
    // A fresh form for each row keeps one row's bad field from causing the refusal of the next.
    OutgoingMessage m = minimal();
    row.mutate(m);
    // If the message builds after all, the left side is nullopt, which equals no field name, so
    // the row fails.
    EXPECT_EQ(refusal(m), row.field) << row.field;
  }
}

// The counterpart of the refusal table: values at the limits must pass together in one message, so
// tightening a limit by one shows up here.
TEST(BuildOutgoing, AcceptsTheLimitsThemselves) {
  OutgoingMessage m = minimal();
  m.to = std::vector<MailboxAddress>(512, address("bob", "example.com"));
  // 4095 + 1 = 4096 characters. The tab shows that it is allowed in a subject, while line breaks
  // are not.
  m.subject = std::string(4095, 's') + "\t";
  // 994 characters and the four of "@x.y" make 998, one less than the refused 999.
  m.message_id = std::string(994, 'i') + "@x.y";
  m.references = std::vector<std::string>(128, "r@x");
  m.custom_headers = {{"X-Mailer", "Quill"}, {std::string(78, 'X'), "v"}};
  // 256 here and 256 inline parts below reach 512 in total. Repeated file names and content ids
  // are no reason for refusal.
  m.attachments.resize(256, OutgoingAttachment{"a.bin", "application/octet-stream", {1}});
  m.inline_parts.resize(256, OutgoingInlinePart{"c@x", "image/png", {2}});
  EXPECT_EQ(refusal(m), std::nullopt);
}

TEST(BuildOutgoing, HeaderFieldsInOrder) {
  OutgoingMessage m = minimal();
  m.sender = address("desk", "example.org");
  m.cc = {address("carol", "example.com")};
  m.reply_to = {address("reply", "example.org")};
  m.bcc = {address("hidden", "example.com")};
  m.in_reply_to = "parent@example.org";
  m.references = {"root@example.org", "parent@example.org"};
  m.custom_headers = {{"X-Plain", "printable ascii"}, {"X-Tab", "a\tb"}, {"X-Utf8", "h\u00e9"}};
  auto built = build_outgoing_message(m);
  ASSERT_TRUE(built.has_value());
  // The whole block is compared as one string, so an extra field, a changed order or different
  // spacing fails too.
  EXPECT_EQ(header_block(*built),
            "Message-ID: <fixed@example.org>\r\n"
            "Date: Tue, 14 Nov 2023 22:13:20 +0000\r\n"
            "From: Ann Example <ann@example.org>\r\n"
            "Sender: desk@example.org\r\n"
            "To: bob@example.com\r\n"
            "Cc: carol@example.com\r\n"
            "Reply-To: reply@example.org\r\n"
            "Subject: Hello\r\n"
            "In-Reply-To: <parent@example.org>\r\n"
            "References: <root@example.org> <parent@example.org>\r\n"
            "X-Plain: printable ascii\r\n"
            "X-Tab: =?UTF-8?B?YQli?=\r\n"
            "X-Utf8: =?UTF-8?B?aMOp?=\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n");
  // The draft form adds Bcc; the sent form never has it.
  auto draft = build_draft_message(m);
  ASSERT_TRUE(draft.has_value());
  // One string spanning three fields pins the place of Bcc between Reply-To and Subject, not
  // merely its presence.
  EXPECT_NE(
      header_block(*draft).find("\r\nReply-To: reply@example.org\r\nBcc: hidden@example.com\r\nSubject: Hello\r\n"),
      std::string::npos);
  // Searches the full message, body included, for the hidden recipient.
  EXPECT_EQ(built->find("hidden@"), std::string::npos);
}

TEST(BuildOutgoing, GeneratedMessageIdsAreFreshAndNameTheDomain) {
  OutgoingMessage m = minimal();
  m.message_id.reset();
  const std::string first = *build_outgoing_message(m);
  const std::string second = *build_outgoing_message(m);
  // "Message-ID: <" is 13 characters long, and this works only because that field is the first in
  // the message.
  const auto id_of = [](const std::string& raw) { return raw.substr(13, raw.find(">\r\n") - 13); };
  const std::string id = id_of(first);
  // 32 hexadecimal digits, the at sign, and the 11 characters of "example.org".
  ASSERT_EQ(id.size(), 32u + 1 + 11);
  // The first character outside the set is the at sign at offset 32, so the 32 before it are all
  // lower-case hexadecimal.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), 32u);
  EXPECT_EQ(id.substr(32), "@example.org");
  EXPECT_NE(id_of(second), id);
  EXPECT_EQ(new_uuid_v4("d.example").size(), 32u + 10);
}

// Uses both bodies, an inline image and an attachment at once, which gives the deepest nesting the
// builder is tested with, and then checks it through the parser's view.
TEST(BuildOutgoing, BodyTreesRoundTripThroughTheParser) {
  OutgoingMessage m = minimal();
  m.subject = "Gr\u00fc\u00dfe \u00fcber alles";
  m.from = address("ann", "example.org", "J\u00fcrgen");
  // Holds a bare LF and a CRLF. Both must come out as one CRLF, so the existing pair must not gain
  // a second CR.
  m.body_text = "Line one\nZeile zw\u00f6lf\r\nend";
  m.body_html = "<p>Hello <img src=\"cid:logo@x\"></p>";
  m.inline_parts = {{"logo@x", "image/png", {0x89, 'P', 'N', 'G'}}};
  m.attachments = {{"../secret/r\u00e9sum\u00e9.pdf", "application/pdf", {'%', 'P', 'D', 'F'}}};
  auto built = build_outgoing_message(m);
  ASSERT_TRUE(built.has_value());
  // Looks at every line end in both directions, since a stray CR or LF would be read differently
  // by different receivers.
  for (std::size_t i = 0; i < built->size(); ++i) {
    if ((*built)[i] == '\n') {
      ASSERT_TRUE(i > 0 && (*built)[i - 1] == '\r') << "bare LF at " << i;
    }
    if ((*built)[i] == '\r') {
      ASSERT_TRUE(i + 1 < built->size() && (*built)[i + 1] == '\n') << "bare CR at " << i;
    }
  }
  EXPECT_TRUE(is_valid_utf8(*built));

  auto parsed = parse_message(*built);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->subject, m.subject);
  ASSERT_EQ(parsed->from.size(), 1u);
  EXPECT_EQ(parsed->from[0].canonical_display, "J\u00fcrgen <ann@example.org>");
  EXPECT_EQ(parsed->message_id, "fixed@example.org");
  EXPECT_EQ(parsed->text, "Line one\r\nZeile zw\u00f6lf\r\nend");
  ASSERT_EQ(parsed->attachments.size(), 2u);
  // mixed( related( alternative(text, html), image ), attachment ): in message order.
  EXPECT_EQ(parsed->attachments[1].part_id, "2");
  // The shown name has lost the "../secret/" that was in front of it.
  EXPECT_EQ(parsed->attachments[1].filename.name, "r\u00e9sum\u00e9.pdf");
  EXPECT_FALSE(parsed->attachments[1].inline_);
  EXPECT_EQ(parsed->attachments[1].size_bytes, 4u);
  // Part ids count children from 1 at each level: the related part is child 1 of the mixed one,
  // and the image is child 2 within it.
  EXPECT_EQ(parsed->attachments[0].part_id, "1.2");
  EXPECT_EQ(parsed->attachments[0].content_id, "logo@x");
  EXPECT_TRUE(parsed->attachments[0].inline_);
  // The three nested containers and the text parts inside the innermost make four levels.
  EXPECT_EQ(parsed->max_depth, 4u);
  EXPECT_NE(built->find("Content-Type: multipart/related"), std::string::npos);
  EXPECT_NE(built->find("type=\"multipart/alternative\""), std::string::npos);
}

// The multipart boundaries are random: each is named by its order of first
// appearance, so two builds of one message compare byte for byte.
std::string with_numbered_boundaries(std::string text) {
  // All boundaries are collected before any is replaced, because the iterator points into the text
  // and replacing would invalidate it.
  const std::regex parameter("boundary=\"([^\"]+)\"");
  std::vector<std::string> boundaries;
  for (std::sregex_iterator it(text.begin(), text.end(), parameter), end; it != end; ++it) {
    boundaries.push_back((*it)[1].str());
  }
  for (std::size_t i = 0; i < boundaries.size(); ++i) {
    const std::string name = "boundary-" + std::to_string(i);
    // Goes through the whole text, since a boundary stands in its parameter and again in each
    // delimiter line. The search resumes after the inserted name.
    for (std::size_t at = text.find(boundaries[i]); at != std::string::npos;
         at = text.find(boundaries[i], at + name.size())) {
      text.replace(at, boundaries[i].size(), name);
    }
  }
  return text;
}

// A message built from a form it owns (whose part contents it lets go while
// writing) is the one built from a borrowed form, for every body tree: with
// parts large enough to be written in many pieces, every byte value, and
// parts that are empty.
TEST(BuildOutgoing, AnOwnedFormBuildsTheSameMessage) {
  std::vector<std::uint8_t> every_byte(300'000);
  // Seven is odd, so every full run of 256 bytes holds each value once, and i / 256 shifts each
  // run by one: byte 0 is 0 and byte 256 is 1. Pieces written twice or in the wrong order would
  // therefore show.
  for (std::size_t i = 0; i < every_byte.size(); ++i) every_byte[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  // The first form stays as it is and covers a message with a single text body and no multipart.
  std::vector<OutgoingMessage> forms(4, minimal());
  forms[1].body_text = std::string(200'000, 'x') + "\n.\nend";
  forms[1].attachments = {{"big.bin", "application/octet-stream", every_byte}};
  forms[2].body_html = "<p>Hello <img src=\"cid:logo@x\"></p>";
  forms[2].inline_parts = {{"logo@x", "image/png", every_byte}};
  forms[2].attachments = {{"empty.txt", "text/plain", {}}, {"r\u00e9sum\u00e9.pdf", "application/pdf", {'%', 'P'}}};
  // Leaves no body at all, only an attachment of zero bytes, which must not be taken for an empty
  // part.
  forms[3].body_text.reset();
  forms[3].attachments = {{"only.bin", "application/octet-stream", {0, 0, 0}}};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(i);
    auto borrowed = build_outgoing_message(forms[i]);
    ASSERT_TRUE(borrowed.has_value());
    // The build may empty the form it is given, so a copy is moved and forms[i] stays whole for
    // the count below.
    OutgoingMessage owned_form = forms[i];
    auto owned = build_outgoing_message(std::move(owned_form));
    ASSERT_TRUE(owned.has_value());
    EXPECT_EQ(with_numbered_boundaries(*owned), with_numbered_boundaries(*borrowed));
    const auto listed = parse_message(*owned);
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->attachments.size(), forms[i].attachments.size() + forms[i].inline_parts.size());
  }
  // The owned build's content decodes back to the bytes given.
  OutgoingMessage owned_form = forms[1];
  auto owned = build_outgoing_message(std::move(owned_form));
  ASSERT_TRUE(owned.has_value());
  // Equality of the two builds would also hold if both were wrong in the same way, so the large
  // part is decoded and compared with its source.
  auto content = attachment_content(*owned, 0);
  ASSERT_TRUE(content.has_value() && content->has_value());
  EXPECT_EQ((*content)->bytes, std::string(every_byte.begin(), every_byte.end()));
}

// With neither body set, the message still gets an empty text/plain part and no multipart wrapper.
TEST(BuildOutgoing, SingleBodiesAndNone) {
  OutgoingMessage none = minimal();
  none.body_text.reset();
  auto empty = build_outgoing_message(none);
  ASSERT_TRUE(empty.has_value());
  EXPECT_NE(empty->find("Content-Type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_EQ(empty->find("multipart"), std::string::npos);

  OutgoingMessage html = minimal();
  html.body_text.reset();
  html.body_html = "<p>x</p>";
  html.inline_parts = {{"i@x", "image/gif", {1}}};
  auto related = build_outgoing_message(html);
  ASSERT_TRUE(related.has_value());
  EXPECT_NE(related->find("multipart/related"), std::string::npos);
  EXPECT_NE(related->find("type=\"multipart/alternative\""), std::string::npos);
  EXPECT_EQ(related->find("Content-Type: multipart/alternative"), std::string::npos);
}

}  // namespace
}  // namespace larkspine::mail::mime

namespace larkspine::mail::mime {
namespace {

// RFC 2047 allows encoded words of 75 characters; the library's own encoder
// wrote up to 121 for long runs of non-ASCII text. Subjects, display names and
// custom fields keep within it and decode back exactly.
TEST(BuildOutgoing, EncodedWordsStayWithin75CharactersAndDecodeBack) {
  // Of 75 characters, "=?UTF-8?B?" and "?=" take 12, leaving room for 60 of base64, or 45 bytes.
  // That is not a multiple of four, so cutting at a fixed size would split an emoji.
  std::string four_byte;
  for (int i = 0; i < 40; ++i) four_byte += "\U0001F600";  // emoji: four bytes each
  std::string mixed_widths;
  for (int i = 0; i < 30; ++i) mixed_widths += "a\u00e9\u65e5\U0001F600";  // one, two, three and four bytes
  std::string greetings;
  // The double blanks inside must survive decoding, although blanks between two encoded words are
  // dropped by readers.
  for (int i = 0; i < 30; ++i) greetings += i == 0 ? "Gr\u00fc\u00dfe" : " Gr\u00fc\u00dfe  aus";
  // The first text has its only non-ASCII character after 80 plain ones, so the long ASCII run
  // needs splitting as well.
  const std::vector<std::string> texts = {std::string(80, 'x') + "\u00fc",
                                          [] {
                                            std::string s;
                                            for (int i = 0; i < 80; ++i) s += "\u00fc";
                                            return s;
                                          }(),
                                          [] {
                                            std::string s;
                                            for (int i = 0; i < 8; ++i)
                                              s += "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8";
                                            return s;
                                          }(),
                                          four_byte,
                                          mixed_widths,
                                          greetings,
                                          "x\u00e9"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    OutgoingMessage m = minimal();
    m.subject = text;
    m.from = address("ann", "example.org", text);
    // A plain name stands between two encoded ones, to show that each address is treated
    // separately and "Carol" is read back unharmed.
    m.to = {address("bob", "example.com", text), address("carol", "example.com", "Carol"),
            address("dave", "example.com", "\u00c9ve " + text)};
    // The 70 character name with its colon and blank takes 72 columns. No encoded word fits into
    // the 4 left of 76, so the field must fold before its first word.
    m.custom_headers = {{"X-Note", text}, {std::string(70, 'X'), text}};
    auto built = build_outgoing_message(m);
    ASSERT_TRUE(built.has_value());
    for (const std::string& name : std::vector<std::string>{"Subject", "From", "To", "X-Note", std::string(70, 'X')}) {
      expect_short_encoded_words(raw_field(*built, name));
    }
    auto parsed = parse_message(*built);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->subject, text);
    ASSERT_EQ(parsed->from.size(), 1u);
    EXPECT_EQ(parsed->from[0].display_name, text);
    ASSERT_EQ(parsed->to.size(), 3u);
    EXPECT_EQ(parsed->to[0].display_name, text);
    EXPECT_EQ(parsed->to[0].local_part + "@" + parsed->to[0].domain, "bob@example.com");
    EXPECT_EQ(parsed->to[1].canonical_display, "Carol <carol@example.com>");
    EXPECT_EQ(parsed->to[2].display_name, "\u00c9ve " + text);
  }
}

// Long ASCII text that the library cannot fold, or that holds "=?", is
// written in encoded words of at most 75 characters that decode back exactly.
TEST(BuildOutgoing, LongAsciiTextStaysWithin75CharacterWords) {
  std::string words;
  while (words.size() < 1500) words += "word ";
  // Neither run of x or y has a blank to fold at within the line limit. The third text looks like
  // an encoded word and would be decoded by readers if it went out as it stands.
  const std::vector<std::string> texts = {std::string(1500, 'x'), std::string(100, 'y') + " short words after",
                                          "a =?utf-8?Q?x?= b", "tab\there " + std::string(200, 't')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    OutgoingMessage m = minimal();
    m.subject = text;
    m.custom_headers = {{"X-Note", text}};
    auto built = build_outgoing_message(m);
    ASSERT_TRUE(built.has_value());
    for (const std::string name : {"Subject", "X-Note"}) {
      const std::string field = raw_field(*built, name);
      // The words must not be labelled us-ascii, even though the text is pure ASCII.
      EXPECT_EQ(field.find("us-ascii"), std::string::npos) << field;
      expect_short_encoded_words(field);
    }
    auto parsed = parse_message(*built);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->subject, text);
  }
  // ASCII that folds at its blanks goes out as it stands.
  OutgoingMessage m = minimal();
  m.subject = words;
  auto built = build_outgoing_message(m);
  ASSERT_TRUE(built.has_value());
  const std::string field = raw_field(*built, "Subject");
  EXPECT_EQ(field.find("=?"), std::string::npos);
  // The last line has no CRLF, so end becomes npos, the rest is measured once, and the loop stops.
  for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 2) {
    end = field.find("\r\n", start);
    EXPECT_LE(field.substr(start, end == std::string::npos ? end : end - start).size(), 78u);
  }
}

// The file name and charset of every attachment as Python's email package
// reads them (a receiver that knows RFC 2231 and encoded words): one line per
// attachment, the name in hexadecimal UTF-8, then the charset or "-".
std::vector<std::string> as_python_reads(const std::string& raw) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  std::string path = (dir / "larkspine-build-XXXXXX").string();
  // mkstemp writes the chosen name over the X characters in place, so path names the real file
  // from here on.
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  ::close(fd);
  // The script stands in single quotes for the shell, so it may contain only double quotes. The
  // default policy is needed for iter_attachments and for decoded file names.
  const std::string command =
      "/usr/bin/python3 -c '"
      "import sys, email, email.policy\n"
      "m = email.message_from_bytes(open(sys.argv[1], \"rb\").read(), policy=email.policy.default)\n"
      "for part in m.iter_attachments():\n"
      "    print(part.get_filename().encode().hex(), part.get_content_charset() or \"-\")\n"
      "' " +
      path;
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 4096> buffer{};
  // When the pipe could not be opened the loop is skipped, and the exit check below reports the
  // failure.
  for (std::size_t n = 0; pipe != nullptr && (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) {
    output.append(buffer.data(), n);
  }
  // The exit status is nonzero when the script throws, for instance on a part without a file name,
  // so a partial listing does not pass unnoticed.
  EXPECT_EQ(pipe != nullptr ? ::pclose(pipe) : -1, 0);
  std::filesystem::remove(path);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end = 0; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

std::string hex_of(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // The cast comes first because char may be signed: a byte such as 0xC3 would be negative and
    // index outside the table. Digits are lower case to match Python's hex().
    out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
  }
  return out;
}

// Receivers read each name exactly as the sender's file was named, and each
// text attachment in the charset of its bytes.
TEST(BuildOutgoing, AttachmentNamesAndCharsetsReachReceiversExactly) {
  std::string long_name;
  while (long_name.size() < 170) long_name += "\u65e5\u672c\u8a9e r\u00e9sum\u00e9 ";
  // One round adds 19 bytes, so nine rounds reach 171, and the name ends at 175 bytes, too long
  // for a single header line.
  long_name += ".pdf";
  const std::vector<std::uint8_t> pdf = {'%', 'P', 'D', 'F'};
  const std::string utf8_text = "Gr\u00fc\u00dfe, \u65e5\u672c\n";
  struct Row {
    std::string filename, content_type;
    std::vector<std::uint8_t> bytes;
    std::string charset;  // as the receiver reads it
  };
  // The names hold what a header could misread: quotes, backslashes, semicolons, the percent,
  // apostrophe and star of RFC 2231, and an encoded word that must stay literal. The text rows
  // show how a charset is chosen: us-ascii for plain bytes, utf-8 for valid UTF-8, none for other
  // bytes, and a charset already in the type is kept.
  const Row rows[] = {
      {"report.pdf", "application/pdf", pdf, "-"},
      {"=?UTF-8?B?ZXZpbC5leGU=?=.pdf", "application/pdf", pdf, "-"},
      {"back\\slash.pdf", "application/pdf", pdf, "-"},
      {"say \"hi\".pdf", "application/pdf", pdf, "-"},
      {"a;b=c; filename=x.exe", "application/pdf", pdf, "-"},
      {"it's 100% *done*.pdf", "application/pdf", pdf, "-"},
      {"r\u00e9sum\u00e9 \u65e5\u672c.pdf", "application/pdf", pdf, "-"},
      {long_name, "application/pdf", pdf, "-"},
      {std::string(150, 'n') + ".pdf", "application/pdf", pdf, "-"},
      {"notes.txt", "text/plain", {utf8_text.begin(), utf8_text.end()}, "utf-8"},
      {"plain.txt", "text/plain", {'h', 'i', '\n'}, "us-ascii"},
      {"latin1.txt", "text/plain", {'c', 'a', 'f', 0xE9, '\n'}, "-"},  // not UTF-8: no charset claimed
      {"given.txt", "text/plain; charset=iso-8859-1", {'c', 'a', 'f', 0xE9, '\n'}, "iso-8859-1"},
      {"page.html", "text/html", {utf8_text.begin(), utf8_text.end()}, "utf-8"},
  };
  OutgoingMessage m = minimal();
  for (const Row& row : rows) m.attachments.push_back({row.filename, row.content_type, row.bytes});
  auto built = build_outgoing_message(m);
  ASSERT_TRUE(built.has_value());
  // Folded names keep every line of the header within 78 characters.
  const std::string header_lines = built->substr(0, built->rfind("\r\n--"));
  for (std::size_t start = 0, end = 0; (end = header_lines.find("\r\n", start)) != std::string::npos; start = end + 2) {
    const std::string line = header_lines.substr(start, end - start);
    // A long name is spread over several parameters, each with "filename" on its line, so
    // continuation lines are measured too.
    if (line.find("filename") != std::string::npos) {
      EXPECT_LE(line.size(), 78u) << line;
    }
  }
  const std::vector<std::string> read = as_python_reads(*built);
  // Must stop the test on a mismatch, since the loop indexes rows by the position in read.
  ASSERT_EQ(read.size(), std::size(rows));
  for (std::size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(rows[i].filename);
    EXPECT_EQ(read[i], hex_of(rows[i].filename) + " " + rows[i].charset);
  }
  // The product's own parser reads the same names, in the order they were attached.
  auto parsed = parse_message(*built);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->attachments.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    // Compares raw_name, the name as it was sent, because the shown name may have been altered, as
    // the path in an earlier test was.
    EXPECT_EQ(parsed->attachments[i].filename.raw_name, rows[i].filename);
  }
}

// Domains go out in their ASCII form (UTS #46, as the sanitiser's URL hosts:
// "stra\u00dfe" is not mapped to "strasse"), also in the generated Message-ID;
// a local part stays as written (sent under SMTPUTF8); a domain with no
// ASCII form is refused by the field's name.
TEST(BuildOutgoing, NonAsciiDomainsAreWrittenInTheirAsciiForm) {
  // An empty second member means the domain must be refused.
  const struct {
    std::string domain;
    std::optional<std::string> ascii;
  } domains[] = {
      {"example.org", "example.org"},
      {"Example.ORG", "Example.ORG"},  // ASCII as written
      {"b\u00fccher.example", "xn--bcher-kva.example"},
      {"B\u00dcCHER.Example", "xn--bcher-kva.example"},
      {"stra\u00dfe.example", "xn--strae-oqa.example"},
      {"\uff45\uff58\u00e4mple.test", "xn--exmple-cua.test"},  // full-width letters mapped
      {"a\u200db.example", std::nullopt},                      // a joiner where none may stand
      {"b\u00fc%41.example", std::nullopt},
      {"\uff11\uff12\uff17.\uff10.\uff10.\uff11", std::nullopt},  // maps to an IPv4 address
  };
  for (const auto& d : domains) EXPECT_EQ(outgoing_domain(d.domain), d.ascii) << d.domain;

  OutgoingMessage m = minimal();
  // With no id set, one is generated from the domain of From, so the last check here covers its
  // ASCII form.
  m.message_id.reset();
  m.from = address("ann", "b\u00fccher.example", "Ann");
  m.to = {address("bob", "b\u00fccher.example"), address("x", "stra\u00dfe.example"),
          address("j\u00fcrgen", "example.test")};
  m.cc = {address("carol", "example.com")};
  auto built = build_outgoing_message(m);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(raw_field(*built, "From"), "From: Ann <ann@xn--bcher-kva.example>");
  EXPECT_EQ(raw_field(*built, "To"),
            "To: bob@xn--bcher-kva.example, x@xn--strae-oqa.example, j\u00fcrgen@example.test");
  // Only the end is compared, as the part before the at sign is random.
  EXPECT_TRUE(raw_field(*built, "Message-ID").ends_with("@xn--bcher-kva.example>"));

  OutgoingMessage refused = minimal();
  refused.cc = {address("bob", "a\u200db.example")};
  // This variable hides the helper function of the same name within the test, so the error is read
  // from the result directly.
  auto refusal = build_outgoing_message(refused);
  ASSERT_FALSE(refusal.has_value());
  // The diagnostic is the field that held the address, not the domain that failed.
  EXPECT_EQ(refusal.error().diagnostic, "cc");
}

}  // namespace
}  // namespace larkspine::mail::mime
