#include "imap_ops/drafts.hpp"

#include <algorithm>

#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>

#include "imap_ops/folders.hpp"
#include "imap_ops/server_changes.hpp"
#include "imap_ops/session.hpp"

namespace larkspine::mail::desktop::imap_ops {

namespace {

MailError described(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(kind), message), diagnostic);
}

// A change the server did not show done counts as a removal when the draft's
// UID is no longer in the selected mailbox (an earlier, cut-off save, the
// other clean-up path or another client removed it already).
asio::awaitable<bool> is_gone(imap::ImapSession& session, std::uint32_t uid) {
  auto uids = co_await imap::search_uids_from(session, uid);
  co_return uids && std::find(uids->begin(), uids->end(), uid) == uids->end();
}

// Built outside the coroutine bodies: g++ 12 cannot keep an initializer
// list's array across a suspension.
std::vector<std::uint32_t> one_uid(std::uint32_t uid) { return std::vector<std::uint32_t>(1, uid); }

MailError removal_refused() {
  return described(MailErrorKind::MailboxStateInvalid,
                   "The server did not remove this draft. This account may not change it.", kDeleteNotConfirmed);
}

// Removes the draft at `uid` of the selected mailbox for good: flagged
// \Deleted and, where the server has UIDPLUS, expunged by its UID alone
// (without UIDPLUS it stays flagged, since a plain EXPUNGE would take every
// \Deleted message of the mailbox). Never copied anywhere: a draft holds the
// plain text of what may go out encrypted. A draft already gone counts as
// removed.
asio::awaitable<Result<void>> expunge_draft(imap::ImapSession& session, std::uint32_t uid) {
  Flags deleted;
  deleted.deleted = true;
  auto stored = co_await imap::store_flags(session, uid, deleted, imap::FlagStoreMode::Add);
  if (!stored) {
    if (!imap::is_store_not_confirmed(stored.error())) co_return std::unexpected(std::move(stored.error()));
    if (co_await is_gone(session, uid)) co_return Result<void>{};
    co_return std::unexpected(removal_refused());
  }
  auto expunged = co_await imap::uid_expunge(session, one_uid(uid));
  if (!expunged) co_return std::unexpected(std::move(expunged.error()));
  co_return Result<void>{};
}

// Removes the replaced draft inside the save's session. Answers whether the
// server confirmed it (a UIDVALIDITY that changed counts: the UID no longer
// names the draft); no failure is returned. With `unless_missing` the draft
// stays unless the message of that Message-ID is in its mailbox (the copy
// replacing it), so that no draft is lost.
asio::awaitable<bool> remove_replaced_draft(imap::ImapSession& session, const DraftIdentity& draft,
                                            std::optional<std::string> unless_missing = std::nullopt) {
  auto selected = co_await imap::select_mailbox(session, draft.mailbox);
  if (!selected) co_return false;
  if (draft.uid_validity == 0 || draft.uid_validity != selected->uid_validity) co_return true;
  if (unless_missing) {
    auto found = co_await imap::search_message_id(session, *unless_missing);
    if (!found) co_return false;
    if (found->empty()) co_return true;  // no replacement there: this copy is kept
  }
  auto removed = co_await expunge_draft(session, draft.uid);
  co_return removed.has_value();
}

}  // namespace

asio::awaitable<Result<StoredDraft>> store_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                 const std::string& raw, std::optional<DraftIdentity> previous,
                                                 std::vector<UnconfirmedDraftRemoval> unconfirmed) {
  co_return co_await with_session<StoredDraft>(
      login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<StoredDraft>> {
        StoredDraft stored;
        // Removals that an earlier save left unconfirmed (it was cut off).
        for (const auto& removal : unconfirmed) {
          stored.settled.push_back(co_await remove_replaced_draft(session, removal.draft, removal.new_message_id));
        }
        auto listing = co_await imap::list(session);
        if (!listing) co_return std::unexpected(std::move(listing.error()));
        // The first \Drafts, else the first named "Drafts" in any ASCII case.
        const imap::ImapListEntry* drafts = special_folder(*listing, SpecialUse::Drafts, {"Drafts"});
        if (drafts == nullptr) {
          co_return std::unexpected(described(MailErrorKind::MailboxStateInvalid,
                                              "This account has no Drafts folder to save into.",
                                              "draft.no_drafts_mailbox"));
        }
        SavedDraft saved{drafts->name, std::nullopt, std::nullopt};
        Flags flags;
        flags.seen = true;
        flags.draft = true;
        auto appended = co_await imap::append_message(session, saved.mailbox, flags, raw);
        if (!appended) co_return std::unexpected(std::move(appended.error()));
        saved.uid_validity = appended->uid_validity;
        saved.uid = appended->returned_uid;
        if (!saved.uid_validity) {
          if (auto selected = co_await imap::select_mailbox(session, saved.mailbox))
            saved.uid_validity = selected->uid_validity;
        }
        if (previous && previous->uid != 0) stored.previous_removed = co_await remove_replaced_draft(session, *previous);
        stored.saved = std::move(saved);
        co_return stored;
      });
}

asio::awaitable<Result<bool>> settle_replaced_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                    UnconfirmedDraftRemoval removal) {
  co_return co_await with_session<bool>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<bool>> {
    co_return co_await remove_replaced_draft(session, removal.draft, removal.new_message_id);
  });
}

asio::awaitable<Result<void>> remove_draft(policy::ServerLogin login, policy::TlsTrust trust, DraftIdentity draft) {
  if (auto valid = check_change_target(draft.mailbox, draft.uid); !valid) co_return valid;
  co_return co_await with_session<void>(login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<void>> {
    auto guard = co_await check_expected_uid_validity(session, draft.uid_validity, draft.mailbox);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return co_await expunge_draft(session, draft.uid);
  });
}

}  // namespace larkspine::mail::desktop::imap_ops
