// Messages as real senders write them: stray NULs and controls in header
// fields, unpadded Base64, body text that quotes header fields, bodies split
// into several parts, broken boundaries and old line ends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <larkspine/mail/core/base64.hpp>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime {
namespace {

using namespace std::string_literals;

// A refused message is recorded as a failure and replaced by an empty ParsedMessage, so the caller
// goes on. The fatal ASSERT macros cannot be used here because they return without a value; a test
// that indexes attachments has to check their count first.
ParsedMessage parsed(const std::string& raw) {
  auto result = parse_message(raw);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().diagnostic.value_or(""));
  return result.value_or(ParsedMessage{});
}

// Keeps the order of the list, so a comparison checks which addresses were kept and in what order.
std::vector<std::string> displays(const std::vector<MailboxAddress>& list) {
  std::vector<std::string> out;
  for (const MailboxAddress& a : list) out.push_back(a.canonical_display);
  return out;
}

TEST(ParseRealWorld, NulNeverEndsAHeaderValue) {
  // The s suffix is needed: it gives the literal its full length, while a conversion from a plain
  // char pointer would end at the first NUL and test a much shorter message.
  const ParsedMessage m = parsed(
      "From: boss@company.example\0@attacker.example\n"
      "Sender: Boss\0x <boss@company.example>\n"
      "To: ok@example.com, cut@example.com\0.attacker.example\n"
      "Subject: a\0b\n"
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\n\nbody \0 stays\n"
      "--b\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename=\"evil.exe\0.pdf\"\n\n\0\1\n--b--\n"s);
  // The whole value reaches the address check, which refuses it: no prefix is taken.
  EXPECT_TRUE(m.from.empty());
  ASSERT_TRUE(m.sender.has_value());
  EXPECT_EQ(m.sender->canonical_display, "Boss x <boss@company.example>");
  EXPECT_EQ(displays(m.to), std::vector<std::string>{"ok@example.com"});
  // In shown header text the NUL becomes a blank, whereas in the file name below it is left out.
  EXPECT_EQ(m.subject, "a b");
  EXPECT_EQ(m.text, "body \0 stays"s);  // body bytes are not header text
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename.name, "evil.exe.pdf");
  // The attachment body is the two bytes 0x00 and 0x01, both counted.
  EXPECT_EQ(m.attachments[0].size_bytes, 2u);

  // The pre-scan counts NULs like any other byte of a header line.
  const std::string line = "X-Pad: " + std::string(MAX_HEADER_LINE_BYTES - 7, '\0');
  // The field name, colon and blank take 7 bytes and the padding the rest, so this line has
  // exactly the permitted length. The next message adds a single NUL and goes over.
  EXPECT_TRUE(parse_message("From: a@b.example\n" + line + "\n\nx\n").has_value());
  auto refused = parse_message("From: a@b.example\n" + line + "\0\n\nx\n"s);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "header line exceeds MAX_HEADER_LINE_BYTES");
}

TEST(ParseRealWorld, ControlsInShownHeaderTextsBecomeBlanks) {
  struct Row {
    std::string header, subject, from;
  };
  // Each control gives one blank: CR LF becomes two, and the two UTF-8 bytes of NEL become one.
  // The blanks already around a control stay, which makes three in "plain   text". The literal
  // with \x7f is split because a following "b" would be read as a further hex digit of the escape.
  const Row rows[] = {
      // CR LF ESC inside an encoded word ("a\r\nb\x1b" "c"), a tab kept.
      {"Subject: =?utf-8?B?YQ0KYhtj?=\tx\nFrom: a@b.example\n", "a  b c\tx", "a@b.example"},
      {"Subject: =?utf-8?Q?DEL=7Fand_NEL=C2=85end?=\nFrom: =?utf-8?Q?Ann=1B=5B31m?= <a@b.example>\n", "DEL and NEL end",
       "Ann [31m <a@b.example>"},
      {"Subject: plain \x01 text\nFrom: \"Bo\x7f"
       "b\" <b@b.example>\n",
       "plain   text", "Bo b <b@b.example>"},
      // Not blank after the change: a name of controls only is no name.
      {"Subject: ok\nFrom: =?utf-8?Q?=0D=0A?= <c@b.example>\n", "ok", "c@b.example"},
      // Other characters stay as they are.
      {"Subject: =?utf-8?Q?K=C3=A4se_=E2=82=AC?=\nFrom: a@b.example\n", "K\u00e4se \u20ac", "a@b.example"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.header);
    const ParsedMessage m = parsed(row.header + "\nbody\n");
    EXPECT_EQ(m.subject, row.subject);
    EXPECT_EQ(displays(m.from), std::vector<std::string>{row.from});
  }
  // The same rule holds for the name of an address group, where the encoded line feed turns into a
  // blank.
  const ParsedMessage groups = parsed("From: a@b.example\nTo: =?utf-8?Q?Team=0Aone?=: x@b.example;\n\nbody\n");
  EXPECT_EQ(groups.group_names, std::vector<std::string>{"Team one"});
}

