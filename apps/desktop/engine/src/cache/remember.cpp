/*
 * Turns parsed messages into message-cache rows and writes them, singly under a lock taken in
 * advance or in chunks, and does the storing part of a sync pass. Both ways build their rows with
 * cache_record, which derives the thread id and the bracketed Message-ID. A single write goes
 * through reserve_message_body and ReservedBody, while store_batch calls remember_message_batch
 * between recording the UIDVALIDITY and recording the progress. That order matters, because the
 * progress is worked out from what was really stored.
 */
#include "cache/remember.hpp"

#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <vector>

#include "larkspine/mail/core/log.hpp"
#include "larkspine/mail/core/parallel.hpp"
#include "larkspine/mail/core/text.hpp"
#include "larkspine/mail/store/mailboxes.hpp"
#include "larkspine/mail/store/messages.hpp"

namespace larkspine::mail::desktop {

namespace {

// The namespace of the thread ids.
constexpr std::string_view kThreadNamespace = "9f2b7c41-5e88-4a6d-9c13-7e52a0b4d6e1";

}  // namespace

Uuid uuid_v5(const Uuid& name_space, std::string_view name) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // The chain stops at the first step that fails, and a null context skips them all; freeing a
  // null context is allowed.
  const bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(context, name_space.bytes.data(), name_space.bytes.size()) == 1 &&
                  EVP_DigestUpdate(context, name.data(), name.size()) == 1 &&
                  EVP_DigestFinal_ex(context, digest.data(), &length) == 1;
  EVP_MD_CTX_free(context);
  if (!ok || length < 16) std::abort();  // SHA-1 is always there in OpenSSL's default provider
  Uuid id;
  std::copy_n(digest.begin(), 16, id.bytes.begin());
  // SHA-1 gives 20 bytes, of which the first 16 are kept. The high four bits of byte 6 then become
  // version 5 and the top two bits of byte 8 the variant 10: 0xA7 turns into 0x57, and 0xF3 into
  // 0xB3.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

Uuid message_thread_id(const mime::ParsedMessage& message, const Uuid& mailbox_id, std::uint32_t uid) {
  std::string_view key;
  // A reply whose first reference is the thread's opening message gets the same key as that
  // message, which has no references and falls through to its own Message-ID. The choice goes by
  // presence, before trimming: a blank first reference does not fall back to In-Reply-To but ends
  // in the mailbox and UID key below.
  if (!message.references.empty()) {
    key = message.references.front();
  } else if (message.in_reply_to) {
    key = *message.in_reply_to;
  } else if (message.message_id) {
    key = *message.message_id;
  }
  key = trim_white_space(key);
  static const Uuid name_space = *parse_uuid(kThreadNamespace);
  // Hashing an empty key would put every message without usable headers into one thread; mailbox
  // and UID keep them apart.
  if (key.empty()) return uuid_v5(name_space, mailbox_id.to_string() + ":" + std::to_string(uid));
  return uuid_v5(name_space, key);
}

std::optional<std::string> cached_message_id(const std::optional<std::string>& message_id) {
  if (!message_id) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*message_id);
  if (trimmed.empty()) return std::nullopt;
  // Both brackets must be there for the text to be kept as it is; " a@b " becomes "<a@b>".
  if (trimmed.starts_with('<') && trimmed.ends_with('>')) return std::string(trimmed);
  return "<" + std::string(trimmed) + ">";
}

namespace {

store::MessageRecord cache_record(const Uuid& account_id, const Uuid& mailbox_id, std::uint32_t uid,
                                  const mime::ParsedMessage& message, const Flags& flags, std::int64_t now) {
  store::MessageRecord record;
  record.id = new_uuid_v4();
  record.account_id = account_id;
  record.mailbox_id = mailbox_id;
  record.remote_uid = uid;
  record.message_id_header = cached_message_id(message.message_id);
  record.thread_id = message_thread_id(message, mailbox_id, uid);
  record.subject = message.subject;
  // The first From address is shown as the sender, and the Sender header only stands in when From
  // is empty.
  if (!message.from.empty()) {
    record.sender = message.from.front();
  } else {
    record.sender = message.sender;
  }
  record.recipients = {message.to, message.cc, message.bcc};
  record.reply_to = message.reply_to;
  record.references = message.references;
  record.in_reply_to = message.in_reply_to;
  if (message.date) record.date_sent = message.date->to_unix_seconds();
  record.date_received = now;
  record.flags = flags;
  record.size_bytes = message.raw_size;
  record.body_state = store::BodyState::Downloaded;
  record.body = store::MessageBody{message.text, message.sanitized_html};
  // Inline parts, such as images shown within the text, do not count as attachments.
  record.has_attachments = std::any_of(message.attachments.begin(), message.attachments.end(),
                                       [](const mime::ParsedAttachment& a) { return !a.inline_; });
  record.created_at = now;
  record.updated_at = now;
  return record;
}

void log_remember_failed(const MailError& error) {
  log::warn(kCacheLogTarget, "message_cache.remember_failed", {{"error", error.diagnostic.value_or("")}});
}

}  // namespace

