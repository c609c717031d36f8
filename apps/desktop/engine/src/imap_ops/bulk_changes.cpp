#include "imap_ops/bulk_changes.hpp"

#include <larkspine/mail/imap/errors.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>

#include <algorithm>
#include <functional>
#include <map>

#include "imap_ops/folders.hpp"
#include "imap_ops/server_changes.hpp"
#include "imap_ops/session.hpp"

namespace larkspine::mail::desktop::imap_ops {

namespace {

// One session for the whole selection: the guard, then `loop`.
template <class T>
asio::awaitable<Result<T>> guarded_session(const policy::ServerLogin& login, const policy::TlsTrust& trust,
                                           std::optional<std::uint32_t> expected, const std::string& mailbox,
                                           std::function<asio::awaitable<Result<T>>(imap::ImapSession&)> loop) {
  co_return co_await with_session<T>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<T>> {
    auto guard = co_await check_expected_uid_validity(session, expected, mailbox);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return co_await loop(session);
  });
}

// Copies (or moves) to `destination` one UID at a time. Without MOVE, each
// chunk's originals are expunged right after its copies, so that a cut never
// leaves more than one chunk in both mailboxes. `stop_at_failure` says whether
// a failing UID ends the loop; a move the server did not show done (the
// message already gone) never does, nor does a server's refusal of that one
// message (a server may refuse a COPY for a message another client removed),
// which is kept in `refused`. The UIDs done and those that failed are
// reported.
struct MovedUids {
  std::vector<std::uint32_t> done;
  std::vector<std::uint32_t> failed;
  std::optional<MailError> stopped;
  std::optional<MailError> refused;
};

// The server's refusal of the look-up, COPY or MOVE of one message, for a
// destination that exists: a server may refuse to look up a UID another
// client expunged (GNU Mailutils imap4d answers BAD "Failed to parse message
// set") and refuse a COPY of one.
bool refused_for_this_message(const MailError& error) {
  return error.code == MailErrorKind::MailboxStateInvalid && !imap::is_mailbox_gone(error) &&
         (error.diagnostic == "imap.copy.refused" || error.diagnostic == "imap.move.refused" ||
          error.diagnostic == "imap.move_check.refused");
}

// The server's refusal of the look-up of one message for a flag change.
bool store_refused_for_this_message(const MailError& error) {
  return error.code == MailErrorKind::MailboxStateInvalid && !imap::is_mailbox_gone(error) &&
         error.diagnostic == "imap.store_flags_check.refused";
}

// Whether the listing still holds both folders of a move: a refusal
// without TRYCREATE may come from a folder another client renamed or
// deleted meanwhile. A listing that fails tells nothing.
asio::awaitable<bool> folders_still_listed(imap::ImapSession& session, const std::string& source,
                                           const std::string& destination) {
  auto listed = co_await imap::list(session);
  co_return !listed || (imap::lists_mailbox(*listed, source) && imap::lists_mailbox(*listed, destination));
}

std::optional<std::string> message_id_of(const KnownMessageIds& message_ids, std::uint32_t uid) {
  const auto known = message_ids.find(uid);
  if (known == message_ids.end()) return std::nullopt;
  return known->second;
}

asio::awaitable<MovedUids> move_in_chunks(imap::ImapSession& session, const std::vector<std::uint32_t>& uids,
                                          const std::string& destination, bool stop_at_failure, KnownMessageIds known) {
  const KnownMessageIds message_ids = co_await message_ids_for_moves(session, uids, std::move(known));
  const std::string source = session.selection ? session.selection->name : std::string();
  MovedUids result;
  result.done.reserve(uids.size());
  std::vector<std::uint32_t> chunk;
  chunk.reserve(kBulkExpungeChunk);
  for (const std::uint32_t uid : uids) {
    auto moved = co_await imap::move_or_copy_by_uid(session, uid, destination, message_id_of(message_ids, uid));
    if (!moved) {
      result.failed.push_back(uid);
      if (refused_for_this_message(moved.error())) {
        // A move that stops at a failure ends once a folder is gone, with what it moved before.
        if (stop_at_failure && !co_await folders_still_listed(session, source, destination)) {
          result.stopped = imap::mailbox_gone_error(std::move(moved.error()));
          break;
        }
        if (!result.refused) result.refused = std::move(moved.error());
      } else if (stop_at_failure && !imap::is_move_not_confirmed(moved.error())) {
        result.stopped = std::move(moved.error());
        break;
      }
      continue;
    }
    result.done.push_back(uid);
    chunk.push_back(uid);
    if (chunk.size() == kBulkExpungeChunk) {
      co_await expunge_copied(session, std::move(chunk));
      chunk.clear();
    }
  }
  // What was copied before a failure must not stay behind as a duplicate either.
  co_await expunge_copied(session, std::move(chunk));
  co_return result;
}

}  // namespace

Result<std::vector<std::uint32_t>> check_bulk_selection(std::span<const std::uint32_t> uids) {
  if (uids.empty()) {
    return std::unexpected(with_diagnostic(
        with_message(new_mail_error(MailErrorKind::MailboxStateInvalid), "Select at least one message."),
        "bulk.empty_selection"));
  }
  if (uids.size() > kMaxBulkSelection) {
    return std::unexpected(with_diagnostic(
        with_message(new_mail_error(MailErrorKind::PolicyViolation), "Select 500 messages or fewer at a time."),
        "bulk.selection_limit"));
  }
  if (std::ranges::find(uids, 0u) != uids.end()) {
    return std::unexpected(with_diagnostic(new_mail_error(MailErrorKind::MailboxStateInvalid), "bulk.zero_uid"));
  }
  std::vector<std::uint32_t> distinct(uids.begin(), uids.end());
  std::ranges::sort(distinct);
  const auto [first, last] = std::ranges::unique(distinct);
  distinct.erase(first, last);
  return distinct;
}

