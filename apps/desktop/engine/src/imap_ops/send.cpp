/*
 * Turns a composed form into either a sent message or a saved draft. Sending runs in one line: the
 * form is checked, protection is decided and applied, the result is submitted, and then the outbox
 * takes whatever may be tried again, which is the entire message after an early transient failure
 * or single recipients after temporary refusals. Drafts skip the protection step and are appended
 * to the Drafts mailbox, after which the version they replace is removed. PreparedMessage carries
 * the sealed text, envelope and draft identity between the sending steps, so submission and
 * queueing work on identical bytes.
 */
#include "imap_ops/send.hpp"

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/desktop/wire/messages.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/pgpmime/seal.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <variant>

#include "usecases/with_account.hpp"
#include "imap_ops/folders.hpp"
#include "imap_ops/server_changes.hpp"
#include "imap_ops/server_checks.hpp"
#include "cache/remember.hpp"
#include "outbox/drain.hpp"

namespace larkspine::mail::desktop::mail_ops {

namespace {

// The namespace of the outbox message ids; never changed once rows exist.
constexpr std::string_view kOutboxMessageNamespace = "3c7d5e02-8b4f-4f3a-a1d6-2e9b8c41f07a";

// view_of gives this warning alone to a message that is both encrypted and signed; the two below
// go together to one encrypted without a signature.
constexpr std::string_view kW1 =
    "OpenPGP protects the message body and attachments, but the Subject and routing headers remain visible to the "
    "mail provider.";
constexpr std::string_view kW2 =
    "OpenPGP encryption was used without a signature. The body is confidential, but authorship is not verified.";
constexpr std::string_view kW3 = "OpenPGP leaves the Subject and routing headers visible to the mail provider.";

// The message is the sentence for the person, the diagnostic a dotted name such as
// draft.no_drafts_mailbox that code can test.
MailError described(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(kind), message), diagnostic);
}

// What a send decision means for the report: `security` describes the protection, `notes` holds
// the decision's own warnings. Notes stay empty for both encrypting decisions, whose fixed texts
// go only into security.warnings.
struct DecisionView {
  openpgp::SecurityView security;
  std::vector<std::string> notes;
};

// Maps each kind of decision to the protection it stands for. Fields that a branch does not set
// keep the defaults of SecurityView, so a cleartext or unresolved decision claims neither
// encryption nor a signature here.
DecisionView view_of(const openpgp::SendDecision& decision) {
  DecisionView out;
  openpgp::SecurityView& view = out.security;
  if (std::holds_alternative<openpgp::EncryptVerified>(decision) ||
      std::holds_alternative<openpgp::EncryptOpportunistic>(decision)) {
    // Both kinds encrypt body and attachments; only the verified kind is also signed, which
    // decides the signature status and the warning texts.
    const bool signed_too = std::holds_alternative<openpgp::EncryptVerified>(decision);
    view.scheme = openpgp::EncryptionScheme::OpenPgp;
    view.body_encrypted = true;
    view.attachments_encrypted = true;
    view.signature = signed_too ? openpgp::SignatureStatus::Valid : openpgp::SignatureStatus::Absent;
    if (signed_too) {
      view.warnings = {std::string(kW1)};
    } else {
      view.warnings = {std::string(kW2), std::string(kW3)};
    }
    return out;
  }
  if (const auto* sign_only = std::get_if<openpgp::SignOnly>(&decision)) {
    view.scheme = openpgp::EncryptionScheme::OpenPgp;
    view.signature = openpgp::SignatureStatus::Valid;
    out.notes = sign_only->warnings;
  } else if (const auto* clear = std::get_if<openpgp::Cleartext>(&decision)) {
    out.notes = clear->warnings;
  } else if (const auto* unresolved = std::get_if<openpgp::NeedsUserDecision>(&decision)) {
    out.notes = unresolved->warnings;
  }
  // Reached only by the decisions that do not encrypt: their warnings appear both as notes and in
  // the security view.
  view.warnings = out.notes;
  return out;
}

