// The draft use case: the account preamble, the plain message built from the
// form, and its store on the server.

#include "usecases/drafts.hpp"

#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/mime/build.hpp>
#include <larkspine/mail/mime/parse.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/store/change_queue.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <algorithm>
#include <variant>
#include <vector>

#include <utility>

#include "cache/change_store.hpp"
#include "cache/lookup.hpp"
#include "imap_ops/drafts.hpp"
#include "imap_ops/server_changes.hpp"
#include "usecases/compose.hpp"
#include "usecases/send.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

MailError described(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(kind), message), diagnostic);
}

// A UID means something only together with its mailbox and UIDVALIDITY, so all three must match:
// UID 7 under validity 100 is a different message from UID 7 under 200. Mailbox names go through
// same_mailbox rather than plain string equality.
bool same_draft(const DraftIdentity& a, const DraftIdentity& b) {
  return a.uid == b.uid && a.uid_validity == b.uid_validity && imap_ops::same_mailbox(a.mailbox, b.mailbox);
}

// The draft that an outbox row will remove once its message is delivered.
std::optional<DraftIdentity> draft_of(const store::OutboxEntry& entry) {
  if (!entry.draft_mailbox || !entry.draft_uid_validity || !entry.draft_uid) return std::nullopt;
  return DraftIdentity{*entry.draft_mailbox, *entry.draft_uid_validity, *entry.draft_uid};
}

// Whether this app last saw the draft flagged \Deleted (or removed it from its copy).
bool seen_deleted(const state::AppState& state, const Uuid& account_id, const DraftIdentity& draft) {
  auto mailbox = resolve_cached_mailbox(state.mailboxes, account_id, draft.mailbox);
  // A mailbox stored under another UIDVALIDITY may have given the UID to a different message, so
  // nothing is concluded from it. A row with no UIDVALIDITY noted is still consulted, and a
  // mailbox that is not cached answers false.
  if (!mailbox || (mailbox->uid_validity && *mailbox->uid_validity != draft.uid_validity)) return false;
  // Rows already removed locally are looked up too, because a draft dropped by
  // forget_removed_draft has to be recognised here as well.
  auto row = find_by_uid_or_removed(state.messages, mailbox->id, draft.uid);
  return row && (row->flags.deleted || row->deleted_at.has_value());
}

// A draft this app removed on the server leaves the local copy too, so a
// window still showing it cannot send it (see check_previous_draft).
void forget_removed_draft(const state::AppState& state, const Uuid& account_id, const DraftIdentity& draft,
                          std::int64_t now) {
  auto mailbox = resolve_cached_mailbox(state.mailboxes, account_id, draft.mailbox);
  if (!mailbox || (mailbox->uid_validity && *mailbox->uid_validity != draft.uid_validity)) return;
  if (auto row = find_by_uid(state.messages, mailbox->id, draft.uid)) {
    cache_outcome(state.messages, *row, MessageOutcome{.message_id = row->id, .removed = true}, now);
  }
}

// A failure is logged and swallowed: callers run this after the server work succeeded, so a local
// bookkeeping error must not turn their result into a failure.
void resolve(const state::AppState& state, const Uuid& change_id) {
  if (auto resolved = store::resolve_change(state.change_queue, change_id); !resolved) {
    log::warn(kCacheLogTarget, "change_store.resolve_failed", {{"error", format_mail_error(resolved.error())}});
  }
}

}  // namespace

