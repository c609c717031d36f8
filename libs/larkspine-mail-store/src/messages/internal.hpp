// Labels and JSON readers shared by the reads and the upsert of the messages area.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/json.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "sql/sealing.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store::detail {

inline constexpr std::string_view kMessagesArea = "messages";
inline constexpr std::string_view kMessageKind = "message";
inline constexpr std::string_view kMessageIdHeaderField = "message_id_header";
inline constexpr std::string_view kSubjectField = "subject";
inline constexpr std::string_view kSenderField = "sender";
inline constexpr std::string_view kRecipientsField = "recipients";
inline constexpr std::string_view kReplyToField = "reply_to";
inline constexpr std::string_view kReferencesField = "references";
inline constexpr std::string_view kInReplyToField = "in_reply_to";
inline constexpr std::string_view kFlagsField = "flags";
inline constexpr std::string_view kBodyField = "body";
// Fingerprint label of the Message-ID, distinct from every sealing label.
inline constexpr std::string_view kMessageIdFingerprintField = "message_id";

// The sealer of the message fields, under the message-content key.
[[nodiscard]] inline FieldSealer message_fields(const MessagesStore& store) {
  return {store.domain_key.view(), kMessageKind, kTargetMessages, kMessagesArea};
}

[[nodiscard]] Result<Flags> decode_flags_json(std::string_view text);
[[nodiscard]] Result<MessageBody> decode_message_body_json(std::string_view text);
[[nodiscard]] Result<SealedRecipients> decode_sealed_recipients_json(std::string_view text);
[[nodiscard]] Result<std::vector<MailboxAddress>> decode_address_list_json(std::string_view text);
[[nodiscard]] Result<std::string> encode_sealed_recipients_json(const SealedRecipients& recipients);
[[nodiscard]] std::optional<BodyState> parse_body_state(std::string_view name);

}  // namespace larkspine::mail::store::detail