// The texts, each mailbox once, in first-seen order.
std::vector<std::string> envelope_of_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    // insert reports whether the key was new, so a later spelling with the same key is dropped and
    // the first spelling is the one kept. For texts with keys a, b, a the result holds the first
    // two.
    if (seen.insert(mailbox_address_key(text)).second) out.push_back(text);
  }
  return out;
}

// Each mailbox once, in first-seen order: an address typed in To and again in
// Cc is offered to the server once, while the headers keep what was typed.
std::vector<std::string> envelope_of(const std::vector<MailboxAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& address : addresses) texts.push_back(envelope_address(address));
  return envelope_of_texts(texts);
}

// A refusal counts as temporary only with an explicit SMTP code from 400 to 499. Code 451
// qualifies; 550 does not, nor does a refusal without a code or an accepted recipient.
bool refused_for_now(const RecipientResult& result) {
  return !result.accepted && result.code && *result.code >= 400 && *result.code <= 499;
}

// Whether `diagnostic` is `stage` or begins with it and a dot.
bool names_stage(std::string_view diagnostic, std::string_view stage) {
  if (!diagnostic.starts_with(stage)) return false;
  // The dot keeps longer words apart: "smtp.data.timeout" names the stage "smtp.data", but
  // "smtp.database" does not. Comparing sizes first keeps the index inside the text.
  return diagnostic.size() == stage.size() || diagnostic[stage.size()] == '.';
}

// Removes the replaced draft inside the save's session; every failure is dropped.
asio::awaitable<void> remove_replaced_draft(imap::ImapSession& session, const DraftIdentity& draft) {
  // g++ 12 cannot take a braced list inside a coroutine's co_await.
  std::vector<std::uint32_t> uids(1, draft.uid);
  // The UID commands below act on the selected mailbox, and the save may have left a different one
  // selected or none at all.
  auto selected = co_await imap::select_mailbox(session, draft.mailbox);
  // A draft whose UIDVALIDITY is unknown or has changed is left alone, since its UID could now
  // name some other message.
  if (!selected || draft.uid_validity == 0 || draft.uid_validity != selected->uid_validity) co_return;
  auto trash = co_await find_special_use_mailbox(session);
  // A draft that already lies in the Trash cannot be moved there, so it is deleted in place below,
  // as it is when no Trash was found or the lookup failed.
  if (trash && *trash && !same_mailbox(**trash, draft.mailbox)) {
    auto moved = co_await imap::move_or_copy_by_uid(session, draft.uid, **trash);
    // Without MOVE the draft was copied and its source still has to be expunged; with MOVE the
    // server has already taken it out of the mailbox.
    if (moved && !session.capabilities.move) (void)co_await imap::uid_expunge(session, uids);
    co_return;
  }
  Flags deleted;
  deleted.deleted = true;
  auto stored = co_await imap::store_flags(session, draft.uid, deleted, imap::FlagStoreMode::Replace);
  // The expunge names this one UID, so other messages flagged \Deleted in the mailbox are not
  // swept away with it, and it is sent only once the flag was stored.
  if (stored) (void)co_await imap::uid_expunge(session, uids);
}

