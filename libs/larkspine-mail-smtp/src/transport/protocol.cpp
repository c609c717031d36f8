/*
 * Reads SMTP replies and writes message data in the form DATA requires. read_reply feeds lines
 * from the connection to a ReplyAssembler until a reply is complete, malformed or over its byte
 * budget, and parse_ehlo reads the capabilities out of a finished reply. In the other direction
 * DotStuffer normalises line ends, doubles leading dots and writes the end marker. Both classes
 * keep state between calls: take() must empty the assembler before the next reply, and a message's
 * pieces go to feed() in order, with finish() once at the end. Network errors become SmtpFailure
 * kinds in failure_from_net.
 */
#include "transport/protocol.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace larkspine::mail::smtp::detail {
namespace {

// Plain comparisons instead of std::isdigit, which is undefined for the negative char values that
// raw server bytes can have.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper_word(std::string_view word) {
  std::string out(word);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// The returned views point into text and are valid only as long as it is. Runs of blanks and tabs
// yield no empty words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) {
      ++pos;
    }
    const std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') {
      ++pos;
    }
    if (pos > start) {
      out.push_back(text.substr(start, pos - start));
    }
  }
  return out;
}

// Index of the next CR or LF at or after from (size when none): eight bytes
// at a time, as the message data is the one large input here.
std::size_t next_line_end(const char* data, std::size_t from, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A zero byte borrows in the subtraction and sets its high bit, while ~x masks out bytes whose
  // high bit was set already. The answer is whether some byte is zero, not which one, so byte
  // order does not matter.
  const auto has_zero_byte = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; };
  std::size_t pos = from;
  while (pos + 8 <= size) {
    std::uint64_t word;
    // Copied because data + pos need not be aligned for a 64-bit read.
    std::memcpy(&word, data + pos, sizeof word);
    // XOR with a word full of CRs turns a matching byte into zero: 0x0D ^ 0x0D = 0. The same is
    // done for LF.
    if (has_zero_byte(word ^ (kOnes * '\r')) || has_zero_byte(word ^ (kOnes * '\n'))) {
      break;
    }
    pos += 8;
  }
  // Finds the exact position inside the word that matched, or walks the tail shorter than eight
  // bytes; at most seven steps either way.
  while (pos < size && data[pos] != '\r' && data[pos] != '\n') {
    ++pos;
  }
  return pos;
}

}  // namespace

ReplyAssembler::Step ReplyAssembler::add_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
  }
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  // Replies start with 2 to 5, so "199 x" is malformed, as is a line with fewer than three digits
  // in front.
  if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || line[0] < '2' ||
      line[0] > '5') {
    return Step::Malformed;
  }
  const auto code = static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
  // The lines of one reply share one code: "250-a" followed by "550 b" is malformed.
  if (started_ && code != reply_.code) {
    return Step::Malformed;
  }
  // A bare "250" with nothing behind it is a last line with empty text; only "250-" asks for more.
  bool last = true;
  std::string_view text;
  if (line.size() > 3) {
    if (line[3] == '-') {
      last = false;
    } else if (line[3] != ' ') {
      return Step::Malformed;
    }
    text = line.substr(4);
  }
  // Reached after every check has passed, so a malformed line changes nothing. Lines taken earlier
  // stay in the assembler, and it has to be discarded or replaced before another reply.
  if (!started_) {
    reply_.code = code;
    started_ = true;
  }
  reply_.lines.emplace_back(text);
  if (!last) {
    return Step::NeedMore;
  }
  for (std::size_t i = 0; i < reply_.lines.size(); ++i) {
    if (i > 0) {
      reply_.text.push_back('\n');
    }
    reply_.text += reply_.lines[i];
  }
  reply_.enhanced_code = enhanced_status_code(reply_.lines.front());
  return Step::Complete;
}

SmtpReply ReplyAssembler::take() {
  SmtpReply out = std::move(reply_);
  // A moved-from reply has no dependable contents, so it is reset explicitly. Clearing started_
  // lets the next reply bring a different code.
  reply_ = {};
  started_ = false;
  return out;
}

std::optional<std::string> enhanced_status_code(std::string_view text) {
  if (text.size() < 5 || (text[0] != '2' && text[0] != '4' && text[0] != '5') || text[1] != '.') {
    return std::nullopt;
  }
  std::size_t pos = 2;
  for (int part = 0; part < 2; ++part) {
    const std::size_t start = pos;
    // Stops after a fourth digit, which is enough for the check below to refuse the part:
    // "5.1234.1" yields none.
    while (pos < text.size() && is_digit(text[pos]) && pos - start < 4) {
      ++pos;
    }
    const std::size_t digits = pos - start;
    if (digits < 1 || digits > 3) {
      return std::nullopt;
    }
    if (part == 0) {
      if (pos >= text.size() || text[pos] != '.') {
        return std::nullopt;
      }
      ++pos;
    }
  }
  // The code must end the text or be followed by a blank: "5.7.1 Denied" gives "5.7.1", "5.7.1x"
  // gives none.
  if (pos < text.size() && text[pos] != ' ') {
    return std::nullopt;
  }
  return std::string(text.substr(0, pos));
}