// The lock is taken by the last initialiser, so the constructor may wait here until another holder
// lets the database go.
ReservedBody::ReservedBody(const store::MessagesStore& messages, store::MessageRecord record)
    : messages_(&messages), database_(messages.db), record_(std::move(record)), conn_(messages.db->lock()) {}

// Can be called once per object: it moves the connection out, which is why it asks for an rvalue.
bool ReservedBody::write() && {
  // The lock goes when the write ends, not with this object: the steps after
  // it may want the database themselves.
  const store::LockedConnection conn = std::move(conn_);
  auto written = store::upsert_message(*messages_, record_, conn);
  if (!written) {
    log_remember_failed(written.error());
    return false;
  }
  return true;
}

std::optional<ReservedBody> reserve_message_body(const store::MessagesStore& messages, const Uuid& account_id,
                                                 const Uuid& mailbox_id, std::uint32_t uid,
                                                 const mime::ParsedMessage& message, const Flags& flags,
                                                 bool body_encrypted, std::int64_t now) {
  // Decrypted content never enters the cache.
  if (body_encrypted) {
    log::debug(kCacheLogTarget, "message_cache.skipped_encrypted_body");
    return std::nullopt;
  }
  // Built before the lock is taken.
  store::MessageRecord record = cache_record(account_id, mailbox_id, uid, message, flags, now);
  return std::optional<ReservedBody>(std::in_place, messages, std::move(record));
}

bool remember_message_body(const store::MessagesStore& messages, const Uuid& account_id, const Uuid& mailbox_id,
                           std::uint32_t uid, const mime::ParsedMessage& message, const Flags& flags,
                           bool body_encrypted, std::int64_t now) {
  auto reserved = reserve_message_body(messages, account_id, mailbox_id, uid, message, flags, body_encrypted, now);
  // A skipped body gives an empty optional, so write is not reached and the answer is false.
  return reserved && std::move(*reserved).write();
}

RememberedBatch remember_message_batch(const store::MessagesStore& messages, const Uuid& account_id,
                                       const Uuid& mailbox_id, std::span<const RememberedMessage> batch,
                                       bool stop_at_failure, store::BatchSync sync) {
  RememberedBatch result;
  // Records are built up to a chunk's worth ahead of the writes (on a few
  // threads), so at most a chunk of bodies is held twice (parsed and as a
  // record). Each write takes as many of them as the store puts in one
  // transaction and the rest wait for the next one, so that no transaction
  // is cut short at the end of a chunk built here.
  std::vector<store::MessageRecord> records;  // batch[written, built)
  std::size_t written = 0;
  std::size_t built = 0;
  while (written < batch.size()) {
    // Checked between chunks only, so the messages after a failure in the same chunk are still
    // tried and may count as stored.
    if (stop_at_failure && result.first_failed) break;
    const std::size_t held = records.size();
    // Tops the buffer up to one chunk, keeping built equal to written plus the records held. With
    // a chunk of 100 and a batch of 250, if the store takes 80 of the first 100, 20 are held and
    // 80 more are built.
    const std::size_t more = std::min(store::kUpsertChunkMessages - held, batch.size() - built);
    // Resized before the threads start, so that each fills its own slot and nothing is reallocated
    // under them.
    records.resize(held + more);
    for_each_in_parallel(more, [&](std::size_t i) {
      const RememberedMessage& item = batch[built + i];
      records[held + i] = cache_record(account_id, mailbox_id, item.uid, *item.message, item.flags, item.now);
    });
    built += more;
    // The loop moves on by this count, so it must be at least 1 for a non-empty buffer.
    const std::size_t count = store::upsert_chunk_length(records);
    std::size_t index = written;
    for (store::UpsertResult& stored : store::upsert_messages(messages, std::span(records).first(count), sync)) {
      // Results are matched to messages by position, which makes the first failure seen the one
      // with the lowest index in the batch.
      const std::size_t at = index++;
      if (stored) {
        ++result.stored;
        continue;
      }
      log_remember_failed(stored.error());
      if (!result.first_failed) {
        result.first_failed = at;
        result.error = std::move(stored.error());
      }
    }
    records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(count));
    written += count;
  }
  return result;
}

std::uint32_t remember_message_bodies(const store::MessagesStore& messages, const Uuid& account_id,
                                      const Uuid& mailbox_id, std::span<const RememberedMessage> batch) {
  return remember_message_batch(messages, account_id, mailbox_id, batch, false).stored;
}

