#pragma once

// The wire side of SMTP: reply lines, EHLO capabilities, message transparency.

#include <larkspine/mail/smtp/transport.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::smtp::detail {

inline constexpr std::size_t kMaxEhloReplyBytes = 4096;
inline constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Builds one reply from its lines; refuses what is not a reply.
class ReplyAssembler {
 public:
  enum class Step { NeedMore, Complete, Malformed };
  // line: one received line with or without its line end.
  Step add_line(std::string_view line);
  [[nodiscard]] SmtpReply take();

 private:
  SmtpReply reply_;
  bool started_ = false;
};

[[nodiscard]] std::optional<std::string> enhanced_status_code(std::string_view text);

struct EhloCapabilities {
  bool starttls = false;
  std::vector<std::string> auth_mechanisms;  // upper-cased
  std::uint64_t size = 0;                    // 0: none advertised or no limit
  bool smtputf8 = false;
  bool eight_bit_mime = false;
};

[[nodiscard]] EhloCapabilities parse_ehlo(const SmtpReply& reply);

// Message transparency (RFC 5321 4.5.2) fed in pieces: every line end becomes
// CR LF (a bare CR or LF is never sent), a "." starting a line is doubled.
class DotStuffer {
 public:
  // Appends the stuffed form of input to out.
  void feed(std::string_view input, std::string& out);
  // Appends the end-of-data marker: ".\r\n" after a line end, else "\r\n.\r\n".
  void finish(std::string& out);

 private:
  bool at_line_start_ = true;
  bool after_cr_ = false;
  bool any_output_ = false;
};

// Reads one reply under the deadline.
[[nodiscard]] asio::awaitable<std::expected<SmtpReply, SmtpFailure>> read_reply(policy::Connection& connection,
                                                                                policy::Clock::time_point deadline,
                                                                                std::size_t max_bytes);

// Sorts a failure of the connection layer into the SMTP failure kinds.
[[nodiscard]] SmtpFailure failure_from_net(const policy::NetError& error, bool while_reading);

}  // namespace larkspine::mail::smtp::detail