// Saves in one session and appends before removing, so a failed append leaves the previous draft
// where it was. `raw` is held by reference across suspensions: the caller must keep the string
// alive until the awaitable finishes.
asio::awaitable<Result<SavedDraft>> store_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                const std::string& raw, std::optional<DraftIdentity> previous) {
  co_return co_await with_session<SavedDraft>(
      login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<SavedDraft>> {
        auto listing = co_await imap::list(session);
        if (!listing) co_return std::unexpected(std::move(listing.error()));
        // The first \Drafts, else the first named "Drafts" in any ASCII case.
        const imap::ImapListEntry* drafts = special_folder(*listing, SpecialUse::Drafts, {"Drafts"});
        // No folder is created on the person's behalf; the save ends before anything on the server
        // has changed.
        if (drafts == nullptr) {
          co_return std::unexpected(described(MailErrorKind::MailboxStateInvalid,
                                              "This account has no Drafts folder to save into.",
                                              "draft.no_drafts_mailbox"));
        }
        // `drafts` points into `listing`, so the name is copied into the result. The two numbers
        // stay empty until the server reports them.
        SavedDraft saved{drafts->name, std::nullopt, std::nullopt};
        Flags flags;
        flags.seen = true;
        flags.draft = true;
        auto appended = co_await imap::append_message(session, saved.mailbox, flags, raw);
        if (!appended) co_return std::unexpected(std::move(appended.error()));
        saved.uid_validity = appended->uid_validity;
        saved.uid = appended->returned_uid;
        // A server without UIDPLUS does not return the new message's identity with APPEND.
        // Selecting the mailbox still yields its UIDVALIDITY, while the UID stays empty; if the
        // SELECT fails too, the draft counts as saved all the same.
        if (!saved.uid_validity) {
          if (auto selected = co_await imap::select_mailbox(session, saved.mailbox))
            saved.uid_validity = selected->uid_validity;
        }
        // A UID of 0 is never valid in IMAP and stands for no stored draft, so there is nothing to
        // remove.
        if (previous && previous->uid != 0) co_await remove_replaced_draft(session, *previous);
        co_return saved;
      });
}

// An absent number becomes JSON null rather than 0, which keeps "not reported" apart from a value.
nlohmann::ordered_json optional_number(std::optional<std::uint32_t> value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

}  // namespace

// Works without contacting the mail server: it returns the sealed text together with everything
// submission and queueing need later. The first check that fails decides the error, so reordering
// the checks changes what the person is told.
Result<PreparedMessage> send_composed_message(std::string_view display_name, std::string_view email_address,
                                              ComposeInput input, const openpgp::AccountPgpEngine& engine) {
  if (input.has_unsupported_content) {
    return std::unexpected(unsupported_content_error(
        input, "This message contains incomplete or unsupported content. Sending is blocked to prevent data loss.",
        "compose.unsupported_content"));
  }
  auto sender = derive_sender(display_name, email_address, "");
  if (!sender) return std::unexpected(std::move(sender.error()));
  auto to = parse_recipient_list(input.to);
  if (!to) return std::unexpected(std::move(to.error()));
  // Cc or Bcc alone is not enough: a message with an empty To is refused even when the other two
  // lists are filled.
  if (to->empty()) {
    return std::unexpected(
        described(MailErrorKind::PolicyViolation, "Add at least one recipient.", "compose.no_recipients"));
  }
  auto cc = parse_recipient_list(input.cc);
  if (!cc) return std::unexpected(std::move(cc.error()));
  auto bcc = parse_recipient_list(input.bcc);
  if (!bcc) return std::unexpected(std::move(bcc.error()));
  auto content = prepare_compose_content(input);
  if (!content) return std::unexpected(std::move(content.error()));

  // Copied before the three lists are moved into the message below, as both the decision and the
  // envelope need every recipient. Bcc is included, so a hidden recipient weighs in the protection
  // decision as well.
  std::vector<MailboxAddress> everyone = *to;
  everyone.insert(everyone.end(), cc->begin(), cc->end());
  everyone.insert(everyone.end(), bcc->begin(), bcc->end());
  auto decision = pgpmime::plan_send(engine, input.encryption, everyone);
  if (!decision) return std::unexpected(std::move(decision.error()));
  DecisionView view = view_of(*decision);

  mime::OutgoingMessage message;
  message.from = *sender;
  message.to = std::move(*to);
  message.cc = std::move(*cc);
  message.bcc = std::move(*bcc);
  message.subject = std::move(input.subject);
  message.body_text = std::move(content->body_text);
  message.body_html = std::move(content->body_html);
  message.attachments = std::move(content->attachments);
  message.inline_parts = std::move(content->inline_parts);
  // Sealing receives the same decision that view_of described, so the report and the actual
  // protection come from one choice.
  auto raw = pgpmime::seal_message(engine, std::move(message), *decision);
  if (!raw) {
    // An unresolved decision is refused by the sealing; the person is told
    // why (the decision's own warning) rather than only that a policy stopped it.
    MailError error = std::move(raw.error());
    // The first note replaces only the sentence; the error's kind, diagnostic and retry class stay
    // as the sealing set them. With no notes the original sentence remains.
    if (std::holds_alternative<openpgp::NeedsUserDecision>(*decision) && !view.notes.empty()) {
      error.message = view.notes.front();
    }
    return std::unexpected(std::move(error));
  }

  PreparedMessage prepared;
  prepared.raw = std::move(*raw);
  // The sender was copied into the message rather than moved, because its address is still needed
  // here for the envelope.
  prepared.envelope_sender = envelope_address(*sender);
  prepared.envelope_recipients = envelope_of(everyone);
  prepared.security = std::move(view.security);
  prepared.notes = std::move(view.notes);
  // The draft is recorded only as a complete identity. If either number is 0 all three fields stay
  // unset, so no later step can act on a UID without its UIDVALIDITY.
  if (input.previous_draft && input.previous_draft->uid_validity != 0 && input.previous_draft->uid != 0) {
    prepared.draft_mailbox = input.previous_draft->mailbox;
    prepared.draft_uid_validity = input.previous_draft->uid_validity;
    prepared.draft_uid = input.previous_draft->uid;
  }
  return prepared;
}