TEST(ParseRealWorld, BidiAndInvisibleCharactersLeaveShownHeaderTexts) {
  // A right-to-left override makes the rest of the name read backwards, so the
  // true address shows reversed beside a fake one.
  const ParsedMessage m = parsed(
      "From: =?utf-8?Q?Bank_=E2=80=AElpmaxe=2Eknab=40ecivres?= <moc.rekcatta@live.example>\n"
      "Sender: =?utf-8?Q?=E2=81=A6Desk=E2=81=A9_=E2=80=AA=E2=80=AB=E2=80=AC=E2=80=AD?= <desk@b.example>\n"
      "To: =?utf-8?Q?Te=E2=80=8Bam=E2=81=A7=E2=81=A8?=: x@b.example;\n"
      "Subject: =?utf-8?Q?Invoice_=E2=80=AEfdp.exe=EF=BB=BF=C2=AD?=\n\nbody\n");
  // The name left once the override is gone holds an "@": the address is shown alone.
  EXPECT_EQ(displays(m.from), std::vector<std::string>{"moc.rekcatta@live.example"});
  ASSERT_TRUE(m.sender.has_value());
  // The two blanks are meant: one is the "_" at the end of the encoded word, which stays when the
  // format characters after it go, and the other separates the name from the address.
  EXPECT_EQ(m.sender->canonical_display, "Desk  <desk@b.example>");
  EXPECT_EQ(m.group_names, std::vector<std::string>{"Team"});
  // Format characters are removed without a blank in their place, unlike controls: U+202E, U+FEFF
  // and U+00AD all vanish from this subject.
  EXPECT_EQ(m.subject, "Invoice fdp.exe");
  // A name of format characters alone is no name.
  const ParsedMessage only = parsed("From: =?utf-8?Q?=E2=80=AE=E2=80=8F?= <a@b.example>\n\nbody\n");
  EXPECT_EQ(displays(only.from), std::vector<std::string>{"a@b.example"});
}

TEST(ParseRealWorld, PercentEscapedNulInAFileNameIsARawNul) {
  // Wraps the given fields in the second part of a multipart message and returns the file name
  // found there. The fields come without a final line end. If no attachment was found the failure
  // is recorded and an empty result returned, so index 0 is not read.
  auto only_attachment = [](const std::string& fields) {
    const ParsedMessage m = parsed(
        "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n"
        "--b\n" +
        fields + "\n\nAAAA\n--b--\n");
    EXPECT_EQ(m.attachments.size(), 1u);
    return m.attachments.empty() ? SafeFileName{} : m.attachments[0].filename;
  };
  // The reference for the forms below: a NUL written as a raw byte inside a quoted file name.
  const SafeFileName raw_nul = only_attachment(
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"report.pdf\0.exe\""s);
  EXPECT_EQ(raw_nul.name, "report.pdf.exe");
  // The raw name keeps a mark where the NUL stood, U+0080, while the cleaned name drops it and
  // reports a control character.
  EXPECT_EQ(raw_nul.raw_name, "report.pdf\u0080.exe");
  EXPECT_EQ(raw_nul.findings, std::vector<FileNameFinding>{FileNameFinding::ControlCharacter});

  // The forms differ in charset label, language tag, splitting into sections, and the field that
  // holds the name. In the last one the disposition has no file name and the name parameter of
  // Content-Type is used.
  const char* const escaped[] = {
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*=UTF-8''report.pdf%00.exe",
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
      "filename*=us-ascii'en'report.pdf%00.exe",
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
      "filename*=iso-8859-1''report.pdf%00.exe",
      // Sections: the charset comes from the first.
      "Content-Type: application/octet-stream\nContent-Disposition: attachment;\n filename*0*=utf-8''report.pdf;"
      " filename*1*=%00.exe",
      "Content-Type: application/octet-stream; name*=UTF-8''report.pdf%00.exe\nContent-Disposition: attachment",
  };
  for (const char* fields : escaped) {
    SCOPED_TRACE(fields);
    // The whole structures are compared, so raw name, findings and flags must match the raw NUL
    // too, not just the final name.
    EXPECT_EQ(only_attachment(fields), raw_nul);
  }
  // Another charset still gets a control, so the name is not cut either.
  const SafeFileName other = only_attachment(
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; "
      "filename*=windows-1252''r%E9port%00.exe");
  // The %E9 shows that the value was really decoded as windows-1252, and the text after the NUL is
  // still there.
  EXPECT_EQ(other.name, "r\u00e9port.exe");
  EXPECT_EQ(other.findings, std::vector<FileNameFinding>{FileNameFinding::ControlCharacter});
  // Percent signs in a plain value are its own text.
  EXPECT_EQ(only_attachment("Content-Type: application/octet-stream\n"
                            "Content-Disposition: attachment; filename=\"100%00.txt\"")
                .name,
            "100%00.txt");
}

TEST(ParseRealWorld, Base64WithoutFinalPaddingKeepsTheLastBytes) {
  struct Row {
    const char* encoded;
    std::string decoded;
    bool word_decodes = true;  // a character outside the alphabet leaves an encoded word as it stands
  };
  // Seven characters are one group of four and three left over: 3 + 2 = 5 bytes, "hello". Six give
  // 3 + 1 = 4, "hell". In "aGVsbG8gd" the ninth character holds 6 bits, too few for a byte, so it
  // is dropped and the 6 bytes "hello " remain. The "*" is skipped in a body.
  const Row rows[] = {{"aGVsbG8", "hello"},  {"aGVsbA", "hell"},           {"XXX", "]u"},
                      {"aGVsbG8=", "hello"}, {"aGV*sbG8", "hello", false}, {"aGVsbG8gd", "hello "}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.encoded);
    // The same encoded text goes into the subject, the text part, and the name and body of the
    // attachment, so header and body decoding are tried on identical input.
    const std::string raw = std::string("From: a@b.example\nSubject: =?utf-8?B?") + row.encoded +
                            "?=\nContent-Type: multipart/mixed; boundary=b\n\n"
                            "--b\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\n" +
                            row.encoded + "\n--b\nContent-Type: application/octet-stream; name=\"=?utf-8?B?" +
                            row.encoded + "?=\"\nContent-Transfer-Encoding: base64\n\n" + row.encoded + "\n--b--\n";
    const ParsedMessage m = parsed(raw);
    EXPECT_EQ(m.subject, row.word_decodes ? row.decoded : "=?utf-8?B?" + std::string(row.encoded) + "?=");
    EXPECT_EQ(m.text, row.decoded);
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].size_bytes, row.decoded.size());
  }
  // Each word is decoded on its own, also when padded words stand side by side.
  const ParsedMessage words = parsed(
      "From: =?utf-8?B?Sm9lIFNtaXRo?= <j@b.example>\n"
      "Subject: =?utf-8?B?aGVsbG8=?= =?utf-8?B?IHdvcmxk?= =?UTF-8?b?IQ?=\n\nx\n");
  // The blanks between neighbouring encoded words are dropped; the one that shows is encoded at
  // the start of " world". "IQ" has no padding and still gives "!".
  EXPECT_EQ(words.subject, "hello world!");
  EXPECT_EQ(displays(words.from), std::vector<std::string>{"Joe Smith <j@b.example>"});
}

