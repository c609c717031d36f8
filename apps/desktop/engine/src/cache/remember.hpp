// Writing opened messages into the store's message cache, and a sync pass's
// messages with the mailbox row's progress.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "larkspine/mail/core/error.hpp"
#include "larkspine/mail/core/flags.hpp"
#include "model/sync.hpp"
#include "larkspine/mail/core/uuid.hpp"
#include "larkspine/mail/mime/parse.hpp"
#include "larkspine/mail/store/handles.hpp"
#include "larkspine/mail/store/messages.hpp"
#include "model/sync_batch.hpp"

namespace larkspine::mail::desktop {

namespace state {
struct AppState;
}

// The thread of a message: a name-based (SHA-1) UUID over its first
// References entry, else In-Reply-To, else its Message-ID, each trimmed;
// when the chosen one is missing or blank, over "<mailbox id>:<uid>".
// RFC 4122 version 5: SHA-1 over the namespace bytes and the name.
[[nodiscard]] Uuid uuid_v5(const Uuid& name_space, std::string_view name);

[[nodiscard]] Uuid message_thread_id(const mime::ParsedMessage& message, const Uuid& mailbox_id, std::uint32_t uid);

// The Message-ID as the cache keeps it: trimmed and in angle brackets; none when blank.
[[nodiscard]] std::optional<std::string> cached_message_id(const std::optional<std::string>& message_id);

// Upserts the message's row. An encrypted body is never written: the call
// then does nothing. False when skipped or when the write failed (logged).
bool remember_message_body(const store::MessagesStore& messages, const Uuid& account_id, const Uuid& mailbox_id,
                           std::uint32_t uid, const mime::ParsedMessage& message, const Flags& flags,
                           bool body_encrypted, std::int64_t now);

// remember_message_body in two halves, for a caller that answers in between:
// `reserve_message_body` builds the row and takes the database lock, so that
// whoever asks for the database after it is served after the write; `write`
// then writes it and lets the lock go (dropped unwritten, it only lets the
// lock go). None for a body that is never cached (an encrypted one).
class ReservedBody {
 public:
  ReservedBody(const store::MessagesStore& messages, store::MessageRecord record);
  // False when the write failed (logged).
  bool write() &&;

 private:
  const store::MessagesStore* messages_;
  // Kept until the lock is let go, which is destroyed first.
  store::DatabaseRef database_;
  store::MessageRecord record_;
  store::LockedConnection conn_;
};

[[nodiscard]] std::optional<ReservedBody> reserve_message_body(const store::MessagesStore& messages,
                                                               const Uuid& account_id, const Uuid& mailbox_id,
                                                               std::uint32_t uid, const mime::ParsedMessage& message,
                                                               const Flags& flags, bool body_encrypted,
                                                               std::int64_t now);

// One plain (never encrypted) message of a batch and its time argument.
struct RememberedMessage {
  std::uint32_t uid = 0;
  const mime::ParsedMessage* message = nullptr;
  Flags flags;
  std::int64_t now = 0;
};

// How far a batch of messages got into the cache.
struct RememberedBatch {
  std::uint32_t stored = 0;
  // The first message of the batch that could not be written (its index and
  // the store's error); the ones before it are stored.
  std::optional<std::size_t> first_failed;
  std::optional<MailError> error;
};

// remember_message_body for many messages of one mailbox, written in the
// store's batch form (a transaction per chunk of messages): a
// message that fails is logged as for a single write and rolled back alone.
// `stop_at_failure` leaves the chunks after the one holding the first
// failure unwritten (a full disk fails them all anyway). `sync` as for
// store::upsert_messages.
RememberedBatch remember_message_batch(const store::MessagesStore& messages, const Uuid& account_id,
                                       const Uuid& mailbox_id, std::span<const RememberedMessage> batch,
                                       bool stop_at_failure, store::BatchSync sync = store::BatchSync::EachCommit);

// remember_message_batch that goes on past failures; how many were stored.
std::uint32_t remember_message_bodies(const store::MessagesStore& messages, const Uuid& account_id,
                                      const Uuid& mailbox_id, std::span<const RememberedMessage> batch);

// The store part of one sync pass: the UIDVALIDITY record, the kept messages
// in ascending UID order and the progress. The messages' commits do not wait
// for the disk; the progress's commit, which follows them, takes them there
// with it. The answer is this pass's. A
// write that fails fails the pass with the store's error (logged): the
// messages stored before it stay, and the progress recorded stops before the
// first message that was not stored, so the next pass fetches it again.
Result<MailboxSyncResult> store_batch(state::AppState& state, const Uuid& account_id, const Uuid& mailbox_id,
                                      const PassStart& row, std::uint32_t uid_validity, const FetchedBatch& batch,
                                      std::int64_t now);

// Records the UIDVALIDITY a live SELECT of the mailbox reported on its row,
// so that what the store answers later carries the value its UIDs belong to:
// written when the row had none; a different one clears the row's cached
// UIDs and synchronisation progress, as a synchronisation does. A failure
// is logged; 0 (no value) records nothing.
void note_selected_uid_validity(const store::MailboxesStore& mailboxes, const Uuid& mailbox_id,
                                std::uint32_t uid_validity, std::int64_t now);

// Marks the mailbox row's last sync as failed; a failure to do so is logged.
void note_sync_error(const store::MailboxesStore& mailboxes, const Uuid& mailbox_id, std::int64_t now);

}  // namespace larkspine::mail::desktop
