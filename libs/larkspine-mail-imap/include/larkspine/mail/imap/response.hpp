// IMAP server responses: framing of the byte stream (lines and literals) and
// parsing of one framed response into a typed record. Everything a server
// sends passes here, so every size is capped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "larkspine/mail/core/flags.hpp"

namespace larkspine::mail::imap {

// Hard limits on what one server response may make us hold.
// A literal carries at most one whole message (the largest body we fetch).
inline constexpr std::size_t kMaxLiteralBytes = 64u * 1024 * 1024;
// The text of one response outside its literals; a SEARCH over a large
// mailbox is the longest legitimate line.
inline constexpr std::size_t kMaxLineBytes = 8u * 1024 * 1024;
// One response in total, literals included.
inline constexpr std::size_t kMaxResponseBytes = kMaxLiteralBytes + kMaxLineBytes;
// Literals within one response.
inline constexpr std::size_t kMaxLiteralsPerResponse = 100'000;
// Nesting of parenthesised lists (BODYSTRUCTURE is the deepest real one).
inline constexpr std::size_t kMaxListDepth = 64;

enum class StatusKind : std::uint8_t { Ok, No, Bad, PreAuth, Bye };

// A bracketed response code: name upper-cased, the rest verbatim.
struct ResponseCode {
  std::string name;
  std::string arguments;
};

// Untagged (tag empty) or tagged status response.
struct StatusResponse {
  std::optional<std::string> tag;
  StatusKind status = StatusKind::Ok;
  std::optional<ResponseCode> code;
  std::string text;
};

struct ContinuationRequest {
  std::string text;
};

struct CapabilityData {
  std::vector<std::string> capabilities;
};

struct ExistsData {
  std::uint32_t count = 0;
};

struct SearchData {
  std::vector<std::uint32_t> numbers;
};

struct ListData {
  std::vector<std::string> attributes;   // canonical spelling for known ones
  std::optional<std::string> delimiter;  // none for NIL
  std::string name;
};

// Section of a body item: the whole message, HEADER/MIME/TEXT, or a part path.
struct SectionSpec {
  enum class Part : std::uint8_t { Whole, Header, Mime, Text, Other };
  std::vector<std::uint32_t> path;
  Part part = Part::Whole;
  bool operator==(const SectionSpec&) const = default;
};

struct FetchedSection {
  SectionSpec section;
  std::optional<std::uint32_t> origin;
  std::string data;
};

struct FetchedItem {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> size;
  std::optional<std::uint64_t> modseq;
  std::optional<std::int64_t> internal_date;
  Flags flags;
  bool flags_returned = false;  // the response carried FLAGS (`flags` is empty otherwise)
  std::vector<FetchedSection> sections;
  std::uint32_t sequence = 0;  // the message's sequence number in the session
  // How many EXPUNGE responses of the same command came before this one:
  // those after it renumber the message.
  std::size_t expunges_before = 0;
};

struct FetchData {
  std::uint32_t sequence = 0;
  FetchedItem item;
};

// Any other untagged data (EXPUNGE, RECENT, FLAGS, STATUS, ENABLED, ...):
// its name upper-cased and, for non-numbered data, the rest of its line;
// for numbered data (EXPUNGE, RECENT) its number.
struct OtherData {
  std::string name;
  std::string text;
  std::uint32_t number = 0;
};

using Response = std::variant<StatusResponse, ContinuationRequest, CapabilityData, ExistsData, SearchData, ListData,
                              FetchData, OtherData>;

enum class FrameError : std::uint8_t {
  LineTooLong,
  LiteralTooLarge,
  ResponseTooLarge,
  TooManyLiterals,
};

// Joins the lines and literals of one response under the caps above. The
// transport reads a line (LF included), hands it here and, when the line
// announces a literal, reads exactly that many bytes and hands them over too.
class ResponseAssembler {
 public:
  // The literal byte count the line announces; none when the line ends the response.
  [[nodiscard]] std::expected<std::optional<std::size_t>, FrameError> add_line(std::string_view line);
  void add_literal(std::string_view data);
  // The response so far (CRLFs and literals included); resets the assembler.
  [[nodiscard]] std::string take();

 private:
  std::string raw_;
  std::size_t literals_ = 0;
};

// Why a framed response could not be parsed; position only, never content.
struct ParseError {
  std::size_t offset = 0;
  std::string what;
};

[[nodiscard]] std::expected<Response, ParseError> parse_response(std::string_view raw);

// RFC 3501 date-time ("17-Jul-1996 02:44:25 -0700") to Unix seconds.
[[nodiscard]] std::optional<std::int64_t> parse_internal_date(std::string_view text);

// Untagged status with a CAPABILITY code, or CAPABILITY data: its list.
[[nodiscard]] std::optional<std::vector<std::string>> capability_list_of(const Response& response);

}  // namespace larkspine::mail::imap