// Runs in two halves. Up to the built message, each step can refuse the save before a removal is
// queued or a copy uploaded; after that come the queued removal, the upload and the local
// bookkeeping. A new check belongs in the first half, or a refused save would leave a removal
// queued for a copy that never went out.
asio::awaitable<Result<SavedDraft>> save_draft(commands::CommandContext& context, ComposeInput input) {
  // Has to come before prepare_compose_content, which reads the files from disk.
  if (auto picked = check_picked_attachments(context.engine.local_files(), input); !picked) {
    co_return std::unexpected(std::move(picked.error()));
  }
  state::AppState& state = context.state;
  const ServerTrust trust = context.trust();
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto sender = derive_sender(loaded->account.display_name, loaded->account.email_address,
                              "The account sender address is invalid.");
  if (!sender) co_return std::unexpected(std::move(sender.error()));
  if (input.has_unsupported_content) {
    co_return std::unexpected(unsupported_content_error(
        input, "This draft contains incomplete or unsupported content. Saving is blocked to prevent data loss.",
        "draft.unsupported_content"));
  }
  auto to = parse_recipient_list(input.to);
  if (!to) co_return std::unexpected(std::move(to.error()));
  auto cc = parse_recipient_list(input.cc);
  if (!cc) co_return std::unexpected(std::move(cc.error()));
  auto bcc = parse_recipient_list(input.bcc);
  if (!bcc) co_return std::unexpected(std::move(bcc.error()));
  auto content = prepare_compose_content(input);
  if (!content) co_return std::unexpected(std::move(content.error()));
  if (auto draft = check_previous_draft(state, loaded->id, input.previous_draft); !draft) {
    co_return std::unexpected(std::move(draft.error()));
  }

  // Never signed or encrypted, whatever `encryption` asks: a draft is a plain message.
  mime::OutgoingMessage message = outgoing_message(std::move(*sender), std::move(*to), std::move(*cc), std::move(*bcc),
                                                   std::move(input.subject), std::move(*content));
  auto raw = mime::build_draft_message(std::move(message));
  if (!raw) co_return std::unexpected(std::move(raw.error()));

  // The replaced draft is remembered before the new copy goes out, until the
  // server confirmed its removal: a save cut off in between leaves it for a
  // later save or pass to remove, and only once the new copy is there.
  const auto account_id = parse_uuid(loaded->account.id);
  const std::int64_t now = context.clock().unix_seconds();
  std::optional<Uuid> replacing;
  std::vector<store::QueuedChange> unconfirmed;
  if (account_id) {
    // Read before this save queues its own removal, so the list holds earlier ones only; the
    // current one goes to store_draft separately as `input.previous_draft`.
    unconfirmed = unconfirmed_draft_removals(state, *account_id);
    const auto header = mime::parse_message_header(*raw);
    // Nothing is queued for a first save, for UID 0, or when the built bytes yield no Message-ID,
    // since the change has to name the new copy by it. The upload still goes ahead in those cases.
    if (input.previous_draft && input.previous_draft->uid != 0 && header && header->message_id) {
      // The parsed ID gets its angle brackets here: `abc123` is queued as `<abc123>`.
      const store::change::RemoveReplacedDraft removal{input.previous_draft->mailbox,
                                                       input.previous_draft->uid_validity, input.previous_draft->uid,
                                                       "<" + *header->message_id + ">"};
      auto queued = store::enqueue_change(state.change_queue, *account_id, removal, now);
      if (queued) {
        replacing = *queued;
      } else {
        // The save goes on without the queued record. store_draft still receives the previous
        // draft to remove; only a save cut off midway would then have nothing queued to finish it.
        log::warn(kCacheLogTarget, "change_store.enqueue_failed", {{"error", format_mail_error(queued.error())}});
      }
    }
  }
  std::vector<imap_ops::UnconfirmedDraftRemoval> removals;
  // Built in the order of `unconfirmed`, because the `settled` answers are matched back by index.
  for (const auto& queued : unconfirmed) removals.push_back(removal_of(queued.change));

  auto login = loaded->take_imap_login();
  auto stored = co_await imap_ops::store_draft(std::move(login), trust.imap, *raw, input.previous_draft, removals);
  // Returning here leaves the queued removals unresolved, this save's own included, so a later
  // save can pick them up.
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // settled[i] answers for unconfirmed[i]: with three removals and the answers true, false, true,
  // the first and third are resolved and the second stays queued. The double bound covers an
  // answer shorter than the list.
  for (std::size_t i = 0; i < unconfirmed.size() && i < stored->settled.size(); ++i) {
    if (stored->settled[i]) resolve(state, unconfirmed[i].id);
  }
  if (replacing && stored->previous_removed) resolve(state, *replacing);
  if (stored->previous_removed && account_id && input.previous_draft) {
    forget_removed_draft(state, *account_id, *input.previous_draft, now);
  }
  co_return std::move(stored->saved);
}