// Not allowed for message/rfc822, but sent: the message is shown with the
// encapsulated one offered as a file, its content decoded.
TEST(ParseRealWorld, AnEncapsulatedMessageInBase64OrQuotedPrintableIsAnAttachment) {
  // Ends in a line end, which the size and byte comparisons below need to find again after
  // decoding.
  const std::string inner = "From: c@d.example\nSubject: inner\n\nInner text.\n";
  const std::string base64 = base64_encode(inner);
  struct Row {
    std::string name, part_header, body, mime_type;
  };
  // In the quoted-printable row "=" at a line end is a soft break that joins "inn" and "er", and
  // "=20" is a blank, so it decodes to the same bytes as the Base64 rows. Type and encoding are
  // written in mixed case there, and the reported type is lower case.
  const Row rows[] = {
      {"base64", "Content-Type: message/rfc822\nContent-Transfer-Encoding: base64\n", base64, "message/rfc822"},
      {"quoted-printable, the fields the other way round",
       "Content-Transfer-Encoding: Quoted-Printable\nContent-Type: MESSAGE/GLOBAL\n",
       "From: c@d.example\nSubject: inn=\ner\n\nInner=20text.\n", "message/global"},
      {"values on continuation lines", "Content-Type:\n message/rfc822\nContent-Transfer-Encoding:\n\tbase64\n", base64,
       "message/rfc822"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The line end put before the closing delimiter belongs to the delimiter, not to the
    // encapsulated content.
    const std::string raw =
        "From: a@b.example\nContent-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\n"
        "Outer text.\n--x\n" +
        row.part_header + "\n" + row.body + "\n--x--\n";
    const ParsedMessage m = parsed(raw);
    EXPECT_EQ(m.text, "Outer text.");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].part_id, "2");
    EXPECT_EQ(m.attachments[0].mime_type, row.mime_type);
    // The size is that of the decoded message, not of its encoded form.
    EXPECT_EQ(m.attachments[0].size_bytes, inner.size());
    EXPECT_FALSE(m.attachments[0].inline_);
    auto content = attachment_content(raw, 0);
    // The result has two layers, an outer one for parsing and an inner one for whether the
    // attachment exists; both must hold a value before the content is read.
    ASSERT_TRUE(content.has_value() && content->has_value());
    EXPECT_EQ((*content)->bytes, inner);
    EXPECT_EQ((*content)->mime_type, row.mime_type);
  }
  // The whole message, and a message nested in one in the same way.
  const std::string top = "From: a@b.example\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n";
  // One layer of the same kind inside another. Just the outer layer is decoded: there is one
  // attachment, and its size is that of this string with its inner Base64 still in place.
  const std::string nested_inner =
      "From: c@d.example\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n\n" + base64 + "\n";
  for (const std::string& body : {inner, nested_inner}) {
    const ParsedMessage m = parsed(top + base64_encode(body) + "\n");
    ASSERT_EQ(m.attachments.size(), 1u);
    // A message that is not multipart has a single part, numbered "1"; inside the multipart above
    // the encapsulated message was the second child, "2".
    EXPECT_EQ(m.attachments[0].part_id, "1");
    EXPECT_EQ(m.attachments[0].mime_type, "message/rfc822");
    EXPECT_EQ(m.attachments[0].size_bytes, body.size());
  }
  // Text quoting such fields is text.
  const ParsedMessage quoting = parsed(
      "From: a@b.example\n\nWrite these lines:\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n");
  EXPECT_EQ(quoting.text, "Write these lines:\nContent-Type: message/rfc822\nContent-Transfer-Encoding: base64\n");
  EXPECT_TRUE(quoting.attachments.empty());
}

