/*
 * Joins the lines and literals of one response in a buffer, refusing a line whose announced total
 * would pass a cap. The count from add_line tells the caller how many bytes to give add_literal
 * before the next line. Without a count the response is complete, and take hands it out and resets
 * the state.
 */
#include <algorithm>
#include <charconv>

#include "larkspine/mail/imap/response.hpp"

namespace larkspine::mail::imap {

namespace {

// The literal announced at the end of a line ("{12}", "{12+}", "~{12}"), if any.
std::expected<std::optional<std::uint64_t>, FrameError> announced_literal(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::optional<std::uint64_t>{};
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  const std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::optional<std::uint64_t>{};
  const std::string_view digits = line.substr(open + 1);
  // Braces around anything but digits are ordinary text, so such a line ends the response.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::optional<std::uint64_t>{};
  }
  std::uint64_t count = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // A number too large for 64 bits fails the conversion and is refused like one over the cap.
  if (ec != std::errc{} || count > kMaxLiteralBytes) return std::unexpected(FrameError::LiteralTooLarge);
  return std::optional<std::uint64_t>{count};
}

}  // namespace

std::expected<std::optional<std::size_t>, FrameError> ResponseAssembler::add_line(std::string_view line) {
  if (line.size() > kMaxLineBytes + 2) return std::unexpected(FrameError::LineTooLong);
  const auto literal = announced_literal(line);
  if (!literal) return std::unexpected(literal.error());
  const std::size_t count = literal->value_or(0);
  // The announced bytes are counted before they arrive, because add_literal checks nothing itself.
  if (raw_.size() + line.size() + count > kMaxResponseBytes) {
    return std::unexpected(FrameError::ResponseTooLarge);
  }
  if (*literal && ++literals_ > kMaxLiteralsPerResponse) return std::unexpected(FrameError::TooManyLiterals);
  if (*literal) raw_.reserve(raw_.size() + line.size() + count + 64);
  raw_.append(line);
  // "{0}" returns a count of 0, not an empty optional: the response still goes on.
  if (!*literal) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{count};
}

void ResponseAssembler::add_literal(std::string_view data) { raw_.append(data); }

std::string ResponseAssembler::take() {
  literals_ = 0;
  std::string out = std::move(raw_);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  raw_.clear();
  return out;
}

}  // namespace larkspine::mail::imap
