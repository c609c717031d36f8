#pragma once

// The one place where a finished message leaves the computer: SMTP
// submission, then (once the server took the data) the replaced draft's
// removal and the Sent copy. Only the submission can fail; what goes wrong
// afterwards is a warning, since the message has been delivered by then.

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/model/send.hpp>
#include <larkspine/mail/openpgp/message.hpp>
#include <larkspine/mail/policy/server_login.hpp>
#include <larkspine/mail/smtp/transport.hpp>

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop::imap_ops {

struct PreparedMessage {
  std::string raw;  // already signed and encrypted as decided
  std::string envelope_sender;
  std::vector<std::string> envelope_recipients;
  openpgp::SecurityView security;
  std::vector<std::string> notes;
  std::optional<std::string> draft_mailbox;
  std::optional<std::uint32_t> draft_uid_validity;
  std::optional<std::uint32_t> draft_uid;
  // An earlier attempt already had its data accepted (an outbox row partly
  // delivered): that attempt removed the draft and filed the Sent copy.
  bool earlier_attempt_delivered = false;
  // Told when the submission is about to write DATA, when it is about to
  // write the end of the data, when the server can have had it all and when
  // the server has accepted the data (the outbox records how far each
  // attempt got).
  smtp::SubmitHooks hooks;
};

// The messages of a submission that failed in its data stage. Cut off
// before the server had the end of the data, it discards what it got
// and nothing was delivered. Unanswered after the end of the data, the server
// has most likely delivered it: Sent gets its copy, and only a recipient can
// say for sure, so the person is asked to check with one before sending it
// again (nothing sends it again by itself).
inline constexpr std::string_view kCutOffDuringData =
    "The connection to the outgoing mail server was lost while the message was being sent, before the server could "
    "take it. It has not been delivered.";
inline constexpr std::string_view kProbablyDeliveredCopySaved =
    "The outgoing mail server stopped answering after the whole message was sent, so it has probably been "
    "delivered. A copy was saved in Sent.";
inline constexpr std::string_view kProbablyDeliveredCopyNotSaved =
    "The outgoing mail server stopped answering after the whole message was sent, so it has probably been "
    "delivered. No copy could be saved in Sent.";
// The recommended action of a message that may have been delivered, sent
// directly or from the outbox.
inline constexpr std::string_view kProbablyDeliveredAction =
    "Ask a recipient whether it arrived before sending it again. It will not be sent again automatically.";

// "local@domain", as the envelope writes an address.
[[nodiscard]] std::string envelope_address(const MailboxAddress& address);

// The texts, each mailbox once, in first-seen order.
[[nodiscard]] std::vector<std::string> envelope_of_texts(const std::vector<std::string>& texts);

// A transport failure (a stall, a dropped connection) at or after DATA: the
// server may hold the message. Explicit refusals are not such failures.
[[nodiscard]] bool may_have_been_delivered(const MailError& error);

// True only for a Transient or AfterDelay failure whose diagnostic names an
// SMTP stage before DATA: nothing can have been delivered then.
[[nodiscard]] bool definitely_not_delivered(const MailError& error);

// Submits, then removes the replaced draft and files the Sent copy once the
// data was accepted (neither when an earlier attempt already did). A failure
// in the data stage carries kCutOffDuringData as its message when the server
// cannot have had the end of the data; after it, the draft is removed and the
// Sent copy filed unless Sent holds the Message-ID already, and the message
// says whether it was saved.
[[nodiscard]] asio::awaitable<Result<SendOutcome>> send_and_file_message(policy::ServerLogin imap_login,
                                                                         const PreparedMessage& message,
                                                                         policy::ServerLogin smtp_login,
                                                                         ServerTrust trust);

// What is owed after accepted data, for a message whose submission was cut
// off after that (never submitted again): the replaced draft's removal and the
// Sent copy, filed only when Sent holds no message of the same Message-ID yet.
// Answers `data_accepted` and the copy's state and warnings; no recipients.
[[nodiscard]] asio::awaitable<SendOutcome> finish_delivered_message(policy::ServerLogin imap_login,
                                                                    const PreparedMessage& message, ServerTrust trust);

}  // namespace larkspine::mail::desktop::imap_ops