namespace {

// A pass's store write that failed: logged with the step (and the first
// message not stored), then answered as it is.
MailError sync_store_failed(MailError error, std::string_view step, std::optional<std::uint32_t> uid) {
  log::warn(kCacheLogTarget, "sync.store_failed",
            {{"error", format_mail_error(error)},
             {"step", std::string(step)},
             {"uid", uid ? std::to_string(*uid) : std::string()}});
  return error;
}

}  // namespace

Result<MailboxSyncResult> store_batch(state::AppState& state, const Uuid& account_id, const Uuid& mailbox_id,
                                      const PassStart& row, std::uint32_t uid_validity, const FetchedBatch& batch,
                                      std::int64_t now) {
  MailboxSyncResult result;
  result.passes = 1;
  // Without the UIDVALIDITY on record (or the reset of a changed one) the
  // messages cannot be filed under it: the pass stops before them.
  auto reset = store::record_uid_validity(state.mailboxes, mailbox_id, uid_validity, now);
  if (!reset) {
    log::warn(kCacheLogTarget, "mailbox_cache.reconcile_failed", {{"error", format_mail_error(reset.error())}});
    return std::unexpected(sync_store_failed(std::move(reset.error()), "uid_validity", std::nullopt));
  }
  result.uid_validity_changed = *reset;
  result.skipped_encrypted = batch.skipped_encrypted;
  // Written in ascending UID order, a transaction per chunk of messages
  // rather than per message.
  std::vector<RememberedMessage> to_store;
  to_store.reserve(batch.kept.size());
  for (const KeptMessage& message : batch.kept) {
    // Holds pointers into batch.kept, so the batch must stay unchanged until the write below is
    // done. The server's internal date, where known, becomes the received time of the row.
    to_store.push_back({message.uid, &message.parsed, message.flags, message.internal_date.value_or(now)});
  }
  RememberedBatch remembered =
      remember_message_batch(state.messages, account_id, mailbox_id, to_store, true, store::BatchSync::Deferred);
  result.stored = remembered.stored;
  // The row's old last_uid means something only under the UIDVALIDITY it was recorded with. After
  // a change it must not be carried over, or the next pass could skip messages that were
  // renumbered.
  const bool same_validity = !row.uid_validity || *row.uid_validity == uid_validity;
  if (remembered.first_failed) {
    // The progress stops before the first message that is not stored: it
    // and everything after it come again with the next pass.
    const std::uint32_t failed_uid = batch.kept[*remembered.first_failed].uid;
    // If UID 42 is the first to fail, progress is recorded as 41. Below UID 1 there is no UID to
    // name, so the previous progress is kept when it still applies.
    if (failed_uid > 1) {
      result.last_uid = failed_uid - 1;
    } else if (same_validity) {
      result.last_uid = row.last_uid;
    }
  } else if (batch.highest_uid) {
    result.last_uid = batch.highest_uid;
  } else if (same_validity) {
    result.last_uid = row.last_uid;
  }
  // Recorded even when a message failed, so that the next pass does not fetch the stored ones
  // before it again.
  auto noted = store::record_sync_progress(state.mailboxes, mailbox_id, result.last_uid, std::nullopt, now);
  if (remembered.first_failed) {
    // A second failure here is just logged; the message error came first and is the one answered.
    if (!noted) {
      log::warn(kCacheLogTarget, "mailbox_cache.note_progress_failed", {{"error", format_mail_error(noted.error())}});
    }
    return std::unexpected(
        sync_store_failed(std::move(*remembered.error), "messages", batch.kept[*remembered.first_failed].uid));
  }
  // Without recorded progress the pass counts as failed although its messages were written.
  if (!noted) {
    log::warn(kCacheLogTarget, "mailbox_cache.note_progress_failed", {{"error", format_mail_error(noted.error())}});
    return std::unexpected(sync_store_failed(std::move(noted.error()), "progress", std::nullopt));
  }
  return result;
}

void note_selected_uid_validity(const store::MailboxesStore& mailboxes, const Uuid& mailbox_id,
                                std::uint32_t uid_validity, std::int64_t now) {
  if (uid_validity == 0) return;
  // Only failure matters here; whether the value had changed, which store_batch reports in its
  // result, is not passed on.
  if (auto recorded = store::record_uid_validity(mailboxes, mailbox_id, uid_validity, now); !recorded) {
    log::warn(kCacheLogTarget, "mailbox_cache.reconcile_failed", {{"error", format_mail_error(recorded.error())}});
  }
}

void note_sync_error(const store::MailboxesStore& mailboxes, const Uuid& mailbox_id, std::int64_t now) {
  if (auto noted = store::record_sync_error(mailboxes, mailbox_id, now); !noted) {
    log::warn(kCacheLogTarget, "mailbox_cache.note_error_failed", {{"error", format_mail_error(noted.error())}});
  }
}

}  // namespace larkspine::mail::desktop