// Decides whether a failed send may be queued as a whole. Doubt counts as possibly delivered,
// because retrying a message the server did take would deliver it twice: an error without a
// diagnostic or with an unlisted stage gives false.
bool definitely_not_delivered(const MailError& error) {
  if (error.retryable == RetryClass::AfterUserAction || error.retryable == RetryClass::Never) return false;
  if (!error.diagnostic) return false;
  const std::string_view diagnostic = *error.diagnostic;
  // From DATA on, a lost reply does not show whether the server kept the message, so even a
  // transient failure here does not qualify.
  if (names_stage(diagnostic, "smtp.data") || names_stage(diagnostic, "smtp.submit")) return false;
  if (error.retryable != RetryClass::Transient && error.retryable != RetryClass::AfterDelay) return false;
  static constexpr std::array<std::string_view, 8> kBeforeData = {"smtp.connect",   "smtp.greeting", "smtp.ehlo",
                                                                  "smtp.starttls",  "smtp.auth",     "smtp.envelope",
                                                                  "smtp.mail_from", "smtp.rcpt_to"};
  // A Transient "smtp.rcpt_to.timeout" returns true through the "smtp.rcpt_to" entry; a Transient
  // "smtp.quit" matches none and falls through to false.
  for (std::string_view stage : kBeforeData) {
    if (names_stage(diagnostic, stage)) return true;
  }
  return false;
}

// A version 5 UUID is computed from the namespace and the text, so identical raw bytes give the
// same id on every run, while the entry's own id is random.
Uuid outbox_message_id(std::string_view raw) {
  static const Uuid name_space = *parse_uuid(kOutboxMessageNamespace);
  return uuid_v5(name_space, raw);
}

// Queues the whole message with each recipient pending, for a send that is known to have delivered
// nothing. Returns the store's result, and the caller decides what a failure to queue means.
Result<Uuid> queue_unsent_message(const store::OutboxStore& outbox, const Uuid& account_id,
                                  const PreparedMessage& message, std::int64_t now) {
  store::OutboxEntry entry;
  entry.id = new_uuid_v4();
  entry.account_id = account_id;
  entry.message_id = outbox_message_id(message.raw);
  entry.status = store::OutboxStatus::Queued;
  // Reducing the list again keeps one row per mailbox whatever the caller put into the message; a
  // list that is already unique passes unchanged.
  for (const auto& recipient : envelope_of_texts(message.envelope_recipients)) {
    entry.recipients.push_back(
        store::RecipientOutcome{recipient, store::RecipientState::Pending, std::nullopt, std::nullopt});
  }
  entry.draft_mailbox = message.draft_mailbox;
  entry.draft_uid_validity = message.draft_uid_validity;
  entry.draft_uid = message.draft_uid;
  // A clock before 1970 would give a negative time: -5 is stored as 0.
  entry.created_at = std::max<std::int64_t>(0, now);
  entry.updated_at = entry.created_at;
  // The store refuses a raw message that is not UTF-8 instead of changing it.
  return store::enqueue_outbox_message(outbox, entry, message.raw);
}

