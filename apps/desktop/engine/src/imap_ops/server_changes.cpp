/*
 * Changes messages on the server: sets flags, moves and deletes. Each public change first checks
 * its arguments without a connection, then opens a session, selects the mailbox through
 * check_expected_uid_validity and only then sends UID commands, so a stale message list cannot hit
 * the wrong message. Moves and deletes share two helpers around the actual move: one looks up the
 * Message-ID beforehand, the other expunges the source afterwards on servers without MOVE. The
 * selected mailbox is state shared by these steps, so none may run before the guard.
 */
#include "imap_ops/server_changes.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/validate.hpp>

#include "imap_ops/folders.hpp"
#include "imap_ops/session.hpp"

namespace larkspine::mail::desktop::imap_ops {

namespace {

MailError refusal(MailErrorKind kind, std::string_view diagnostic) {
  return with_diagnostic(new_mail_error(kind), diagnostic);
}

// A delete whose STORE or move the server did not show done.
MailError delete_unconfirmed(MailError error) {
  // Only an unconfirmed STORE or move is reworded; a network or login error, for instance, passes
  // through unchanged.
  if (!imap::is_store_not_confirmed(error) && !imap::is_move_not_confirmed(error)) return error;
  return with_message(refusal(MailErrorKind::MailboxStateInvalid, kDeleteNotConfirmed),
                      "The server did not delete this message. It may have been moved or deleted already, or this "
                      "account may not change it.");
}

// Built outside the coroutine bodies: g++ 12 cannot keep an initializer
// list's array across a suspension.
std::vector<std::uint32_t> one_uid(std::uint32_t uid) { return std::vector<std::uint32_t>(1, uid); }

// Without a Message-ID the map stays empty, which message_ids_for_moves takes as "still to be
// fetched".
KnownMessageIds known_of(std::uint32_t uid, std::optional<std::string> message_id) {
  KnownMessageIds known;
  if (message_id) known.emplace(uid, std::move(*message_id));
  return known;
}

// The Message-ID of `uid` for its move, as message_ids_for_moves finds it.
asio::awaitable<std::optional<std::string>> message_id_for_move(imap::ImapSession& session, std::uint32_t uid,
                                                                std::optional<std::string> message_id) {
  // A caller's own Message-ID saves the fetch, as its UID then counts as known. Only one UID is
  // asked for, so the first entry is the one wanted.
  KnownMessageIds known = co_await message_ids_for_moves(session, one_uid(uid), known_of(uid, std::move(message_id)));
  if (known.empty()) co_return std::nullopt;
  co_return std::move(known.begin()->second);
}

}  // namespace

asio::awaitable<KnownMessageIds> message_ids_for_moves(imap::ImapSession& session,
                                                       const std::vector<std::uint32_t>& uids, KnownMessageIds known) {
  // The ids are looked up only when the server has both MOVE and UIDPLUS; otherwise the map
  // returns as it came, without a round trip.
  if (!session.capabilities.move || !session.capabilities.uidplus) co_return known;
  std::vector<std::uint32_t> unknown;
  for (const std::uint32_t uid : uids) {
    if (!known.contains(uid)) unknown.push_back(uid);
  }
  if (unknown.empty()) co_return known;
  auto fetched = co_await imap::fetch_message_ids(session, std::move(unknown));
  // A failed fetch is not an error: the move goes ahead with the ids already known. merge keeps
  // existing entries and adds the missing ones.
  if (fetched) known.merge(*fetched);
  co_return known;
}

Result<void> check_mailbox_name(std::string_view mailbox) {
  // Whether a non-ASCII name may be sent is the session's to decide.
  if (auto valid = imap::validate_mailbox_name(mailbox, true); !valid) return std::unexpected(std::move(valid.error()));
  return {};
}

Result<void> check_change_target(std::string_view mailbox, std::uint32_t uid) {
  // The UID is checked first, so its error is the one returned when both arguments are invalid.
  if (auto valid = imap::validate_uid(uid); !valid) return std::unexpected(std::move(valid.error()));
  return check_mailbox_name(mailbox);
}

Result<void> check_destination(std::string_view destination) {
  // A name of nothing but white space counts as empty too.
  if (trim_white_space(destination).empty()) {
    return std::unexpected(refusal(MailErrorKind::MailboxStateInvalid, "destination mailbox is empty"));
  }
  return {};
}

// Ignores ASCII case, so "INBOX" and "Inbox" are the same mailbox. Moving and deleting rely on
// this to avoid moving a message onto itself.
bool same_mailbox(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

// The guard before every change. It also performs the SELECT, so on success the mailbox is
// selected and UID commands may follow; the returned value equals the expected one and is not 0.
asio::awaitable<Result<std::uint32_t>> check_expected_uid_validity(imap::ImapSession& session,
                                                                   std::optional<std::uint32_t> expected,
                                                                   std::string_view mailbox) {
  auto status = co_await imap::select_mailbox(session, std::string(mailbox));
  if (!status) co_return std::unexpected(std::move(status.error()));
  if (!expected) {
    co_return std::unexpected(
        refusal(MailErrorKind::MailboxStateInvalid, "expected uidvalidity missing; refresh before acting"));
  }
  // Refused before the comparison, because an expected 0 would otherwise match a server status
  // that also holds 0.
  if (*expected == 0) {
    co_return std::unexpected(
        refusal(MailErrorKind::MailboxStateInvalid, "expected uidvalidity cannot be zero; refresh before acting"));
  }
  if (*expected != status->uid_validity) {
    // Both values, so that a refusal can be traced to the side that moved.
    log::warn(kImapOpsLogTarget, "imap.uid_validity_changed",
              {{"expected", std::to_string(*expected)}, {"server", std::to_string(status->uid_validity)}});
    co_return std::unexpected(refusal(MailErrorKind::UidValidityChanged,
                                      "uidvalidity changed since the message list was fetched; refresh before acting"));
  }
  co_return status->uid_validity;
}

// Brings the three flags to the wanted state with one addition and one removal instead of a
// replacement, so \Draft, \Deleted and keywords are not overwritten.
asio::awaitable<Result<void>> store_system_flags(imap::ImapSession& session, std::uint32_t uid, bool seen, bool flagged,
                                                 bool answered) {
  Flags set;
  set.seen = seen;
  set.flagged = flagged;
  set.answered = answered;
  // An empty side sends nothing.
  auto added = co_await imap::store_flags(session, uid, set, imap::FlagStoreMode::Add);
  if (!added) co_return std::unexpected(std::move(added.error()));
  // The answer to the addition shows the message's flags: only those it
  // still has are removed.
  const auto held = [&](bool Flags::*flag) { return !*added || (**added).*flag; };
  // Example: only seen is wanted and the answer shows \Seen and \Flagged. Then flagged alone is
  // cleared, since answered is not held. If the answer shows no flags, `held` is true for each and
  // both unwanted flags are removed.
  Flags cleared;
  cleared.seen = !seen && held(&Flags::seen);
  cleared.flagged = !flagged && held(&Flags::flagged);
  cleared.answered = !answered && held(&Flags::answered);
  auto removed = co_await imap::store_flags(session, uid, cleared, imap::FlagStoreMode::Remove);
  // The addition may already have taken effect by now, so an error here can leave the flags half
  // changed; repeating the call sets the same state again.
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return Result<void>{};
}

asio::awaitable<void> expunge_copied(imap::ImapSession& session, std::vector<std::uint32_t> uids) {
  // With MOVE the source is already gone. Without UIDPLUS there is no expunge limited to given
  // UIDs, and a plain one would remove every message flagged \Deleted, so the copy stays flagged.
  if (session.capabilities.move || !session.capabilities.uidplus || uids.empty()) co_return;
  (void)co_await imap::uid_expunge(session, std::move(uids));
}

asio::awaitable<Result<void>> set_message_flags(policy::ServerLogin login, policy::TlsTrust trust,
                                                std::optional<std::uint32_t> expected, std::string mailbox,
                                                std::uint32_t uid, bool seen, bool flagged, bool answered) {
  // Arguments are checked before with_session, so a bad UID or name costs no login.
  if (auto valid = check_change_target(mailbox, uid); !valid) co_return valid;
  co_return co_await with_session<void>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<void>> {
    auto guard = co_await check_expected_uid_validity(session, expected, mailbox);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return co_await store_system_flags(session, uid, seen, flagged, answered);
  });
}

std::optional<Flags> system_flag_named(std::string_view flag) {
  Flags named;
  if (ascii_iequals(flag, "\\Seen")) {
    named.seen = true;
  } else if (ascii_iequals(flag, "\\Flagged")) {
    named.flagged = true;
  } else if (ascii_iequals(flag, "\\Answered")) {
    named.answered = true;
  } else {
    // Any other name, \Deleted and \Draft included, gives none, so set_message_flag cannot be used
    // to mark a message for deletion.
    return std::nullopt;
  }
  return named;
}

asio::awaitable<Result<void>> set_message_flag(policy::ServerLogin login, policy::TlsTrust trust,
                                               std::optional<std::uint32_t> expected, std::string mailbox,
                                               std::uint32_t uid, std::string flag, bool value) {
  // The name is resolved first and `named` lives in this frame, where the lambda can refer to it
  // throughout the session.
  auto named = system_flag_named(flag);
  if (!named) co_return std::unexpected(refusal(MailErrorKind::PolicyViolation, "change.unknown_flag"));
  if (auto valid = check_change_target(mailbox, uid); !valid) co_return valid;
  co_return co_await with_session<void>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<void>> {
    auto guard = co_await check_expected_uid_validity(session, expected, mailbox);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    // Add and Remove touch just the named flag; the rest of the message's flags are not sent.
    auto stored = co_await imap::store_flags(session, uid, *named,
                                             value ? imap::FlagStoreMode::Add : imap::FlagStoreMode::Remove);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return Result<void>{};
  });
}

