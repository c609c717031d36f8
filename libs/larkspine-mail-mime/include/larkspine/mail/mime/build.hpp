// Building outgoing RFC 5322 / MIME messages from validated fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/error.hpp>

namespace larkspine::mail::mime {

inline constexpr std::size_t MAX_RECIPIENTS_PER_FIELD = 512;
inline constexpr std::size_t MAX_SUBJECT_BYTES = 4096;
inline constexpr std::size_t MAX_DISPLAY_NAME_BYTES = 998;
inline constexpr std::size_t MAX_OUTGOING_REFERENCES = 128;
inline constexpr std::size_t MAX_CUSTOM_HEADER_NAME_BYTES = 78;
inline constexpr std::size_t MAX_OUTGOING_PARTS = 512;

struct OutgoingAttachment {
  std::string filename;  // as chosen by the user
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

struct OutgoingInlinePart {
  std::string content_id;  // without angle brackets
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

struct OutgoingMessage {
  std::optional<std::int64_t> date;  // Unix seconds; absent means now
  MailboxAddress from;
  std::optional<MailboxAddress> sender;
  std::vector<MailboxAddress> to;
  std::vector<MailboxAddress> cc;
  std::vector<MailboxAddress> bcc;
  std::vector<MailboxAddress> reply_to;
  std::string subject;                    // empty: no Subject field
  std::optional<std::string> message_id;  // without angle brackets; absent: generated
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::vector<std::pair<std::string, std::string>> custom_headers;
  std::optional<std::string> body_text;
  std::optional<std::string> body_html;
  std::vector<OutgoingAttachment> attachments;
  std::vector<OutgoingInlinePart> inline_parts;
  bool include_bcc = false;
};

// The domain as an outgoing message writes it, in the envelope and the
// headers: a non-ASCII domain in its ASCII form (UTS #46 ToASCII, as the
// sanitiser's URL hosts), an ASCII one as written. Nothing when it has none.
[[nodiscard]] std::optional<std::string> outgoing_domain(std::string_view domain);

// A byte that no header text may hold: NUL, LF, VT, FF or CR.
[[nodiscard]] bool has_forbidden_header_byte(std::string_view text);

// Whether the builder takes `name` as a display name: no forbidden header
// byte and at most MAX_DISPLAY_NAME_BYTES bytes.
[[nodiscard]] bool is_valid_display_name(std::string_view name);

// Header and body with CRLF line ends, or PolicyViolation naming the refused field.
[[nodiscard]] Result<std::string> build_outgoing_message(const OutgoingMessage& message);
// The same; the message's attachments and inline parts are let go while it
// is written, so their bytes are not held beside the written message.
[[nodiscard]] Result<std::string> build_outgoing_message(OutgoingMessage&& message);

// The same with the Bcc field written, for drafts.
[[nodiscard]] Result<std::string> build_draft_message(OutgoingMessage message);

// A Message-ID value: 32 lower-case hexadecimal digits of a random UUID v4, "@", `domain`.
[[nodiscard]] std::string new_uuid_v4(std::string_view domain);

}  // namespace larkspine::mail::mime
