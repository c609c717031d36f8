// A long reply of the window's bridge goes to the page in pieces that join
// back to the envelope, each cut between characters.

#include "reply_pieces.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop {
namespace {

// Reads a reply as the bridge's world does: each "+<token> <piece>" asks for
// the next, "=<piece>" ends it. The pieces' texts, the last one's included;
// none when a request was refused or a text was neither.
std::optional<std::vector<std::string>> read_reply(ReplyPieces& pieces, std::string text) {
  std::vector<std::string> read;
  for (;;) {
    if (!read.empty() && text.starts_with("=")) {
      read.push_back(text.substr(1));
      return read;
    }
    const auto space = text.find(' ');
    if (!text.starts_with("+") || space == std::string::npos) return std::nullopt;
    read.push_back(text.substr(space + 1));
    auto next = pieces.next(text.substr(0, space));
    if (!next) return std::nullopt;
    text = std::move(*next);
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += part;
  return out;
}

bool starts_between_characters(const std::string& piece) {
  return piece.empty() || (static_cast<unsigned char>(piece.front()) & 0xC0) != 0x80;
}

TEST(ReplyPieces, ALongEnvelopeJoinsBackFromPiecesCutBetweenCharacters) {
  const struct {
    const char* name;
    std::string envelope;
    std::size_t pieces;
  } rows[] = {
      {"one byte over a piece", std::string(9, 'a'), 2},
      {"two whole pieces and a bit", std::string(17, 'b'), 3},
      {"exactly two pieces", std::string(16, 'c'), 2},
      // Three-byte characters: the cut at 8 bytes falls inside the third.
      {"euro signs", "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac", 3},
      // A four-byte character across the cut.
      {"a clef across the cut", "abcdef\U0001D11Eghijklm", 3},
      {"two-byte letters", "\u00e4\u00f6\u00fc\u00df\u00e4\u00f6\u00fc\u00df\u00e4", 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ReplyPieces pieces(8);
    const auto read = read_reply(pieces, pieces.first(row.envelope));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(joined(*read), row.envelope);
    EXPECT_EQ(read->size(), row.pieces);
    for (const auto& piece : *read) {
      EXPECT_TRUE(starts_between_characters(piece)) << piece;
      EXPECT_LE(piece.size(), 8u);
    }
  }
}

TEST(ReplyPieces, ShortEnvelopesGoWholeAndOnlyKnownTokensGetPieces) {
  ReplyPieces pieces(8);
  EXPECT_EQ(pieces.first("{\"ok\":1}"), "{\"ok\":1}");
  EXPECT_EQ(pieces.first(""), "");

  // Two long replies at once keep apart.
  const std::string a = pieces.first(std::string(20, 'a'));
  const std::string b = pieces.first(std::string(20, 'b'));
  ASSERT_TRUE(a.starts_with("+") && b.starts_with("+"));
  const std::string token_a = a.substr(0, a.find(' '));
  const std::string token_b = b.substr(0, b.find(' '));
  EXPECT_NE(token_a, token_b);
  EXPECT_EQ(pieces.next(token_b), token_b + " bbbbbbbb");
  EXPECT_EQ(pieces.next(token_a), token_a + " aaaaaaaa");
  EXPECT_EQ(pieces.next(token_a), "=aaaa");
  // A finished reply has nothing more.
  EXPECT_EQ(pieces.next(token_a), std::nullopt);

  for (const char* request : {"+", "+x", "+99", "", "1", "+1 ", "+-1", "=1"}) {
    EXPECT_EQ(pieces.next(request), std::nullopt) << request;
  }
  // A page loaded again drops what it did not ask for.
  pieces.clear();
  EXPECT_EQ(pieces.next(token_b), std::nullopt);
}

}  // namespace
}  // namespace larkspine::mail::desktop
