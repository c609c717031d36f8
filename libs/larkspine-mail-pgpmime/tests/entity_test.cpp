/*
 * Pins down the parsing layer under signing and opening: cutting a message into header and body,
 * reading header fields and Content-Type, splitting multipart bodies, making line endings
 * canonical and merging inner with outer headers. Most tests run a table of literal inputs and
 * compare exact bytes, since a signature depends on each of them. Failures are compared by
 * diagnostic text and often by kind, so rewording a message breaks tests here.
 */
#include <gtest/gtest.h>

#include <larkspine/mail/pgpmime/entity.hpp>

namespace larkspine::mail::pgpmime {
namespace {

std::string text_of(Bytes bytes) { return std::string(as_text(bytes)); }
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
// The placeholder makes a missing diagnostic show up as a readable mismatch.
std::string diagnostic(const MailError& e) { return e.diagnostic.value_or("<none>"); }

// Uses EXPECT because ASSERT needs a function returning void. After a parse failure the caller
// carries on with an empty list.
std::vector<HeaderLine> fields_of(std::string_view header) {
  auto fields = parse_header_lines(as_bytes(header));
  EXPECT_TRUE(fields.has_value());
  return fields.value_or(std::vector<HeaderLine>{});
}

TEST(SplitEnvelope, TheEarlierSeparatorWins) {
  // Whichever of the LF LF and CR LF CR LF separators comes first ends the header, and the other
  // then stays in the body. In "A: b\r\n\nbody" the pair LF LF starts at offset 5, so the CR at
  // offset 4 stays in the header block.
  const struct {
    std::string input;
    std::string header;
    std::string body;
  } cases[] = {
      {"A: 1\n\nbody\r\n\r\nmore", "A: 1", "body\r\n\r\nmore"},
      {"A: 1\r\n\r\nbody\n\nmore", "A: 1", "body\n\nmore"},
      {"\r\n\r\nbody", "", "body"},
      {"A: b\r\n\nbody", "A: b\r", "body"},
  };
  for (const auto& c : cases) {
    auto split = split_envelope(as_bytes(c.input));
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(text_of(split->header_block), c.header);
    EXPECT_EQ(text_of(split->body), c.body);
  }
  // A single CR LF ends a line but not the header.
  auto none = split_envelope(as_bytes("A: 1\r\nno blank line"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, MailErrorKind::MessageParseFailed);
  EXPECT_EQ(diagnostic(none.error()), "message has no header/body separator");

  // The CR left over by the mixed separator is not trimmed and reaches the field value.
  auto fields = parse_header_lines(split_envelope(as_bytes("A: b\r\n\nbody"))->header_block);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ((*fields)[0].value, "b\r");
}

TEST(SplitEnvelope, SizeBoundsAreInclusive) {
  std::string message(kMaxMessageBytes, 'x');
  // Overwrites six characters with six, so the message stays exactly at the maximum; the byte
  // pushed below takes it one over.
  message.replace(0, 6, "A: 1\n\n");
  EXPECT_TRUE(split_envelope(as_bytes(message)).has_value());
  message.push_back('x');
  EXPECT_EQ(diagnostic(split_envelope(as_bytes(message)).error()), "message exceeds the maximum size");

  std::string header(kMaxHeaderBlockBytes, ' ');
  // Two characters replace two, so the block has exactly the permitted size. The separator does
  // not count towards it, and the one extra space below is enough to fail.
  header.replace(0, 2, "A:");
  EXPECT_TRUE(split_envelope(as_bytes(header + "\r\n\r\nbody")).has_value());
  auto over = split_envelope(as_bytes(header + " \r\n\r\nbody"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, MailErrorKind::MimeLimitExceeded);
  EXPECT_EQ(diagnostic(over.error()), "header block exceeds the maximum size");
}

TEST(ParseHeaderLines, UnfoldsKeepsRawAndRefusesMalformedLines) {
  // One input covers several rules: a fold with a tab is read as one space, an empty first line
  // leaves the fold's space at the front (" SP"), an empty line between fields is skipped, and
  // blanks around a value on a single line are trimmed.
  const auto fields = fields_of("Subject: a\r\n\tb\r\nX-Empty:\r\n SP\r\n\r\nContent-Type:  Text/Plain \r\n");
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].name, "subject");
  EXPECT_EQ(fields[0].value, "a b");
  EXPECT_EQ(text_of(fields[0].raw), "Subject: a\r\n\tb");
  EXPECT_EQ(fields[1].value, " SP");
  EXPECT_EQ(fields[2].name, "content-type");
  EXPECT_EQ(fields[2].value, "Text/Plain");
  // An empty block is a success with no fields, which a message starting with its separator
  // depends on.
  EXPECT_TRUE(fields_of("").empty());

  // A leading blank decides before the colon is looked for, so " \t: empty" is refused as a
  // continuation. The last case has 3 + 16382 = 16385 characters, one more than a line may have.
  const struct {
    std::string header;
    MailErrorKind kind;
    const char* diagnostic;
  } failures[] = {
      {" starts: folded", MailErrorKind::MessageParseFailed, "header block starts with a continuation line"},
      {"A: 1\r\nno colon here", MailErrorKind::MessageParseFailed, "header line has no colon"},
      {" \t: empty\r\n", MailErrorKind::MessageParseFailed, "header block starts with a continuation line"},
      {"A: 1\r\n: empty name", MailErrorKind::MessageParseFailed, "header line has an empty field name"},
      {"A: " + std::string(16382, 'x'), MailErrorKind::MimeLimitExceeded, "header line exceeds the maximum length"},
  };
  for (const auto& f : failures) {
    auto result = parse_header_lines(as_bytes(f.header));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, f.kind);
    EXPECT_EQ(diagnostic(result.error()), f.diagnostic);
  }
}

TEST(ParseHeaderLines, LineAndFieldCountBounds) {
  // 3 + 16381 = 16384 characters is the longest line accepted. The CR LF added below is not
  // counted.
  const std::string longest = "A: " + std::string(16381, 'x');
  EXPECT_EQ(parse_header_lines(as_bytes(longest + "\r\n")).value().size(), 1u);
  // Folding lifts no bound on the whole field, only on each physical line.
  EXPECT_EQ(parse_header_lines(as_bytes(longest + "\r\n " + std::string(16000, 'y'))).value().size(), 1u);
  std::string many;
  // Fields X-0 to X-1023 fill the limit of 1024 exactly, and X-last is the one too many.
  for (int i = 0; i < 1024; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(parse_header_lines(as_bytes(many)).value().size(), 1024u);
  auto over = parse_header_lines(as_bytes(many + "X-last: v\r\n"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(diagnostic(over.error()), "header count exceeds the maximum");
}

TEST(ContentType, MediaTypeParametersAndClassification) {
  EXPECT_EQ(media_type_of(" Multipart/Signed ; protocol=x"), "multipart/signed");
  EXPECT_EQ(media_type_of("text/plain"), "text/plain");
  // A semicolon inside quotes does not end the media type.
  EXPECT_EQ(media_type_of("\"a;b\"; x=1"), "\"a;b\"");
  // Parameter names match in any letter case, blanks around '=' are ignored and a quoted \" is
  // unescaped.
  EXPECT_EQ(content_type_param("multipart/mixed; BOUNDARY = \"a\\\"b\"", "boundary"), "a\"b");
  // A parameter that is present but empty gives "", while an absent one gives nullopt.
  EXPECT_EQ(content_type_param("multipart/mixed; boundary=\"\"", "boundary"), "");
  EXPECT_EQ(content_type_param("multipart/mixed; x=\"y;z\"; boundary=plain", "boundary"), "plain");
  // The continuation form boundary*0 is not taken for boundary.
  EXPECT_EQ(content_type_param("multipart/mixed; boundary*0=a", "boundary"), std::nullopt);
  EXPECT_EQ(content_type_param("multipart/mixed; novalue; boundary=b", "boundary"), "b");

  // The media type and its protocol parameter have to agree. A missing protocol, or the encrypted
  // protocol on multipart/signed, makes the message Plain instead of an error.
  const struct {
    std::string content_type;
    PgpMimeKind kind;
  } cases[] = {
      {"Multipart/Signed; Protocol=\"Application/PGP-Signature\"; micalg=pgp-sha256", PgpMimeKind::Signed},
      {"multipart/signed; protocol=\"application/pgp-encrypted\"", PgpMimeKind::Plain},
      {"multipart/signed", PgpMimeKind::Plain},
      {"multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=x", PgpMimeKind::Encrypted},
      {"multipart/encrypted; boundary=x", PgpMimeKind::Plain},
      {"text/plain", PgpMimeKind::Plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(detect_pgp_mime(fields_of("From: a@b\r\nContent-Type: " + c.content_type)), c.kind);
  }
  EXPECT_EQ(detect_pgp_mime(fields_of("From: a@b")), PgpMimeKind::Plain);
  // Starts from the raw message, and its folded Content-Type must be unfolded before protocol can
  // be found.
  EXPECT_EQ(classify_pgp_mime(as_bytes("Content-Type: multipart/encrypted;\r\n protocol=\"application/"
                                       "pgp-encrypted\"\r\n\r\nbody")),
            PgpMimeKind::Encrypted);
  EXPECT_FALSE(classify_pgp_mime(as_bytes("no separator")).has_value());

  EXPECT_EQ(diagnostic(multipart_boundary(fields_of("From: a@b")).error()), "multipart message has no Content-Type");
  EXPECT_EQ(diagnostic(multipart_boundary(fields_of("Content-Type: multipart/mixed")).error()),
            "multipart Content-Type has no boundary parameter");
}

TEST(SplitMultipart, DelimitersPartsAndTheirEdges) {
  using Parts = std::vector<std::string>;
  // The line break before a delimiter belongs to the delimiter, so "--b\r\nA\r\n--b" holds "A",
  // while a part cut off by the end of the body keeps its CR LF. "--bx" is ordinary text, blanks
  // after a delimiter are allowed, and a last delimiter with nothing after it opens an empty part.
  const struct {
    std::string body;
    Parts parts;
  } cases[] = {
      {"--b\r\nA\r\n--b\r\nB\r\n--b--\r\n", {"A", "B"}},
      {"--b \t\r\nA\r\n--b--  \r\nepilogue", {"A"}},
      {"preamble\r\n--b\r\nA\r\n--bx\r\n--b--\r\n", {"A\r\n--bx"}},
      {"--b\r\n\r\n--b--", {""}},
      {"--b\r\nA\r\n", {"A\r\n"}},
      {"--b\r\nA\r\n--b\r\n", {"A", ""}},
      {"--b\nA\n--b\nB\n--b--\n", {"A", "B"}},
      // A close delimiter as the first delimiter line ends the body with no part.
      {"--b--\r\nA\r\n--b--\r\n", {}},
      // The unterminated last line keeps its CR, so it is no delimiter line.
      {"--b\r\nA\r\n--b--\r", {"A\r\n--b--\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parts = split_multipart(as_bytes(c.body), "b");
    ASSERT_TRUE(parts.has_value()) << diagnostic(parts.error());
    Parts texts;
    for (Bytes p : *parts) texts.push_back(text_of(p));
    EXPECT_EQ(texts, c.parts);
  }

  // In "--b\r\n--b\r\n" the part would start at offset 5, but the line break owned by the second
  // delimiter starts at offset 3. The part would end before it began, so the body is refused.
  const struct {
    std::string body;
    std::string boundary;
    MailErrorKind kind;
    const char* diagnostic;
  } failures[] = {
      {"--\r\n", "", MailErrorKind::MessageParseFailed, "multipart boundary has an illegal length"},
      {"x", std::string(71, 'b'), MailErrorKind::MessageParseFailed, "multipart boundary has an illegal length"},
      {"--b\r\n--b\r\n", "b", MailErrorKind::MessageParseFailed, "multipart part boundary is invalid"},
      {"no delimiter here\r\n", "b", MailErrorKind::MessageParseFailed, "multipart body contains no parts"},
  };
  for (const auto& f : failures) {
    auto result = split_multipart(as_bytes(f.body), f.boundary);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, f.kind);
    EXPECT_EQ(diagnostic(result.error()), f.diagnostic);
  }
  // 70 characters is the longest boundary accepted, as against 71 in the table above.
  const std::string seventy(70, 'b');
  EXPECT_TRUE(split_multipart(as_bytes("--" + seventy + "\r\nA"), seventy).has_value());
}

TEST(SplitMultipart, SixteenPartsAtMost) {
  std::string body;
  for (int i = 0; i < 16; ++i) body += "--b\r\npart\r\n";
  EXPECT_EQ(split_multipart(as_bytes(body + "--b--\r\n"), "b").value().size(), 16u);
  // The 17th part can be ended by a delimiter or by the end of the body. Both ways must count it.
  for (const std::string tail : {"--b\r\nlast\r\n--b--\r\n", "--b\r\nunclosed\r\n"}) {
    auto over = split_multipart(as_bytes(body + tail), "b");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().code, MailErrorKind::MimeLimitExceeded);
    EXPECT_EQ(diagnostic(over.error()), "multipart envelope has too many parts");
  }
}

TEST(CanonicalizeLineEndings, EveryLineBreakBecomesCrLf) {
  // The first CR is a line break by itself and the CR LF after it is another, so two breaks come
  // out, not one or three.
  EXPECT_EQ(text_of(canonicalize_line_endings(as_bytes("a\r\r\nb"))), "a\r\n\r\nb");
  // A lone CR at the very end is completed to CR LF as well.
  EXPECT_EQ(text_of(canonicalize_line_endings(as_bytes("a\nb\rc\r\nd\r"))), "a\r\nb\r\nc\r\nd\r\n");
  EXPECT_EQ(text_of(canonicalize_line_endings(as_bytes(""))), "");
}

TEST(MergeOuterHeaders, KeepsOuterNonMimeFieldsAndInnerMimeFields) {
  // The outer fields carry their own MIME-Version and Content-Type, which must give way to the
  // entity's fields.
  const auto outer = fields_of(
      "From: a@example.org\r\nSubject: folded\r\n subject\r\nMIME-Version: 1.0\r\nContent-Type: multipart/encrypted");
  const std::string entity =
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 7bit\r\nX-Note: inner\r\n\r\nBody\r\n";
  auto merged = merge_outer_headers(outer, as_bytes(entity));
  ASSERT_TRUE(merged.has_value());
  // The outer folding survives unchanged. X-Note is dropped because the entity contributes nothing
  // but MIME fields, and no MIME-Version appears because the entity has none.
  EXPECT_EQ(text_of(*merged),
            "From: a@example.org\r\nSubject: folded\r\n subject\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n\r\nBody\r\n");
  EXPECT_EQ(text_of(collect_mime_header_lines(outer)), "MIME-Version: 1.0\r\nContent-Type: multipart/encrypted\r\n");
  // The entity needs its own header and separator; bare text is not taken as a body.
  EXPECT_EQ(diagnostic(merge_outer_headers(outer, as_bytes("bare text")).error()),
            "message has no header/body separator");
}

}  // namespace
}  // namespace larkspine::mail::pgpmime
