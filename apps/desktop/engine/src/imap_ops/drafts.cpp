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
// UID is no longer in the selected mailbox (an earlier, cut-off save or
// another client removed it already).
asio::awaitable<bool> is_gone(imap::ImapSession& session, std::uint32_t uid) {
  auto uids = co_await imap::search_uids_from(session, uid);
  co_return uids && std::find(uids->begin(), uids->end(), uid) == uids->end();
}

// Removes the replaced draft inside the save's session, to the Trash when
// there is one. Answers whether the server confirmed it (a UIDVALIDITY that
// changed counts: the UID no longer names the draft); no failure is returned.
// With `unless_missing` the draft stays unless the message of that Message-ID
// is in its mailbox (the copy replacing it), so that no draft is lost.
asio::awaitable<bool> remove_replaced_draft(imap::ImapSession& session, const DraftIdentity& draft,
                                            std::optional<std::string> unless_missing = std::nullopt) {
  // g++ 12 cannot take a braced list inside a coroutine's co_await.
  std::vector<std::uint32_t> uids(1, draft.uid);
  auto selected = co_await imap::select_mailbox(session, draft.mailbox);
  if (!selected) co_return false;
  if (draft.uid_validity == 0 || draft.uid_validity != selected->uid_validity) co_return true;
  if (unless_missing) {
    auto found = co_await imap::search_message_id(session, *unless_missing);
    if (!found) co_return false;
    if (found->empty()) co_return true;  // no replacement there: this copy is kept
  }
  auto trash = co_await find_special_use_mailbox(session);
  if (trash && *trash && !same_mailbox(**trash, draft.mailbox)) {
    auto moved = co_await imap::move_or_copy_by_uid(session, draft.uid, **trash);
    if (moved && !session.capabilities.move) (void)co_await imap::uid_expunge(session, uids);
    if (!moved && imap::is_move_not_confirmed(moved.error())) co_return co_await is_gone(session, draft.uid);
    co_return moved.has_value();
  }
  Flags deleted;
  deleted.deleted = true;
  auto stored = co_await imap::store_flags(session, draft.uid, deleted, imap::FlagStoreMode::Replace);
  if (stored) (void)co_await imap::uid_expunge(session, uids);
  if (!stored && imap::is_store_not_confirmed(stored.error())) co_return co_await is_gone(session, draft.uid);
  co_return stored.has_value();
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

}  // namespace larkspine::mail::desktop::imap_ops
