#pragma once

// The one place where a finished message leaves the computer: SMTP
// submission, then (once the server took the data) the replaced draft's
// removal and the Sent copy. Only the submission can fail; what goes wrong
// afterwards is a warning, since the message has been delivered by then.

#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/engine.hpp>
#include <larkspine/mail/openpgp/message.hpp>
#include <larkspine/mail/policy/server_login.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspine::mail::desktop::mail_ops {

struct PreparedMessage {
  std::string raw;  // already signed and encrypted as decided
  std::string envelope_sender;
  std::vector<std::string> envelope_recipients;
  openpgp::SecurityView security;
  std::vector<std::string> notes;
  std::optional<std::string> draft_mailbox;
  std::optional<std::uint32_t> draft_uid_validity;
  std::optional<std::uint32_t> draft_uid;
};

struct RecipientResult {
  std::string recipient;
  bool accepted = false;
  std::optional<std::uint16_t> code;
  std::optional<std::string> detail;
};

struct SendOutcome {
  std::vector<RecipientResult> recipients;
  bool data_accepted = false;
  bool sent_copy_saved = false;
  openpgp::SecurityView security;
  std::vector<std::string> warnings;
};

[[nodiscard]] asio::awaitable<Result<SendOutcome>> send_and_file_message(policy::ServerLogin imap_login,
                                                                         const PreparedMessage& message,
                                                                         policy::ServerLogin smtp_login,
                                                                         ServerTrust trust);

}  // namespace larkspine::mail::desktop::mail_ops