asio::awaitable<Result<void>> move_message(policy::ServerLogin login, policy::TlsTrust trust,
                                           std::optional<std::uint32_t> expected, std::string source, std::uint32_t uid,
                                           std::string destination, std::optional<std::string> message_id) {
  if (auto valid = check_destination(destination); !valid) co_return valid;
  // Source and destination are the same, so the move is already done: success without opening a
  // session.
  if (same_mailbox(destination, source)) co_return Result<void>{};
  if (auto valid = check_change_target(source, uid); !valid) co_return valid;
  if (auto valid = check_mailbox_name(destination); !valid) co_return valid;
  co_return co_await with_session<void>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<void>> {
    auto guard = co_await check_expected_uid_validity(session, expected, source);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    // Looked up while the message is still in the source mailbox; once moved, its UID there no
    // longer finds it.
    auto known = co_await message_id_for_move(session, uid, std::move(message_id));
    auto moved = co_await imap::move_or_copy_by_uid(session, uid, destination, std::move(known));
    if (!moved) co_return std::unexpected(std::move(moved.error()));
    // Without MOVE the source copy is only flagged \Deleted: remove it, or it shows twice.
    co_await expunge_copied(session, one_uid(uid));
    co_return Result<void>{};
  });
}

// Returns true when the message went to the Trash and false when it was deleted in place, so the
// caller can tell the two apart.
asio::awaitable<Result<bool>> delete_message(policy::ServerLogin login, policy::TlsTrust trust,
                                             std::optional<std::uint32_t> expected, std::string mailbox,
                                             std::uint32_t uid, std::optional<std::string> message_id) {
  if (auto valid = check_change_target(mailbox, uid); !valid) co_return std::unexpected(std::move(valid.error()));
  co_return co_await with_session<bool>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<bool>> {
    auto guard = co_await check_expected_uid_validity(session, expected, mailbox);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    auto trash = co_await find_special_use_mailbox(session);
    // A failed Trash lookup ends the call. Going on as if there were no Trash would delete for
    // good a message that should have been recoverable.
    if (!trash) co_return std::unexpected(std::move(trash.error()));
    // No Trash exists, or the message already lies in it: this delete is the final one.
    if (!*trash || same_mailbox(**trash, mailbox)) {
      // Only \Deleted is added: the message's other flags stay.
      Flags deleted;
      deleted.deleted = true;
      auto marked = co_await imap::store_flags(session, uid, deleted, imap::FlagStoreMode::Add);
      if (!marked) co_return std::unexpected(delete_unconfirmed(std::move(marked.error())));
      // The result is dropped because the message is already marked. Without UIDPLUS it stays in
      // the mailbox, flagged \Deleted, until something expunges it.
      if (session.capabilities.uidplus) (void)co_await imap::uid_expunge(session, one_uid(uid));
      co_return false;
    }
    auto known = co_await message_id_for_move(session, uid, std::move(message_id));
    auto moved = co_await imap::move_or_copy_by_uid(session, uid, **trash, std::move(known));
    // Returning here skips the expunge, so a source message whose move was not confirmed is not
    // removed.
    if (!moved) co_return std::unexpected(delete_unconfirmed(std::move(moved.error())));
    co_await expunge_copied(session, one_uid(uid));
    co_return true;
  });
}

}  // namespace larkspine::mail::desktop::imap_ops