// Senders write windows-1252 under these labels; browsers read it so.
TEST(ParseRealWorld, Latin1AndAsciiLabelsAreReadAsWindows1252) {
  struct Row {
    std::string name, content_type, body, text, html;
  };
  // The bytes 0x93, 0x94, 0x80, 0x96 and 0x85 are control codes in ISO-8859-1 proper, but curly
  // quotes, the euro sign, an en dash and an ellipsis in windows-1252. 0xE9 is the same letter in
  // both.
  const std::string smart = "\x93quoted\x94 \x80 5 \x96 6 \x85 caf\xe9";
  const std::string shown = "\u201cquoted\u201d \u20ac 5 \u2013 6 \u2026 caf\u00e9";
  // Two rows hold the bytes C3 A9 under different labels: us-ascii reads them as UTF-8, one
  // letter, while iso-8859-1 reads two characters. Byte 0x81 has no character in windows-1252; the
  // text keeps it as U+0081 and the HTML shows U+FFFD.
  const Row rows[] = {
      {"iso-8859-1 text", "text/plain; charset=iso-8859-1", smart, shown, shown},
      {"other spellings of the label", "text/plain; charset=\"Latin1\"", smart, shown, shown},
      {"us-ascii text", "text/plain; charset=us-ascii", smart, shown, shown},
      {"no charset at all", "text/plain", smart, shown, shown},
      {"iso-8859-1 HTML", "text/html; charset=ISO-8859-1", "<p>" + smart + "</p>", shown, "<p>" + shown + "</p>"},
      {"us-ascii HTML", "text/html; charset=us-ascii", "<p>" + smart + "</p>", shown, "<p>" + shown + "</p>"},
      {"windows-1252 with a byte it leaves undefined", "text/plain; charset=windows-1252", "\x80\x81", "\u20ac\u0081",
       "\u20ac\ufffd"},
      // US-ASCII that is UTF-8 stays UTF-8; Latin-1 is Latin-1, whatever the bytes.
      {"us-ascii holding UTF-8", "text/plain; charset=us-ascii", "caf\xc3\xa9 \xe2\x80\x93", "caf\u00e9 \u2013",
       "caf\u00e9 \u2013"},
      {"iso-8859-1 that looks like UTF-8", "text/plain; charset=iso-8859-1", "\xc3\xa9", "\u00c3\u00a9",
       "\u00c3\u00a9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ParsedMessage m = parsed("From: a@b.example\nContent-Type: " + row.content_type + "\n\n" + row.body);
    EXPECT_EQ(m.text, row.text);
    // Plain text yields HTML as well. It equals the text here because the samples hold no line end
    // and nothing that needs escaping.
    EXPECT_EQ(m.sanitized_html, row.html);
  }
  // Encoded words under these labels too.
  const ParsedMessage words = parsed(
      "From: =?iso-8859-1?Q?=93Ann=94?= <a@b.example>\n"
      "Subject: =?ISO-8859-1?Q?=93hi=94_=80?= =?us-ascii?B?lg==?= =?iso-8859-1*en?Q?=85?=\n\nx\n");
  // Three words under three labels join without blanks: the second is Base64 for byte 0x96, the en
  // dash, and the third carries a language tag after "*" that does not disturb the charset.
  EXPECT_EQ(words.subject, "\u201chi\u201d \u20ac\u2013\u2026");
  EXPECT_EQ(displays(words.from), std::vector<std::string>{"\u201cAnn\u201d <a@b.example>"});
}

// Turns each pair of digits into a byte, so "82b1" gives 0x82 0xB1. A single digit left at the end
// is ignored, and text that does not start as a number makes std::stoi throw.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Every label of the WHATWG Encoding Standard names its encoding, in bodies
// and in encoded words, also where the converter knows the encoding by
// another name.
TEST(ParseRealWorld, CharsetLabelsFollowTheEncodingStandard) {
  struct Row {
    std::string label, hex, text;
  };
  const std::string hello_ja = "\u3053\u3093\u306b\u3061\u306f";
  // The pair 8740 is a Windows addition to Shift_JIS and decodes under the plain label too.
  // x-user-defined maps 0x80 to 0xFF onto U+F780 to U+F7FF, so 0xFF becomes U+F7FF. Under
  // "replacement" the content is not decoded: the letter 0x41 gives one U+FFFD.
  const Row rows[] = {
      {"x-sjis", "82b182f182c982bf82cd", hello_ja},
      {"windows-31j", "82b182f182c982bf82cd8740", hello_ja + "\u2460"},
      {"shift_jis", "82b182f182c982bf82cd8740", hello_ja + "\u2460"},
      {" MS_Kanji ", "82b182f182c982bf82cd", hello_ja},
      {"gb_2312-80", "c4e3bac3", "\u4f60\u597d"},
      {"x-gbk", "c4e3bac38140", "\u4f60\u597d\u4e02"},
      {"gb2312", "c4e3bac38140", "\u4f60\u597d\u4e02"},
      {"x-mac-cyrillic", "8ff0e8e2e5f2", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"x-mac-ukrainian", "8ff0e8e2e5f2", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"ks_c_5601-1987", "bec8b3e7", "\uc548\ub155"},
      {"korean", "bec8b3e7", "\uc548\ub155"},
      {"x-x-big5", "a741a66e", "\u4f60\u597d"},
      {"x-euc-jp", "a4b3a4f3a4cba4c1a4cf", hello_ja},
      {"csiso2022jp", "1b244224332473244b2441244f1b2842", hello_ja},
      {"koi8-ru", "f0d2c9d7a6d4", "\u041f\u0440\u0438\u0432\u0456\u0442"},
      {"logical", "f9ece5ed", "\u05e9\u05dc\u05d5\u05dd"},
      {"tis-620", "cac7d1cab4d5", "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35"},
      {"866", "8fe0a8a2a5e2", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"l2", "5a61bff3b3e6", "Za\u017c\u00f3\u0142\u0107"},
      {"unicode-1-1-utf-8", "d09fd180d0b8d0b2d0b5d182", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"unicode", "1f0440043804320435044204", "\u041f\u0440\u0438\u0432\u0435\u0442"},
      {"utf-16be", "feff041f0440", "\u041f\u0440"},
      {"utf-16le", "feff041f0440", "\u041f\u0440"},  // the byte order mark decides
      {"x-user-defined", "41ff80", "A\uf7ff\uf780"},
      {"csiso2022kr", "1b2429430e3e4833670f", "\uc548\ub155"},
      {"hz-gb-2312", "7e7b44633a437e7d", "\u4f60\u597d"},
      {"replacement", "41", "\ufffd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string bytes = from_hex(row.hex);
    const ParsedMessage body =
        parsed("From: a@b.example\nContent-Type: text/plain; charset=\"" + row.label + "\"\n\n" + bytes);
    EXPECT_EQ(body.text, row.text);
    const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    std::string label = row.label;
    // Blanks around a label are allowed in the quoted charset parameter, but an encoded word may
    // not contain any, so they are removed for the subject.
    std::erase(label, ' ');
    const ParsedMessage word =
        parsed("From: a@b.example\nSubject: =?" + label + "?B?" + base64_encode(raw) + "?=\n\nx\n");
    EXPECT_EQ(word.subject, row.text);
  }
  // Q words under labels the converter knows by another name, and under one decoded here.
  const ParsedMessage q =
      parsed("From: a@b.example\nSubject: =?x-mac-cyrillic?Q?=8F=F0=E8=E2=E5=F2?= =?x-user-defined?Q?A_=80?=\n\nx\n");
  // "_" stands for a blank in a Q word, which is why one appears before U+F780 but none between
  // the two words.
  EXPECT_EQ(q.subject, "\u041f\u0440\u0438\u0432\u0435\u0442A \uf780");
}

// Every byte is escaped, letters included, so no byte of a sample can be taken for a quote, a
// semicolon or an escape of the parameter itself.
std::string percent_escaped(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    out += '%';
    // The cast comes before the shift because char may be signed: 0x82 would then be negative and
    // index before the table. As an unsigned byte it gives 8 and 2, hence "%82".
    out += kHex[static_cast<std::uint8_t>(c) >> 4];
    out += kHex[static_cast<std::uint8_t>(c) & 0xF];
  }
  return out;
}

// Legacy charsets as browsers decode them: each bad sequence is one U+FFFD
// and the rest of the text stays; the mail charsets of 7-bit escapes are
// decoded; ISO-2022-JP holds the Windows characters and half-width katakana.
// In bodies, encoded words and RFC 2231 file names alike (a name in two
// sections, split inside a character).
TEST(ParseRealWorld, LegacyCharsetsDecodeAroundBadSequences) {
  struct Row {
    std::string label, hex, text;
    // A row names the subject and file name just where they differ from the text. For 0x80 in
    // windows-31j the body keeps U+0080, the subject has a blank and the file name nothing.
    std::string subject = text;  // a control is shown as a blank there
    std::string name = text;     // and left out of a file name
  };
  const std::string kon = "\u3053", n = "\u3093", bad = "\ufffd";
  // In 82b1 8540 82f1 the middle pair has no character: it gives one U+FFFD, and its trail byte
  // 0x40 is read again as "@". Were the whole pair consumed, the "@" would be lost. "1f0440"
  // leaves half a UTF-16 unit, also one U+FFFD. In "411b2441421b2442" the escape ESC $ A is
  // unknown to ISO-2022-JP: ESC becomes U+FFFD and "$AB" is text, while the valid escape at the
  // end prints nothing.
  const Row rows[] = {
      {"shift_jis", "82b1ff82f1", kon + bad + n},
      {"x-sjis", "82b1854082f1", kon + bad + "@" + n},  // an unmapped pair whose trail is ASCII
      {"windows-31j", "82b180a082f1", kon + "\u0080" + bad + n, kon + " " + bad + n, kon + bad + n},
      {"euc-kr", "bec8ffb3e7", "\uc548" + bad + "\ub155"},
      {"ks_c_5601-1987", "bec8fe41b3e7", "\uc548" + bad + "A\ub155"},  // an unmapped pair, its trail ASCII
      {"big5", "a741ffa66e", "\u4f60" + bad + "\u597d"},
      {"gbk", "c4e380bac3", "\u4f60\u20ac\u597d"},
      {"gb18030", "c4e3ff81308130bac3", "\u4f60" + bad + "\u0080\u597d", "\u4f60" + bad + " \u597d",
       "\u4f60" + bad + "\u597d"},
      {"euc-jp", "a4b3ffa4f3", kon + bad + n},
      {"windows-1250", "5a6181bf", "Za\u0081\u017c", "Za \u017c", "Za\u017c"},
      {"windows-1253", "c1aae2", "\u0391" + bad + "\u03b2"},
      {"unicode", "1f0440", "\u041f" + bad},
      {"iso-2022-kr", "1b2429430e3e4833670f", "\uc548\ub155"},
      {"iso-2022-cn", "1b2429410e44633a430f", "\u4f60\u597d"},
      {"iso-2022-cn-ext", "1b2429410e44633a430f", "\u4f60\u597d"},
      {"hz-gb-2312", "7e7b44633a437e7d207e7e7e0d0a7e7b4463ff", "\u4f60\u597d ~\u4f60" + bad},  // "~" CR LF joins lines
      {"iso-2022-jp",
       "1b2442327135442921"
       "1b28427e",
       "\u4f1a\u8b70" + bad + "~"},
      {"iso-2022-jp",
       "1b244232713544"
       "2d212d6a1b2842",
       "\u4f1a\u8b70\u2460\u3231"},
      {"iso-2022-jp",
       "1b2849313233"
       "1b284a5c7e1b2842",
       "\uff71\uff72\uff73\u00a5\u203e"},
      {"iso-2022-jp", "411b2441421b2442", "A" + bad + "$AB"},
      // Clean text under labels that file names once missed.
      {"shift_jis", "82b182f18740", kon + n + "\u2460"},
      {"x-x-big5", "a741a66e", "\u4f60\u597d"},
      {"x-gbk", "c4e3bac38140", "\u4f60\u597d\u4e02"},
      {"UTF-16", "1f044004", "\u041f\u0440"},  // little-endian, as the standard reads it
      {"ks_c_5601-1987", "bec88141", "\uc548\uac02"},
      {"iso-8859-1", "939496802e747874", "\u201c\u201d\u2013\u20ac.txt"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label + " " + row.hex);
    const std::string bytes = from_hex(row.hex);
    const ParsedMessage body =
        parsed("From: a@b.example\nContent-Type: text/plain; charset=" + row.label + "\n\n" + bytes);
    EXPECT_EQ(body.text, row.text);
    const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
    const ParsedMessage word =
        parsed("From: a@b.example\nSubject: =?" + row.label + "?B?" + base64_encode(raw) + "?=\n\nx\n");
    EXPECT_EQ(word.subject, row.subject);
    // The split takes no heed of characters: 82b1854082f1 has 6 bytes and is cut after 3, between
    // 0x85 and 0x40. The sections must therefore be joined as bytes before the charset is applied;
    // decoding each alone would give a different name.
    const std::size_t half = bytes.size() / 2;
    const ParsedMessage named = parsed(
        "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n--b\n"
        "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename*0*=" +
        row.label + "'ja'" + percent_escaped(bytes.substr(0, half)) +
        ";\n filename*1*=" + percent_escaped(bytes.substr(half)) + "\n\nAAAA\n--b--\n");
    ASSERT_EQ(named.attachments.size(), 1u);
    EXPECT_EQ(named.attachments[0].filename.name, row.name);
  }
  // Words of one charset are one text: an escape's run goes on in the next word.
  EXPECT_EQ(
      parsed("From: a@b.example\nSubject: =?iso-2022-jp?B?GyRCMnE=?= =?ISO-2022-JP?B?NUQtIRsoQg==?=\n\nx\n").subject,
      "\u4f1a\u8b70\u2460");
}

// An invitation beside its text is offered as a file, never lost or shown as text.
TEST(ParseRealWorld, CalendarPartsAreAttachments) {
  const std::string ics = "BEGIN:VCALENDAR\nMETHOD:REQUEST\nEND:VCALENDAR\n";
  struct Row {
    std::string name, container, calendar_fields, file_name;
  };
  // The first two rows give the calendar part no name and expect the default "invite.ics"; the
  // third expects the name from Content-Type.
  const Row rows[] = {
      {"an alternative to the text", "multipart/alternative", "Content-Type: text/calendar; method=REQUEST\n",
       "invite.ics"},
      {"beside the text", "multipart/mixed", "Content-Type: text/calendar; charset=utf-8\n", "invite.ics"},
      {"with a name of its own", "multipart/alternative", "Content-Type: text/calendar; name=\"meeting.ics\"\n",
       "meeting.ics"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string raw = "From: a@b.example\nContent-Type: " + row.container +
                            "; boundary=a\n\n--a\nContent-Type: text/plain\n\nSee you there.\n--a\n" +
                            row.calendar_fields + "\n" + ics + "\n--a--\n";  // the last line end is the delimiter's
    const ParsedMessage m = parsed(raw);
    EXPECT_EQ(m.text, "See you there.");
    // The HTML is made from the plain text alone. Even as the last alternative, the calendar part
    // does not replace the text or add to it.
    EXPECT_EQ(m.sanitized_html, "See you there.");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].part_id, "2");
    EXPECT_EQ(m.attachments[0].mime_type, "text/calendar");
    EXPECT_EQ(m.attachments[0].filename.name, row.file_name);
    EXPECT_FALSE(m.attachments[0].inline_);
    auto content = attachment_content(raw, 0);
    ASSERT_TRUE(content.has_value() && content->has_value());
    EXPECT_EQ((*content)->bytes, ics);
    // The content lookup must offer the same file name as the parsed message, default included.
    EXPECT_EQ((*content)->filename, row.file_name);
  }
}

