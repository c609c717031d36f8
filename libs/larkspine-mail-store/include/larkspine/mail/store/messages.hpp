// The messages area: cached messages with every header, address, flag set and
// body sealed per field; reads and the one writer, the upsert.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "larkspine/mail/core/address.hpp"
#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/flags.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/store/address_json.hpp"
#include "larkspine/mail/store/handles.hpp"

namespace larkspine::mail::store {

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

// --- reads -----------------------------------------------------------------------

// Rows of the mailbox not deleted locally, newest received first, ties by id.
// In both reads a row that no longer decodes is skipped and logged: the list
// holds the others (fewer than `limit` then), the lookup answers none.
[[nodiscard]] Result<std::vector<MessageRecord>> list_by_mailbox(const MessagesStore& store, const Uuid& mailbox_id,
                                                                 std::uint32_t limit, std::uint32_t offset);
[[nodiscard]] Result<std::optional<MessageRecord>> find_by_remote_uid(const MessagesStore& store,
                                                                      const Uuid& mailbox_id, std::uint32_t uid);
// The same lookup that, without such a row, also finds one whose deleted_at
// is set (the one deleted last).
[[nodiscard]] Result<std::optional<MessageRecord>> find_by_remote_uid_or_removed(const MessagesStore& store,
                                                                                 const Uuid& mailbox_id,
                                                                                 std::uint32_t uid);
// Also returns a row whose deleted_at is set.
[[nodiscard]] Result<MessageRecord> get_message(const MessagesStore& store, const Uuid& id);

// --- upsert ----------------------------------------------------------------------

using UpsertResult = Result<std::pair<Uuid, UpsertOutcome>>;

// Finds the message by (mailbox, UID), then by (mailbox, Message-ID fingerprint)
// among the mailbox's rows that have no UID yet, rewrites or inserts it and
// its search entry in one immediate transaction.
[[nodiscard]] UpsertResult upsert_message(const MessagesStore& store, const MessageRecord& record);
// The same on the store's connection that the caller already holds: a caller
// that took the lock early keeps its place before everyone who asked after it.
[[nodiscard]] UpsertResult upsert_message(const MessagesStore& store, const MessageRecord& record,
                                          const LockedConnection& conn);

// Messages written per transaction by upsert_messages, at most. A commit
// writes each index page the chunk touched and one new full-text segment, so
// a larger chunk writes (and encrypts) fewer pages per message. The database
// lock is held for one chunk at a time and waiting commands get it first, so
// a command waits for at most one chunk: a chunk also ends once its messages
// hold about kUpsertChunkTextBytes of text, so that large messages keep it short.
inline constexpr std::size_t kUpsertChunkMessages = 200;
inline constexpr std::size_t kUpsertChunkTextBytes = std::size_t{1} << 20;

// How many of `records`, from the first, upsert_messages writes in one
// transaction: at most kUpsertChunkMessages, ending with the message whose
// subject and bodies bring the chunk's text to kUpsertChunkTextBytes (so a
// larger message is a chunk of its own); one at least, when there is one.
[[nodiscard]] std::size_t upsert_chunk_length(std::span<const MessageRecord> records);

// When the commits of a batch reach the disk. EachCommit: every commit is
// synced before it returns, as every other write of the store. Deferred: the
// commits do not wait for the disk; the database log is written and synced
// in order, so they are on disk once a later synced commit returned (a sync
// pass ends with its progress), and a crash before it loses whole
// transactions, never part of one, together with the progress not recorded.
enum class BatchSync : std::uint8_t { EachCommit, Deferred };

// The same upsert for many messages, one immediate transaction per chunk: a
// message that fails is rolled back alone (its failure logged as for a single
// upsert) and the others are kept, each with its search entry. One result per
// record, in the order given.
[[nodiscard]] std::vector<UpsertResult> upsert_messages(const MessagesStore& store,
                                                        std::span<const MessageRecord> records,
                                                        BatchSync sync = BatchSync::EachCommit);
// The keyed fingerprint of a Message-ID within one account.
[[nodiscard]] std::string message_id_fingerprint(const MessagesStore& store, const Uuid& account_id,
                                                 std::string_view message_id_header);

// --- changes the user made on the server ------------------------------------------

// Rewrites the row's flags (sealed and the indexed columns); "store.messages.not_found" without a row.
[[nodiscard]] Result<void> set_cached_flags(const MessagesStore& store, const Uuid& id, const Flags& flags,
                                            std::int64_t now);
// Sets deleted_at (kept when already set): the row leaves the listings and
// lookups by UID, while get_message still finds it.
[[nodiscard]] Result<void> mark_message_deleted(const MessagesStore& store, const Uuid& id, std::int64_t now);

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