EhloCapabilities parse_ehlo(const SmtpReply& reply) {
  EhloCapabilities caps;
  // The first line names the server; capabilities follow.
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    std::string_view line = reply.lines[i];
    std::vector<std::string_view> parts = words(line);
    if (parts.empty()) {
      continue;
    }
    std::string keyword = upper_word(parts.front());
    if (keyword.starts_with("AUTH=")) {  // the pre-standard form
      // "AUTH=PLAIN LOGIN" becomes the words PLAIN and LOGIN, so the first word stays in the list
      // here. "AUTH= LOGIN" leaves an empty one, which the loop over the mechanisms skips.
      parts.front().remove_prefix(5);
      keyword = "AUTH";
    } else {
      parts.erase(parts.begin());
    }
    if (keyword == "STARTTLS") {
      caps.starttls = true;
    } else if (keyword == "SMTPUTF8") {
      caps.smtputf8 = true;
    } else if (keyword == "8BITMIME") {
      caps.eight_bit_mime = true;
    } else if (keyword == "AUTH") {
      for (const auto mechanism : parts) {
        if (!mechanism.empty()) {
          caps.auth_mechanisms.push_back(upper_word(mechanism));
        }
      }
    } else if (keyword == "SIZE") {
      std::uint64_t value = 0;
      if (!parts.empty()) {
        const auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), value);
        // The whole word must be a number that fits: "SIZE 10M", an overflow or a missing value
        // all give 0.
        if (ec != std::errc{} || end != parts[0].data() + parts[0].size()) {
          value = 0;
        }
      }
      caps.size = value;
    }
  }
  return caps;
}

void DotStuffer::feed(std::string_view input, std::string& out) {
  const char* const data = input.data();
  const std::size_t size = input.size();
  std::size_t i = 0;
  while (i < size) {
    // A CR LF may be split between two pieces. For "a\r" then "\nb" the CR has already written CR
    // LF, so the LF is dropped instead of starting an empty line.
    if (after_cr_ && data[i] == '\n') {
      after_cr_ = false;  // the LF of a CR LF already written
      ++i;
      continue;
    }
    after_cr_ = false;
    // Copy the run up to the next line end in one piece.
    const std::size_t end = next_line_end(data, i, size);
    if (end > i) {
      // Dots are doubled at the start of a line alone, and the flag outlives the call: a piece
      // that begins with a dot in the middle of a line is left as it is.
      if (at_line_start_ && data[i] == '.') {
        out.push_back('.');
      }
      out.append(data + i, end - i);
      at_line_start_ = false;
      any_output_ = true;
    }
    if (end == size) {
      break;
    }
    out.append("\r\n");  // CR LF, a bare CR and a bare LF all end a line as CR LF
    after_cr_ = data[end] == '\r';
    at_line_start_ = true;
    any_output_ = true;
    i = end + 1;
  }
}

void DotStuffer::finish(std::string& out) {
  // Data that already ends in CR LF needs just the dot line; otherwise the line is ended first.
  // Both "hi" and "hi\r\n" come out as "hi\r\n.\r\n".
  if (any_output_ && at_line_start_) {
    out.append(".\r\n");
  } else {
    out.append("\r\n.\r\n");
  }
}

// Deadline and byte budget cover the whole reply, not one line, so a server that sends many
// continuation lines can stretch neither.
asio::awaitable<std::expected<SmtpReply, SmtpFailure>> read_reply(policy::Connection& connection,
                                                                  policy::Clock::time_point deadline,
                                                                  std::size_t max_bytes) {
  ReplyAssembler assembler;
  std::size_t used = 0;
  while (true) {
    if (used >= max_bytes) {
      co_return std::unexpected(SmtpFailure{SmtpFailureKind::UnparseableReply});
    }
    auto line = co_await connection.read_line(max_bytes - used, deadline);
    if (!line) {
      co_return std::unexpected(failure_from_net(line.error(), true));
    }
    used += line->size();
    switch (assembler.add_line(*line)) {
      case ReplyAssembler::Step::NeedMore:
        continue;
      case ReplyAssembler::Step::Complete:
        co_return assembler.take();
      case ReplyAssembler::Step::Malformed:
        // After a malformed line there is no telling where the next reply begins, so the
        // connection is given up.
        connection.close();
        co_return std::unexpected(SmtpFailure{SmtpFailureKind::UnparseableReply});
    }
  }
}

SmtpFailure failure_from_net(const policy::NetError& error, bool while_reading) {
  using policy::NetFailure;
  switch (error.failure) {
    case NetFailure::Timeout:
      return {SmtpFailureKind::TimedOut};
    case NetFailure::Closed:
    case NetFailure::LineTooLong:
      // A connection that closes during a read left the reply incomplete, which counts as
      // unparseable; during a write it is an I/O failure.
      return {while_reading ? SmtpFailureKind::UnparseableReply : SmtpFailureKind::IoFailure};
    case NetFailure::TlsRejected:
    case NetFailure::TlsProviderUnusable:
      // Carries the certificate verdict along, from which map_smtp_tls_error picks its diagnostic.
      return {SmtpFailureKind::TlsHandshakeFailure, std::nullopt, error.certificate};
    case NetFailure::TlsServerNameInvalid:
      return {SmtpFailureKind::TlsServerNameUnusable};
    default:
      return {SmtpFailureKind::IoFailure};
  }
}

}  // namespace larkspine::mail::smtp::detail
