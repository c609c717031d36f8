// The messages area: cached messages with every header, address, flag set and
// body sealed per field; reads and the one writer, the upsert.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspine/mail/core/address.hpp"
#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/address_json.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/sql.hpp"

namespace larkspine::mail::store {

// The complete flag set of one message.
struct Flags {
  bool seen = false;
  bool answered = false;
  bool flagged = false;
  bool deleted = false;
  bool draft = false;
  std::vector<std::string> keywords;
  bool operator==(const Flags&) const = default;
};

struct MessageBody {
  std::optional<std::string> text;
  std::optional<std::string> sanitized_html;
  bool operator==(const MessageBody&) const = default;
};

struct SealedRecipients {
  std::vector<MailboxAddress> to;
  std::vector<MailboxAddress> cc;
  std::vector<MailboxAddress> bcc;
  bool operator==(const SealedRecipients&) const = default;
};

enum class BodyState { HeadersOnly, Downloaded, Failed, Skipped };

struct MessageRecord {
  Uuid id;
  Uuid account_id;
  Uuid mailbox_id;
  std::optional<std::uint32_t> remote_uid;
  std::optional<std::string> message_id_header;
  Uuid thread_id;
  std::optional<std::string> subject;
  std::optional<MailboxAddress> sender;
  SealedRecipients recipients;
  std::vector<MailboxAddress> reply_to;
  std::vector<std::string> references;
  std::optional<std::string> in_reply_to;
  std::int64_t date_received = 0;
  std::optional<std::int64_t> date_sent;
  Flags flags;
  std::uint64_t size_bytes = 0;
  BodyState body_state = BodyState::Downloaded;
  std::optional<MessageBody> body;
  bool has_attachments = false;
  std::optional<std::uint64_t> remote_revision;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  bool operator==(const MessageRecord&) const = default;
};

enum class UpsertOutcome { Inserted, MatchedByUid, MatchedByMessageId };

// The 23 columns of every message read, in this order.
inline constexpr std::string_view kMessageColumns =
    "id, account_id, mailbox_id, remote_uid, message_id_header_sealed, thread_id, subject_sealed, sender_sealed, "
    "recipients_sealed, reply_to_sealed, references_sealed, in_reply_to_sealed, date_received, date_sent, "
    "flags_sealed, size_bytes, body_state, body_sealed, has_attachments, remote_revision, created_at, updated_at, "
    "deleted_at";

// One message row as read, with strict storage classes.
struct RawMessageRow {
  std::string id;
  std::string account_id;
  std::string mailbox_id;
  std::optional<std::int64_t> remote_uid;
  std::optional<std::string> message_id_header_sealed;
  std::string thread_id;
  std::optional<std::string> subject_sealed;
  std::optional<std::string> sender_sealed;
  std::string recipients_sealed;
  std::optional<std::string> reply_to_sealed;
  std::optional<std::string> references_sealed;
  std::optional<std::string> in_reply_to_sealed;
  std::int64_t date_received = 0;
  std::optional<std::int64_t> date_sent;
  std::string flags_sealed;
  std::int64_t size_bytes = 0;
  std::string body_state;
  std::optional<std::string> body_sealed;
  std::int64_t has_attachments = 0;
  std::optional<std::int64_t> remote_revision;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
};

// --- reads -----------------------------------------------------------------------

// Rows of the mailbox not deleted locally, newest received first, ties by id.
[[nodiscard]] Result<std::vector<MessageRecord>> list_by_mailbox(const MessagesStore& store, const Uuid& mailbox_id,
                                                                 std::uint32_t limit, std::uint32_t offset);
[[nodiscard]] Result<std::optional<MessageRecord>> find_by_remote_uid(const MessagesStore& store,
                                                                      const Uuid& mailbox_id, std::uint32_t uid);
// Also returns a row whose deleted_at is set.
[[nodiscard]] Result<MessageRecord> get_message(const MessagesStore& store, const Uuid& id);

[[nodiscard]] SqlResult<RawMessageRow> read_message_row(const Statement& row);
[[nodiscard]] Result<MessageRecord> decode_message_row(const MessagesStore& store, const RawMessageRow& row);
// Steps a running statement over the 23 columns to its end, decoding each row.
[[nodiscard]] Result<std::vector<MessageRecord>> collect_message_rows(const MessagesStore& store, Statement& stmt);

// --- upsert ----------------------------------------------------------------------

// Finds the message by (mailbox, UID), then by (mailbox, Message-ID fingerprint),
// rewrites or inserts it and its search entry in one immediate transaction.
[[nodiscard]] Result<std::pair<Uuid, UpsertOutcome>> upsert_message(const MessagesStore& store,
                                                                    const MessageRecord& record);
// The keyed fingerprint of a Message-ID within one account.
[[nodiscard]] std::string message_id_fingerprint(const MessagesStore& store, const Uuid& account_id,
                                                 std::string_view message_id_header);

// --- value forms -----------------------------------------------------------------

[[nodiscard]] std::string_view body_state_name(BodyState state);
[[nodiscard]] Result<std::string> encode_flags_json(const Flags& flags);
[[nodiscard]] Result<std::string> encode_message_body_json(const MessageBody& body);
[[nodiscard]] Result<std::string> encode_address_list_json(const std::vector<MailboxAddress>& addresses);
[[nodiscard]] Result<std::string> encode_string_list_json(std::string_view area, const std::vector<std::string>& items);
[[nodiscard]] Result<std::vector<std::string>> decode_string_list_json(std::string_view area, std::string_view text);
// Absent stays absent; above INT64_MAX fails with "store.messages.<word>".
[[nodiscard]] Result<std::optional<std::int64_t>> to_stored_integer(std::optional<std::uint64_t> value,
                                                                    std::string_view word);

}  // namespace larkspine::mail::store