Result<std::vector<BulkFlagsInput>> last_update_per_uid(std::span<const BulkFlagsInput> updates) {
  std::vector<std::uint32_t> uids;
  uids.reserve(updates.size());
  for (const BulkFlagsInput& update : updates) uids.push_back(update.uid);
  if (auto checked = check_bulk_selection(uids); !checked) return std::unexpected(std::move(checked.error()));
  std::map<std::uint32_t, BulkFlagsInput> by_uid;
  for (const BulkFlagsInput& update : updates) by_uid.insert_or_assign(update.uid, update);
  std::vector<BulkFlagsInput> ordered;
  ordered.reserve(by_uid.size());
  for (const auto& [uid, update] : by_uid) ordered.push_back(update);
  return ordered;
}

asio::awaitable<Result<BulkOutcome>> set_flags_bulk(policy::ServerLogin login, policy::TlsTrust trust,
                                                    std::optional<std::uint32_t> expected, std::string mailbox,
                                                    std::vector<BulkFlagsInput> updates) {
  if (auto valid = check_mailbox_name(mailbox); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await guarded_session<BulkOutcome>(
      login, trust, expected, mailbox, [&](imap::ImapSession& session) -> asio::awaitable<Result<BulkOutcome>> {
        std::vector<std::uint32_t> changed;
        changed.reserve(updates.size());
        std::optional<MailError> refused;
        for (const BulkFlagsInput& update : updates) {
          auto stored = co_await store_system_flags(session, update.uid, update.seen, update.flagged, update.answered);
          if (stored) {
            changed.push_back(update.uid);
          } else if (store_refused_for_this_message(stored.error())) {
            if (!refused) refused = std::move(stored.error());
          } else if (!imap::is_store_not_confirmed(stored.error())) {
            if (changed.empty()) co_return std::unexpected(std::move(stored.error()));
            co_return BulkOutcome{std::move(changed), std::move(stored.error())};
          }
        }
        // Refused for each message it tried: the refusal is the answer.
        if (changed.empty() && refused) co_return std::unexpected(std::move(*refused));
        co_return BulkOutcome{std::move(changed), std::nullopt};
      });
}

asio::awaitable<Result<BulkOutcome>> move_bulk(policy::ServerLogin login, policy::TlsTrust trust,
                                                   std::optional<std::uint32_t> expected, std::string mailbox,
                                                   std::vector<std::uint32_t> uids, std::string destination,
                                                   KnownMessageIds message_ids) {
  if (auto valid = check_destination(destination); !valid) co_return std::unexpected(std::move(valid.error()));
  if (same_mailbox(destination, mailbox)) co_return BulkOutcome{};
  if (auto valid = check_mailbox_name(mailbox); !valid) co_return std::unexpected(std::move(valid.error()));
  if (auto valid = check_mailbox_name(destination); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await guarded_session<BulkOutcome>(
      login, trust, expected, mailbox, [&](imap::ImapSession& session) -> asio::awaitable<Result<BulkOutcome>> {
        MovedUids moved = co_await move_in_chunks(session, uids, destination, true, std::move(message_ids));
        if (moved.stopped && moved.done.empty()) co_return std::unexpected(std::move(*moved.stopped));
        // Refused for each message it tried: the refusal is the answer.
        if (moved.done.empty() && moved.refused) co_return std::unexpected(std::move(*moved.refused));
        co_return BulkOutcome{std::move(moved.done), std::move(moved.stopped)};
      });
}

asio::awaitable<Result<BulkDeleteResult>> delete_bulk(policy::ServerLogin login, policy::TlsTrust trust,
                                                      std::optional<std::uint32_t> expected, std::string mailbox,
                                                      std::vector<std::uint32_t> uids, KnownMessageIds message_ids) {
  if (auto valid = check_mailbox_name(mailbox); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await guarded_session<BulkDeleteResult>(
      login, trust, expected, mailbox, [&](imap::ImapSession& session) -> asio::awaitable<Result<BulkDeleteResult>> {
        auto trash = co_await find_special_use_mailbox(session);
        if (!trash) co_return std::unexpected(std::move(trash.error()));
        BulkDeleteResult result;
        std::vector<std::uint32_t> changed;
        changed.reserve(uids.size());
        if (!*trash || same_mailbox(**trash, mailbox)) {
          // In place: only \Deleted is added, the other flags stay.
          Flags deleted;
          deleted.deleted = true;
          // Expunged chunk by chunk as well, so a cut leaves few marked but unexpunged.
          std::vector<std::uint32_t> chunk;
          for (const std::uint32_t uid : uids) {
            auto marked = co_await imap::store_flags(session, uid, deleted, imap::FlagStoreMode::Add);
            (marked ? changed : result.failed).push_back(uid);
            if (marked) chunk.push_back(uid);
            if (chunk.size() == kBulkExpungeChunk && session.capabilities.uidplus) {
              (void)co_await imap::uid_expunge(session, std::move(chunk));
              chunk.clear();
            }
          }
          result.changed = static_cast<std::uint32_t>(changed.size());
          if (session.capabilities.uidplus && !chunk.empty()) {
            (void)co_await imap::uid_expunge(session, std::move(chunk));
          }
          co_return result;
        }
        MovedUids moved = co_await move_in_chunks(session, uids, **trash, false, std::move(message_ids));
        result.changed = static_cast<std::uint32_t>(moved.done.size());
        result.failed = std::move(moved.failed);
        result.recoverable = true;
        co_return result;
      });
}

}  // namespace larkspine::mail::desktop::imap_ops