// An encoded word that cannot be decoded is shown as it stands, not as what a
// forgiving decoder makes of it.
TEST(ParseRealWorld, UndecodableEncodedWordsStandAsWritten) {
  struct Row {
    std::string subject, shown;
  };
  // Blanks between two words are dropped when both decode, as in "hello world", but kept beside a
  // word that stays as written, as in "a =?UTF-8?B?!!!?= b". The "-" in "a-b" is outside the
  // standard Base64 alphabet.
  const Row rows[] = {
      {"=?UTF-8?B?!!!notbase64?=", "=?UTF-8?B?!!!notbase64?="},
      {"Re: =?UTF-8?B?!!!?= =?UTF-8?B?a-b?=", "Re: =?UTF-8?B?!!!?= =?UTF-8?B?a-b?="},
      {"=?utf-8?Q?a?= =?UTF-8?B?!!!?= =?utf-8?Q?b?=", "a =?UTF-8?B?!!!?= b"},
      {"=?UTF-8?B?aGVsbG8=?= =?UTF-8?B?IHdvcmxk?=", "hello world"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    EXPECT_EQ(parsed("From: a@b.example\nSubject: " + row.subject + "\n\nx\n").subject, row.shown);
  }
  const ParsedMessage named = parsed("From: =?UTF-8?B?!!!notbase64?= <a@b.example>\n\nx\n");
  // An undecodable display name is kept as text too, and the address after it is still recognised.
  EXPECT_EQ(displays(named.from), std::vector<std::string>{"=?UTF-8?B?!!!notbase64?= <a@b.example>"});
}

// The run of blanks must reach the file name check unshortened. Had it been folded while the
// header was read, the name would look the same but no finding would mark it suspicious.
TEST(ParseRealWorld, RunsOfBlanksInAttachmentNamesAreReported) {
  const ParsedMessage m = parsed(
      "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"report.pdf" +
      std::string(190, ' ') + ".exe\"\n\nAAAA\n--b--\n");
  ASSERT_EQ(m.attachments.size(), 1u);
  EXPECT_EQ(m.attachments[0].filename.name, "report.pdf .exe");
  EXPECT_TRUE(m.attachments[0].filename.suspicious);
}

TEST(ParseRealWorld, EveryInlineBodyPartIsShown) {
  // A mailing list's footer after the message.
  const ParsedMessage footer = parsed(
      "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain\n\nHello list.\n\n"
      "--b\nContent-Type: text/plain\n\n-- \nUnsubscribe: https://list.example/\n--b--\n");
  // The first part ends in a line end of its own, and the joined text has one blank line between
  // the parts.
  EXPECT_EQ(footer.text, "Hello list.\n\n-- \nUnsubscribe: https://list.example/");
  EXPECT_EQ(footer.sanitized_html, "Hello list.<br><br>-- <br>Unsubscribe: https://list.example/");
  EXPECT_TRUE(footer.attachments.empty());

  // HTML split around an inline image; the plain alternative stands beside it.
  const ParsedMessage split = parsed(
      "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/html\n\n<p>first half</p>\n"
      "--b\nContent-Type: image/png\nContent-Disposition: inline\nContent-Transfer-Encoding: base64\n\niVBORw==\n"
      "--b\nContent-Type: text/html\n\n<p>second half</p>\n"
      "--b\nContent-Type: text/plain\n\nfooter\n--b--\n");
  // The HTML of the parts is joined in message order with nothing between them, and the plain
  // footer is added after it; in the text version a blank line separates them.
  EXPECT_EQ(split.sanitized_html, "<p>first half</p><p>second half</p>footer");
  EXPECT_EQ(split.text, "first half\n\nsecond half\n\nfooter");
  // Although marked inline, the image is still listed as an attachment.
  ASSERT_EQ(split.attachments.size(), 1u);
  EXPECT_EQ(split.attachments[0].mime_type, "image/png");
  // Alternatives still show one version of each kind, however many parts it holds.
  const ParsedMessage versions = parsed(
      "From: a@b.example\nContent-Type: multipart/alternative; boundary=a\n\n"
      "--a\nContent-Type: text/plain\n\nplain version\n"
      "--a\nContent-Type: text/enriched\n\n<bold>enriched</bold> version\n"
      "--a\nContent-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/html\n\n<p>rich</p>\n"
      "--m\nContent-Type: text/plain\n\nfooter\n--m--\n--a--\n");
  // The text comes from the plain alternative alone, without the footer inside the multipart/mixed
  // one. The HTML comes from that richer alternative with both its parts, and the enriched version
  // appears in neither.
  EXPECT_EQ(versions.text, "plain version");
  EXPECT_EQ(versions.sanitized_html, "<p>rich</p>footer");
}

TEST(ParseRealWorld, MarkupLeftOpenInOnePartEndsWithIt) {
  // Builds one multipart/mixed message from pairs of type and body. The line end after each body
  // belongs to the next delimiter, so a part ends exactly where its markup breaks off.
  auto mixed = [](std::vector<std::pair<std::string, std::string>> parts) {
    std::string raw = "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (const auto& [type, body] : parts) raw += "--b\nContent-Type: " + type + "\n\n" + body + "\n";
    return parsed(raw + "--b--\n");
  };
  // The attribute that the expected HTML has on each link, though the input links have none.
  const std::string rel = " rel=\"noopener noreferrer nofollow\"";
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string html;
  };
  // Each expected value closes the open element at the end of its own part. Joined before parsing,
  // "<!-- tracking" would swallow the footer and the third part, and the open link would wrap the
  // unsubscribe line.
  const Row rows[] = {
      {"an unclosed comment hides neither the list footer nor the third part",
       {{"text/html", "<p>news<!-- tracking"}, {"text/plain", "-- \nList footer"}, {"text/html", "<p>third</p>"}},
       "<p>news</p>-- <br>List footer<p>third</p>"},
      {"an unclosed link does not take in the unsubscribe footer",
       {{"text/html", "<p><a href=\"https://sender.example/\">offer"},
        {"text/plain", "Unsubscribe: https://list.example/u"},
        {"text/html", "<a href=\"https://list.example/prefs\">preferences</a>"}},
       "<p><a href=\"https://sender.example/\"" + rel + ">offer</a></p>Unsubscribe: https://list.example/u" +
           "<a href=\"https://list.example/prefs\"" + rel + ">preferences</a>"},
      {"an open title", {{"text/html", "<title>x"}, {"text/plain", "footer"}}, "footer"},
      {"an open textarea",
       {{"text/html", "<p>x<textarea>"}, {"text/html", "<p>second</p>"}, {"text/plain", "footer"}},
       "<p>x</p><p>second</p>footer"},
      {"an open table cell",
       {{"text/html", "<table><tr><td>cell"}, {"text/html", "<p>after</p>"}},
       "<table><tbody><tr><td>cell</td></tr></tbody></table><p>after</p>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mixed(row.parts).sanitized_html, row.html);
  }

  // The reports of all parts together, each host once.
  const ParsedMessage reported = mixed({{"text/html", "<img src=\"https://a.example/1\"><img src=\"//b.example/2"},
                                        {"text/html", "<img src=\"https://b.example/3\" onerror=\"x\">"}});
  EXPECT_EQ(reported.remote_content.remote_hosts, (std::vector<std::string>{"a.example", "b.example"}));
  // Two references go to b.example and one to a.example. One of them stands in an img tag that its
  // part leaves unfinished, and it is counted all the same.
  EXPECT_EQ(reported.remote_content.remote_reference_count, 3u);
  // The handler attribute is in the second part alone, so the flag has to be gathered over all
  // parts.
  EXPECT_TRUE(reported.remote_content.active_content);

  // The limits hold for the parts together: their size, and the parser bound.
  const std::string half(MAX_HTML_BYTES / 2 + 1, 'x');
  // Each part holds half the limit plus one byte and would pass alone; the two together are over
  // it, and the whole message is refused.
  auto refused = parse_message(
      "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Type: text/html\n\n" +
      half + "\n--b\nContent-Type: text/html\n\n" + half + "\n--b--\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "html body exceeds MAX_HTML_BYTES");
  std::string paragraphs;
  for (int i = 0; i < 100'000; ++i) paragraphs += "<p></p>";
  const ParsedMessage bounded =
      mixed({{"text/html", paragraphs}, {"text/html", paragraphs}, {"text/html", paragraphs}});
  ASSERT_TRUE(bounded.sanitized_html.has_value());
  std::size_t kept = 0;
  // The pattern cannot overlap itself, so going on one character further counts each paragraph
  // once.
  for (std::size_t at = bounded.sanitized_html->find("<p></p>"); at != std::string::npos;
       at = bounded.sanitized_html->find("<p></p>", at + 1)) {
    ++kept;
  }
  // Of 3 * 100,000 paragraphs 200,000 remain. A bound applied to each part on its own would have
  // kept all of them.
  EXPECT_EQ(kept, 200'000u);
}

TEST(ParseRealWorld, PlainTextIsBoundedByTheTextLimits) {
  // The attachment comes after the text, so finding it shows that long text shortens the body
  // without costing the rest of the message.
  auto with_attachment = [](const std::string& text) {
    return "From: Ops <ops@b.example>\nSubject: nightly log\nContent-Type: multipart/mixed; boundary=b\n\n"
           "--b\nContent-Type: text/plain\n\n" +
           text +
           "\n--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=r.pdf\n\nAAAA\n"
           "--b--\n";
  };
  // 6 MiB of 12-byte lines: more than the HTML limit once each line break is
  // markup, and within the text limits, so it is shown whole.
  std::string log;
  // A line is 5 + 6 + 1 = 12 bytes, so the loop stops at exactly 6 MiB after 524,288 lines. The
  // last number is 624287, and the modulo does not come into play at this size.
  for (int i = 0; log.size() < 6 * 1024 * 1024; ++i) log += "line " + std::to_string(100000 + i % 900000) + "\n";
  log.pop_back();
  const ParsedMessage whole = parsed(with_attachment(log));
  EXPECT_EQ(whole.subject, "nightly log");
  EXPECT_EQ(displays(whole.from), std::vector<std::string>{"Ops <ops@b.example>"});
  ASSERT_EQ(whole.attachments.size(), 1u);
  EXPECT_EQ(whole.attachments[0].filename.name, "r.pdf");
  EXPECT_EQ(whole.text, log);
  ASSERT_TRUE(whole.sanitized_html.has_value());
  EXPECT_TRUE(whole.sanitized_html->ends_with("line " + log.substr(log.rfind(' ') + 1)));
  EXPECT_EQ(whole.sanitized_html->find(TEXT_CUT_NOTICE), std::string::npos);

  const std::string notice_html = "<p>" + std::string(TEXT_CUT_NOTICE) + "</p>";
  struct Row {
    std::string name, text;
    std::size_t kept;  // bytes of the text shown before the notice
  };
  // The run of "a" and its line end take MAX_TEXT_BODY_BYTES - 9 bytes, and the 100 "b" then go
  // past the limit. The cut falls back to the line end, so no "b" is shown.
  const std::string long_lines = std::string(MAX_TEXT_BODY_BYTES - 10, 'a') + "\n" + std::string(100, 'b');
  // The second row is all line ends, one byte each, so the bytes kept equal the line limit. In the
  // third the two-byte character begins on the last permitted byte; keeping that byte would split
  // it, so it goes as a whole.
  const Row rows[] = {
      {"over the byte limit, cut at the last line end", long_lines, MAX_TEXT_BODY_BYTES - 9},
      {"over the line limit", std::string(MAX_TEXT_BODY_LINES * 2 + 40, '\n'), MAX_TEXT_BODY_LINES},
      {"one line over the byte limit, cut at a character", std::string(MAX_TEXT_BODY_BYTES - 1, 'c') + "\u00e9",
       MAX_TEXT_BODY_BYTES - 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ParsedMessage cut = parsed(with_attachment(row.text));
    EXPECT_EQ(cut.subject, "nightly log");
    EXPECT_EQ(cut.attachments.size(), 1u);
    ASSERT_TRUE(cut.text.has_value());
    const std::string shown = row.text.substr(0, row.kept);
    EXPECT_EQ(cut.text->substr(0, row.kept), shown);
    // The notice stands after a blank line: text that already ends in a line end gets one more,
    // other text gets two.
    EXPECT_EQ(cut.text->substr(row.kept), (shown.ends_with('\n') ? "\n" : "\n\n") + std::string(TEXT_CUT_NOTICE));
    ASSERT_TRUE(cut.sanitized_html.has_value());
    EXPECT_TRUE(cut.sanitized_html->ends_with(notice_html));
  }

  // Between HTML parts a cut text part ends the text, and the HTML after it stays.
  const ParsedMessage mixed = parsed(
      "From: a@b.example\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>first</p>\n"
      "--b\nContent-Type: text/plain\n\n" +
      std::string(MAX_TEXT_BODY_BYTES + 1, 'd') + "\n--b\nContent-Type: text/plain\n\nmore text\n" +
      "--b\nContent-Type: text/html\n\n<p>last</p>\n--b--\n");
  ASSERT_TRUE(mixed.sanitized_html.has_value());
  // The text part is one byte over and loses that byte. The plain part after it is left out
  // entirely because the text limit is used up, but the HTML part that follows is still shown,
  // after the notice.
  EXPECT_EQ(*mixed.sanitized_html,
            "<p>first</p>" + std::string(MAX_TEXT_BODY_BYTES, 'd') + notice_html + "<p>last</p>");
}

// With no boundary, or one that does not occur in the body, there are no parts to find. The body
// is then treated as plain text, so "<this>" is escaped in the HTML and not read as a tag.
TEST(ParseRealWorld, MultipartWithoutUsableBoundaryShowsItsText) {
  for (const char* content_type : {"multipart/mixed", "multipart/mixed; boundary=\"never-used\""}) {
    SCOPED_TRACE(content_type);
    const ParsedMessage m =
        parsed(std::string("From: a@b.example\nContent-Type: ") + content_type + "\n\nHello there,\nsee <this>.\n");
    EXPECT_EQ(m.text, "Hello there,\nsee <this>.\n");
    EXPECT_EQ(m.sanitized_html, "Hello there,<br>see &lt;this&gt;.<br>");
    EXPECT_TRUE(m.attachments.empty());
  }
}

TEST(ParseRealWorld, BareCrLineEnds) {
  const std::string raw = "From: a@example.com\rSubject: x\rTo: b@example.com\r\rbody\rline two\r";
  const ParsedMessage m = parsed(raw);
  EXPECT_EQ(displays(m.from), std::vector<std::string>{"a@example.com"});
  EXPECT_EQ(m.subject, "x");
  EXPECT_EQ(displays(m.to), std::vector<std::string>{"b@example.com"});
  // Lone CRs end header lines and body lines alike, and the text shows them as line feeds.
  EXPECT_EQ(m.text, "body\nline two\n");
  // The size is that of the message as received, before any change of line ends.
  EXPECT_EQ(m.raw_size, raw.size());
  // A CR that is not a line end stays where LF ends the lines.
  const ParsedMessage mixed = parsed("From: a@example.com\nSubject: x\ry\n\nbody\n");
  // The CR inside the subject must not make the parser read the whole message as CR-separated,
  // which would run the From line into the next one.
  EXPECT_EQ(displays(mixed.from), std::vector<std::string>{"a@example.com"});
}

}  // namespace
}  // namespace larkspine::mail::mime