asio::awaitable<Result<void>> remove_sent_draft(commands::CommandContext& context, MessageChangeTarget target) {
  state::AppState& state = context.state;
  auto loaded = with_account(state, target.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A target without an expected UIDVALIDITY carries 0 from here on; forget_removed_draft then
  // leaves a cached mailbox with a known nonzero value untouched.
  const DraftIdentity draft{target.mailbox, target.expected_uid_validity.value_or(0), target.uid};
  auto removed = co_await imap_ops::remove_draft(loaded->take_imap_login(), context.trust().imap, draft);
  if (!removed) co_return removed;
  forget_removed_draft(state, loaded->id, draft, context.clock().unix_seconds());
  // A queued removal of this same draft is done too: it counts once.
  for (const auto& queued : unconfirmed_draft_removals(state, loaded->id)) {
    const DraftIdentity named = removal_of(queued.change).draft;
    if (named.uid == draft.uid && named.uid_validity == draft.uid_validity &&
        imap_ops::same_mailbox(named.mailbox, draft.mailbox)) {
      resolve(state, queued.id);
    }
  }
  co_return removed;
}

Result<void> check_previous_draft(const state::AppState& state, const Uuid& account_id,
                                  const std::optional<DraftIdentity>& draft) {
  // No draft, or one with a zero UID or UIDVALIDITY, identifies nothing on the server and so
  // passes.
  if (!draft || draft->uid == 0 || draft->uid_validity == 0) return {};
  // An outbox that cannot be read is logged and blocks no send.
  auto rows = store::list_outbox_entries(state.outbox, account_id);
  if (!rows) {
    log::warn(kCommandsLogTarget, "compose.outbox_unreadable", {{"store_error", format_mail_error(rows.error())}});
    rows = std::vector<store::OutboxEntry>{};
  }
  for (const auto& row : *rows) {
    const auto held = draft_of(row);
    if (!held || !same_draft(*held, *draft)) continue;
    switch (row.status) {
      case store::OutboxStatus::Queued:
      case store::OutboxStatus::Encrypting:
      case store::OutboxStatus::Ready:
      case store::OutboxStatus::Sending:
        return std::unexpected(described(MailErrorKind::PolicyViolation, kQueuedAfterTransientFailure,
                                         "compose.queued_after_transient_failure.draft_in_outbox"));
      case store::OutboxStatus::Accepted:
      case store::OutboxStatus::PartiallyAccepted:
        return std::unexpected(
            described(MailErrorKind::PolicyViolation, kDraftAlreadySent, "compose.draft_already_sent"));
      case store::OutboxStatus::Draft:
      case store::OutboxStatus::Failed:
      case store::OutboxStatus::Cancelled:
        // Leaves the switch, not the loop: a failed attempt followed by an accepted row for the
        // same draft is still refused.
        break;
    }
  }
  // Checked after the outbox, so that a draft sent from there gets the more exact answer that it
  // was sent, and still checked when the outbox could not be read.
  if (seen_deleted(state, account_id, *draft)) {
    return std::unexpected(described(MailErrorKind::MailboxStateInvalid, kDraftRemoved, "compose.draft_removed"));
  }
  return {};
}

std::vector<store::QueuedChange> unconfirmed_draft_removals(const state::AppState& state, const Uuid& account_id) {
  auto pending =
      store::pending_changes(state.change_queue, account_id, store::kReplayAttemptBound, store::kReplayRowLimit);
  // An unreadable queue yields an empty list: the caller carries on with its own draft, and the
  // queued entries wait for a later call.
  if (!pending) {
    log::warn(kCacheLogTarget, "change_store.pending_failed", {{"error", format_mail_error(pending.error())}});
    return {};
  }
  std::vector<store::QueuedChange> removals;
  for (auto& queued : *pending) {
    // The queue can hold other kinds of change; filtering here is what lets callers pass each
    // result to removal_of.
    if (std::holds_alternative<store::change::RemoveReplacedDraft>(queued.change))
      removals.push_back(std::move(queued));
  }
  return removals;
}

imap_ops::UnconfirmedDraftRemoval removal_of(const store::LocalChange& change) {
  // std::get throws std::bad_variant_access for any other kind of change, so pass only what
  // unconfirmed_draft_removals returned or what was checked the same way.
  const auto& removal = std::get<store::change::RemoveReplacedDraft>(change);
  return {DraftIdentity{removal.mailbox, removal.uid_validity, removal.uid}, removal.new_message_id};
}

}  // namespace larkspine::mail::desktop
