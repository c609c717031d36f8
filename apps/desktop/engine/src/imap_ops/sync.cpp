#include "imap_ops/sync.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/parallel.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include "model/failure.hpp"
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/pgpmime/entity.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace larkspine::mail::desktop::imap_ops {

std::uint32_t next_uid(std::uint32_t last_uid) {
  return last_uid == std::numeric_limits<std::uint32_t>::max() ? last_uid : last_uid + 1;
}

asio::awaitable<Result<SyncStart>> select_for_sync(imap::ImapSession& session, const std::string& mailbox,
                                                   std::optional<std::uint32_t> stored_uid_validity,
                                                   std::optional<std::uint32_t> last_uid, std::uint32_t limit) {
  auto status = co_await imap::select_mailbox(session, mailbox);
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (stored_uid_validity && *stored_uid_validity != status->uid_validity) {
    log::info(kImapOpsLogTarget, "sync.uid_validity_changed_full_pass", {{"mailbox", mailbox}});
    last_uid.reset();
  }
  SyncStart start{status->uid_validity, std::nullopt, last_uid};
  if (status->exists == 0) co_return start;
  const auto counted_from = [&](std::uint32_t first) {
    start.first_uid = first;
    start.counted_new = status->uid_next == 0 || status->uid_next > first;
    return start;
  };
  if (last_uid) co_return counted_from(next_uid(*last_uid));
  auto uid_next = co_await imap::uid_next_of(session, *status);
  if (!uid_next) co_return std::unexpected(std::move(uid_next.error()));
  co_return counted_from(sync_window_start(*uid_next, limit));
}

asio::awaitable<Result<std::vector<std::uint32_t>>> list_new_uids(imap::ImapSession& session, std::uint32_t first,
                                                                  std::optional<std::uint32_t> last_uid,
                                                                  bool counted_new) {
  auto uids = co_await imap::search_uids_from(session, first);
  if (!uids) co_return std::unexpected(std::move(uids.error()));
  if (uids->empty() && counted_new) {
    // "n:*" matches at least the highest message of a mailbox that holds
    // any: a search that answers nothing there is the server's fault (one
    // answers nothing for a populated INBOX). The fetch names the UIDs.
    log::info(kImapOpsLogTarget, "sync.search_empty_fetching_uids");
    uids = co_await imap::fetch_uids_from(session, first);
    if (!uids) co_return std::unexpected(std::move(uids.error()));
    std::erase_if(*uids, [&](std::uint32_t uid) { return uid < first; });
  }
  // "n:*" beyond the highest UID answers the last message: not new.
  if (last_uid) std::erase_if(*uids, [&](std::uint32_t uid) { return uid <= *last_uid; });
  co_return uids;
}

// Nothing is stored here. The metadata is asked for the pass's own UIDs
// only, so a pass costs the same however many new ones follow it.
asio::awaitable<Result<FetchedBatch>> fetch_batch(imap::ImapSession& session, std::span<const std::uint32_t> listed,
                                                  std::uint32_t first, std::uint32_t limit) {
  FetchedBatch batch;
  const auto from = std::lower_bound(listed.begin(), listed.end(), first);
  const std::size_t left = static_cast<std::size_t>(listed.end() - from);
  const std::span<const std::uint32_t> own(from, std::min<std::size_t>(left, limit));
  batch.more = left > own.size();
  if (own.empty()) co_return batch;
  auto fetched = co_await imap::fetch_metadata_without_headers(session, own);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  std::sort(fetched->begin(), fetched->end(),
            [](const imap::FetchedMetadata& a, const imap::FetchedMetadata& b) { return a.uid < b.uid; });
  // One item per UID, also when the server answered one twice.
  fetched->erase(
      std::unique(fetched->begin(), fetched->end(),
                  [](const imap::FetchedMetadata& a, const imap::FetchedMetadata& b) { return a.uid == b.uid; }),
      fetched->end());
  // Every one of them gone since the listing: the next pass starts after them.
  if (fetched->empty()) {
    batch.highest_uid = own.back();
    co_return batch;
  }

  // The sizes come with the metadata: the bodies are asked for without another probe.
  auto bodies = co_await imap::fetch_bodies(session, std::span<const imap::FetchedMetadata>(*fetched));
  if (!bodies) co_return std::unexpected(std::move(bodies.error()));
  // Which body each item got.
  std::vector<Result<std::string>*> body_of(fetched->size(), nullptr);
  std::size_t handled = fetched->size();
  std::size_t next_body = 0;
  for (std::size_t i = 0; i < fetched->size(); ++i) {
    const std::uint32_t uid = (*fetched)[i].uid;
    while (next_body < bodies->size() && (*bodies)[next_body].uid < uid) ++next_body;
    const bool returned = next_body < bodies->size() && (*bodies)[next_body].uid == uid;
    // A broken connection fails every message not complete by then: those are
    // left to the next pass instead of being skipped for good.
    if (returned && !(*bodies)[next_body].body && fails_only_for_now((*bodies)[next_body].body.error())) {
      batch.interrupted = true;
      handled = i;
      break;
    }
    if (returned) body_of[i] = &(*bodies)[next_body].body;
  }

  // Classified and parsed on a few threads, each body let go once parsed;
  // what is kept and logged follows below in UID order.
  struct Parsed {
    std::optional<Result<pgpmime::PgpMimeKind>> kind;
    std::optional<Result<mime::ParsedMessage>> message;
  };
  std::vector<Parsed> parsed(handled);
  for_each_in_parallel(handled, [&](std::size_t i) {
    Result<std::string>* body = body_of[i];
    if (body == nullptr || !*body) return;
    parsed[i].kind = pgpmime::classify_pgp_mime(pgpmime::as_bytes(**body));
    if (!*parsed[i].kind || **parsed[i].kind != pgpmime::PgpMimeKind::Plain) return;
    parsed[i].message = mime::parse_message(std::string_view(**body));
    std::string().swap(**body);
  });

  for (std::size_t i = 0; i < handled; ++i) {
    imap::FetchedMetadata& item = (*fetched)[i];
    // Raised before the message is handled: one that fails below is not tried again.
    batch.highest_uid = item.uid;
    if (body_of[i] == nullptr) continue;
    Result<std::string>& body = *body_of[i];
    if (!body) {
      log::warn(kImapOpsLogTarget, "sync.fetch_body_failed",
                {{"error", format_mail_error(body.error())}, {"uid", std::to_string(item.uid)}});
      continue;
    }
    // A message whose structure cannot be classified is skipped like one that
    // cannot be parsed, so it cannot stop every later pass at the same UID.
    Result<pgpmime::PgpMimeKind>& kind = *parsed[i].kind;
    if (!kind) {
      log::warn(kImapOpsLogTarget, "sync.parse_failed",
                {{"error", format_mail_error(kind.error())}, {"uid", std::to_string(item.uid)}});
      continue;
    }
    if (*kind != pgpmime::PgpMimeKind::Plain) {
      ++batch.skipped_encrypted;
      continue;
    }
    Result<mime::ParsedMessage>& message = *parsed[i].message;
    if (!message) {
      log::warn(kImapOpsLogTarget, "sync.parse_failed",
                {{"error", format_mail_error(message.error())}, {"uid", std::to_string(item.uid)}});
      continue;
    }
    batch.kept.push_back({item.uid, std::move(item.flags), item.internal_date, std::move(*message)});
  }
  co_return batch;
}

std::uint32_t sync_window_start(std::uint32_t uid_next, std::uint32_t limit) {
  const std::uint64_t window = std::clamp<std::uint64_t>(std::uint64_t{limit} * 2, 50, 500);
  if (uid_next <= window) return 1;
  return uid_next - static_cast<std::uint32_t>(window);
}

}  // namespace larkspine::mail::desktop::imap_ops