// Follows up a submission that returned an outcome. Answers of 250, 451 and 550 become Accepted,
// TemporaryFailure and PermanentFailure, and the entry lists all three recipients although only
// the second is to be tried again.
void queue_temporary_refusals(const store::OutboxStore& outbox, const Uuid& account_id, const PreparedMessage& message,
                              SendOutcome& outcome, std::int64_t now) {
  // Without a temporary refusal nothing is left to retry, so no entry is written and the outcome
  // stays untouched.
  if (std::none_of(outcome.recipients.begin(), outcome.recipients.end(), refused_for_now)) return;
  store::OutboxEntry entry;
  entry.id = new_uuid_v4();
  entry.account_id = account_id;
  entry.message_id = outbox_message_id(message.raw);
  for (const auto& result : outcome.recipients) {
    // Only an explicit temporary refusal is tried again; anything else the
    // server answered is settled.
    store::RecipientState state = store::RecipientState::PermanentFailure;
    if (result.accepted) {
      state = store::RecipientState::Accepted;
    } else if (refused_for_now(result)) {
      state = store::RecipientState::TemporaryFailure;
    }
    entry.recipients.push_back(store::RecipientOutcome{result.recipient, state, result.code, result.detail});
  }
  // Derived from the finished recipient list, so it has to come after the loop.
  entry.status = store::derive_outbox_status(entry.recipients, store::OutboxStatus::Queued);
  // Once the data was accepted the draft is gone and the Sent copy filed.
  if (!outcome.data_accepted) {
    entry.draft_mailbox = message.draft_mailbox;
    entry.draft_uid_validity = message.draft_uid_validity;
    entry.draft_uid = message.draft_uid;
  }
  entry.created_at = std::max<std::int64_t>(0, now);
  entry.updated_at = entry.created_at;
  // The server has just asked to wait, so the first retry gets a due time: created at 1000 with a
  // delay of 60, it is due at 1060.
  entry.next_attempt_at = entry.created_at + outbox_store::retry_delay_seconds(0);
  auto queued = store::enqueue_outbox_message(outbox, entry, message.raw);
  // The send itself had an outcome, so a store failure is only logged. Returning here leaves
  // retry_queued and the warnings as they were, and the report promises no retry.
  if (!queued) {
    log::error(kCommandsLogTarget, "compose.queue_failed", {{"store_error", format_mail_error(queued.error())}});
    return;
  }
  for (auto& result : outcome.recipients) result.retry_queued = refused_for_now(result);
  outcome.warnings.emplace_back(kQueuedForSomeRecipients);
}

