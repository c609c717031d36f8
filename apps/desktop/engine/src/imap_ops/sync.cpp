#include "imap_ops/sync.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/pgpmime/entity.hpp>

#include <algorithm>
#include <limits>
#include <vector>

#include "imap_ops/server_checks.hpp"
#include "cache/remember.hpp"
#include "cache/search_index.hpp"

namespace larkspine::mail::desktop {
namespace mail_ops {

namespace {

bool is_transient(const MailError& error) {
  return error.retryable == RetryClass::Transient || error.retryable == RetryClass::AfterDelay;
}

struct KeptMessage {
  std::uint32_t uid = 0;
  Flags flags;
  std::optional<std::int64_t> internal_date;
  mime::ParsedMessage parsed;
};

struct FetchedBatch {
  std::optional<std::uint32_t> highest_uid;
  std::uint32_t skipped_encrypted = 0;
  std::vector<KeptMessage> kept;
  // New UIDs beyond the batch's `limit` were left for a later pass.
  bool more = false;
  // The connection broke while the bodies came in.
  bool interrupted = false;
};

// Where the first pass of a session starts, from the SELECT.
struct SyncStart {
  std::uint32_t uid_validity = 0;
  // None when the mailbox is empty: nothing to fetch.
  std::optional<std::uint32_t> first_uid;
  // The row's last UID, forgotten when the UIDVALIDITY changed.
  std::optional<std::uint32_t> last_uid;
};

std::uint32_t next_uid(std::uint32_t last_uid) {
  return last_uid == std::numeric_limits<std::uint32_t>::max() ? last_uid : last_uid + 1;
}

asio::awaitable<Result<SyncStart>> select_for_sync(imap::ImapSession& session, const std::string& mailbox,
                                                   std::optional<std::uint32_t> stored_uid_validity,
                                                   std::optional<std::uint32_t> last_uid, std::uint32_t limit) {
  auto status = co_await imap::select_mailbox(session, mailbox);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (stored_uid_validity && *stored_uid_validity != status->uid_validity) {
    log::info(kMailOpsLogTarget, "sync.uid_validity_changed_full_pass", {{"mailbox", mailbox}});
    last_uid.reset();
  }
  SyncStart start{status->uid_validity, std::nullopt, last_uid};
  if (status->exists == 0) co_return start;
  start.first_uid = last_uid ? next_uid(*last_uid) : sync_window_start(status->uid_next, limit);
  co_return start;
}

// The fetching part of one pass on the selected mailbox: the metadata of
// every UID from `first` up, the lowest `limit` new ones kept, their bodies,
// parsed in memory. Nothing is stored here.
asio::awaitable<Result<FetchedBatch>> fetch_batch(imap::ImapSession& session, std::uint32_t first,
                                                  std::optional<std::uint32_t> last_uid, std::uint32_t limit) {
  FetchedBatch batch;
  auto fetched = co_await imap::fetch_metadata(session, first, std::nullopt, std::nullopt);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // "n:*" beyond the highest UID answers the last message: not new.
  if (last_uid) std::erase_if(*fetched, [&](const imap::FetchedMetadata& item) { return item.uid <= *last_uid; });
  std::sort(fetched->begin(), fetched->end(),
            [](const imap::FetchedMetadata& a, const imap::FetchedMetadata& b) { return a.uid < b.uid; });
  batch.more = fetched->size() > limit;
  if (batch.more) fetched->resize(limit);
  if (fetched->empty()) co_return batch;

  std::vector<std::uint32_t> uids;
  uids.reserve(fetched->size());
  for (const auto& item : *fetched) uids.push_back(item.uid);
  auto bodies = co_await imap::fetch_bodies(session, std::move(uids));
  if (!bodies) co_return std::unexpected(std::move(bodies.error()));
  std::size_t next_body = 0;
  for (auto& item : *fetched) {
    while (next_body < bodies->size() && (*bodies)[next_body].uid < item.uid) ++next_body;
    const bool returned = next_body < bodies->size() && (*bodies)[next_body].uid == item.uid;
    // A broken connection fails every message not complete by then: those are
    // left to the next pass instead of being skipped for good.
    if (returned && !(*bodies)[next_body].body && is_transient((*bodies)[next_body].body.error())) {
      batch.interrupted = true;
      break;
    }
    // Raised before the message is handled: one that fails below is not tried again.
    batch.highest_uid = item.uid;
    if (!returned) continue;
    Result<std::string>& body = (*bodies)[next_body].body;
    if (!body) {
      log::warn(kMailOpsLogTarget, "sync.fetch_body_failed",
                {{"error", format_mail_error(body.error())}, {"uid", std::to_string(item.uid)}});
      continue;
    }
    // A message whose structure cannot be classified is skipped like one that
    // cannot be parsed, so it cannot stop every later pass at the same UID.
    auto kind = pgpmime::classify_pgp_mime(pgpmime::as_bytes(*body));
    if (!kind) {
      log::warn(kMailOpsLogTarget, "sync.parse_failed",
                {{"error", format_mail_error(kind.error())}, {"uid", std::to_string(item.uid)}});
      continue;
    }
    if (*kind != pgpmime::PgpMimeKind::Plain) {
      ++batch.skipped_encrypted;
      continue;
    }
    auto parsed = mime::parse_message(std::string_view(*body));
    std::string().swap(*body);
    if (!parsed) {
      log::warn(kMailOpsLogTarget, "sync.parse_failed",
                {{"error", format_mail_error(parsed.error())}, {"uid", std::to_string(item.uid)}});
      continue;
    }
    batch.kept.push_back({item.uid, std::move(item.flags), item.internal_date, std::move(*parsed)});
  }
  co_return batch;
}

}  // namespace

std::uint32_t sync_window_start(std::uint32_t uid_next, std::uint32_t limit) {
  const std::uint64_t window = std::clamp<std::uint64_t>(std::uint64_t{limit} * 2, 50, 500);
  if (uid_next <= window) return 1;
  return uid_next - static_cast<std::uint32_t>(window);
}

namespace {

// The mailbox row as a pass starts from it.
struct PassStart {
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> last_uid;
};

// The store part of one pass: the UIDVALIDITY record, the kept messages in
// ascending UID order and the progress. The answer is this pass's.
MailboxSyncResult store_batch(state::AppState& state, const Uuid& account_id, const Uuid& mailbox_id,
                              const PassStart& row, std::uint32_t uid_validity, const FetchedBatch& batch,
                              std::int64_t now) {
  MailboxSyncResult result;
  result.passes = 1;
  auto reset = store::record_uid_validity(state.mailboxes, mailbox_id, uid_validity, now);
  if (!reset) {
    log::warn(kMailboxCacheLogTarget, "mailbox_cache.reconcile_failed", {{"error", format_mail_error(reset.error())}});
  }
  result.uid_validity_changed = !reset || *reset;
  result.skipped_encrypted = batch.skipped_encrypted;
  // Written in ascending UID order, a transaction per chunk of messages
  // rather than per message; each failure is logged and not counted.
  std::vector<RememberedMessage> to_store;
  to_store.reserve(batch.kept.size());
  for (const KeptMessage& message : batch.kept) {
    to_store.push_back({message.uid, &message.parsed, message.flags, message.internal_date.value_or(now)});
  }
  result.stored = remember_message_bodies(state.messages, account_id, mailbox_id, to_store);
  const bool same_validity = !row.uid_validity || *row.uid_validity == uid_validity;
  if (batch.highest_uid) {
    result.last_uid = batch.highest_uid;
  } else if (same_validity) {
    result.last_uid = row.last_uid;
  }
  if (auto noted = store::record_sync_progress(state.mailboxes, mailbox_id, result.last_uid, std::nullopt, now);
      !noted) {
    log::warn(kMailboxCacheLogTarget, "mailbox_cache.note_progress_failed",
              {{"error", format_mail_error(noted.error())}});
  }
  return result;
}

void add_pass(MailboxSyncResult& total, const MailboxSyncResult& pass) {
  total.stored += pass.stored;
  total.skipped_encrypted += pass.skipped_encrypted;
  total.uid_validity_changed = total.uid_validity_changed || pass.uid_validity_changed;
  total.last_uid = pass.last_uid;
  total.passes += pass.passes;
}

}  // namespace

asio::awaitable<Result<MailboxSyncResult>> sync_mailbox(state::AppState& state, ServerTrust trust,
                                                        const AccountView& account, SecretText secret,
                                                        std::string mailbox, std::uint32_t limit, std::int64_t now,
                                                        SyncReach reach) {
  auto account_id = parse_account_id(account.id);
  if (!account_id) co_return std::unexpected(std::move(account_id.error()));
  auto row = resolve_cached_mailbox(state.mailboxes, *account_id, mailbox);
  if (!row) {
    co_return std::unexpected(with_diagnostic(
        with_message(new_mail_error(MailErrorKind::MailboxStateInvalid),
                     "This folder has not been listed yet, so there is nowhere to store its mail. Open the folder "
                     "list first."),
        "sync.mailbox_not_cached"));
  }
  now = std::max<std::int64_t>(0, now);

  auto login = imap_params_for_account(account, std::move(secret));
  // The database is written only between network waits: with the session idle
  // between two passes, and after LOGOUT for the last pass, whose batch the
  // session hands back unstored.
  struct Passes {
    MailboxSyncResult total;
    PassStart row;
    std::uint32_t uid_validity = 0;
    FetchedBatch last;
  };
  auto passes = co_await with_session<Passes>(
      login, trust.imap, [&](imap::ImapSession& session) -> asio::awaitable<Result<Passes>> {
        auto start = co_await select_for_sync(session, mailbox, row->uid_validity, row->last_uid, limit);
        if (!start) co_return std::unexpected(std::move(start.error()));
        Passes done;
        done.row = PassStart{row->uid_validity, row->last_uid};
        done.uid_validity = start->uid_validity;
        std::optional<std::uint32_t> first_uid = start->first_uid;
        std::optional<std::uint32_t> last_uid = start->last_uid;
        for (;;) {
          Result<FetchedBatch> batch = FetchedBatch{};
          if (first_uid) batch = co_await fetch_batch(session, *first_uid, last_uid, limit);
          if (!batch) co_return std::unexpected(std::move(batch.error()));
          // Each pass moves last_uid on, so the passes end.
          const bool again = reach == SyncReach::Newest && batch->more && !batch->interrupted && batch->highest_uid;
          if (!again) {
            done.last = std::move(*batch);
            co_return done;
          }
          add_pass(done.total, store_batch(state, *account_id, row->id, done.row, done.uid_validity, *batch, now));
          done.row = {done.uid_validity, done.total.last_uid};
          last_uid = done.total.last_uid;
          first_uid = next_uid(*last_uid);
        }
      });
  auto synced = [&]() -> Result<MailboxSyncResult> {
    if (!passes) return std::unexpected(std::move(passes.error()));
    add_pass(passes->total,
             store_batch(state, *account_id, row->id, passes->row, passes->uid_validity, passes->last, now));
    return std::move(passes->total);
  }();
  if (!synced) {
    if (auto noted = store::record_sync_error(state.mailboxes, row->id, now); !noted) {
      log::warn(kMailboxCacheLogTarget, "mailbox_cache.note_error_failed",
                {{"error", format_mail_error(noted.error())}});
    }
    co_return std::unexpected(provider_drift_warning(account, std::move(synced.error())));
  }
  // A big catch-up or a first sync leaves many index segments: merge them.
  co_await merge_search_index_after_sync(state.messages, synced->stored, !row->last_uid.has_value());
  co_return synced;
}

}  // namespace mail_ops

std::string mailbox_sync_result_to_json(const MailboxSyncResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["stored"] = result.stored;
  value["skippedEncrypted"] = result.skipped_encrypted;
  value["uidValidityChanged"] = result.uid_validity_changed;
  value["lastUid"] = result.last_uid ? nlohmann::ordered_json(*result.last_uid) : nlohmann::ordered_json();
  return dump_compact(value);
}

}  // namespace larkspine::mail::desktop