// Loads the account, prepares the message, submits it and then settles the outbox. An error result
// does not always mean the message is lost: it may have been queued, which the diagnostic tells.
asio::awaitable<Result<SendOutcome>> send_message(state::AppState& state, ServerTrust trust, ComposeInput input,
                                                  std::int64_t now) {
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const AccountView& account = loaded->account;
  const Uuid& account_id = loaded->id;
  auto engine = ensure_pgp_engine(*state.pgp, PgpAccountView{account.id, account.display_name, account.email_address});
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto prepared = send_composed_message(account.display_name, account.email_address, std::move(input), engine->engine);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // The engine's state must be stored before submission. If that fails the send stops here, with
  // nothing submitted.
  if (auto saved = save_pgp_identity(*state.pgp, account.id, *engine, AuditAction::EngineStateSaved); !saved) {
    co_return std::unexpected(std::move(saved.error()));
  }

  // The IMAP login copies the password before the SMTP login takes it over.
  policy::ServerLogin imap_login = imap_params_for_account(account, loaded->secret);
  // Only the secret is moved out of `loaded`; the `account` and `account_id` references into it
  // are still used afterwards.
  policy::ServerLogin smtp_login = smtp_params_for_account(account, std::move(loaded->secret));
  auto outcome = co_await send_and_file_message(std::move(imap_login), *prepared, std::move(smtp_login), trust);
  // An outcome can still contain refused recipients. Those refused for now are queued, and the
  // call succeeds with the details for each recipient.
  if (outcome) {
    queue_temporary_refusals(state.outbox, account_id, *prepared, *outcome, now);
    co_return std::move(*outcome);
  }
  // If delivery cannot be ruled out, the error goes back unchanged and nothing is queued, which
  // avoids a second copy.
  if (!definitely_not_delivered(outcome.error())) co_return std::unexpected(std::move(outcome.error()));
  auto queued = queue_unsent_message(state.outbox, account_id, *prepared, now);
  if (!queued) {
    log::error(kCommandsLogTarget, "compose.queue_failed", {{"store_error", format_mail_error(queued.error())}});
    // The person gets the original sending error; the store's error goes to the log only.
    co_return std::unexpected(std::move(outcome.error()));
  }
  // Still an error, since nothing has been sent yet. The replaced sentence and diagnostic tell the
  // caller that the message waits in the outbox.
  co_return std::unexpected(with_diagnostic(with_message(std::move(outcome.error()), kQueuedAfterTransientFailure),
                                            "compose.queued_after_transient_failure"));
}

// Keys come out in the order they are assigned, because the object is an ordered_json. A missing
// code or detail is written as null, so each row has the same five keys.
std::string send_report_to_json(const SendOutcome& outcome) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["data_accepted"] = outcome.data_accepted;
  value["sent_copy_saved"] = outcome.sent_copy_saved;
  nlohmann::ordered_json recipients = nlohmann::ordered_json::array();
  for (const auto& recipient : outcome.recipients) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["recipient"] = recipient.recipient;
    row["accepted"] = recipient.accepted;
    row["code"] = recipient.code ? nlohmann::ordered_json(*recipient.code) : nlohmann::ordered_json();
    row["detail"] = recipient.detail ? nlohmann::ordered_json(*recipient.detail) : nlohmann::ordered_json();
    row["retry_queued"] = recipient.retry_queued;
    recipients.push_back(std::move(row));
  }
  value["recipients"] = std::move(recipients);
  security_view_to_json(value, outcome.security);
  // Assigned after the security fields, so the outcome's own list is what stands under this key.
  value["warnings"] = outcome.warnings;
  return dump_compact(value);
}

// Checks the form much as sending does, but accepts an empty To, since a draft may be unfinished.
// The sender is checked before the unsupported content here, the reverse of the sending order.
asio::awaitable<Result<SavedDraft>> save_draft(state::AppState& state, ServerTrust trust, ComposeInput input) {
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

  // Never signed or encrypted, whatever `encryption` asks: a draft is a plain message.
  mime::OutgoingMessage message;
  message.from = std::move(*sender);
  message.to = std::move(*to);
  message.cc = std::move(*cc);
  message.bcc = std::move(*bcc);
  message.subject = std::move(input.subject);
  message.body_text = std::move(content->body_text);
  message.body_html = std::move(content->body_html);
  message.attachments = std::move(content->attachments);
  message.inline_parts = std::move(content->inline_parts);
  auto raw = mime::build_draft_message(std::move(message));
  if (!raw) co_return std::unexpected(std::move(raw.error()));

  auto login = loaded->take_imap_login();
  // `raw` is passed by reference and lives in this coroutine's frame, so the save has to be
  // awaited here and not handed back as a bare awaitable.
  co_return co_await store_draft(std::move(login), trust.imap, *raw, std::move(input.previous_draft));
}

// Either number may be null when the server did not report it; a client then lacks the full
// identity needed to replace this draft later.
std::string saved_draft_to_json(const SavedDraft& draft) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["mailbox"] = draft.mailbox;
  value["uid_validity"] = optional_number(draft.uid_validity);
  value["uid"] = optional_number(draft.uid);
  return dump_compact(value);
}

}  // namespace larkspine::mail::desktop::mail_ops
