// The send use case: the account preamble, the form checked and sealed, the
// submission and the outbox fallback.

#include "usecases/send.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/state/state.hpp>

#include <larkspine/mail/pgpmime/seal.hpp>
#include <larkspine/mail/store/outbox.hpp>

#include <utility>
#include <variant>

#include "imap_ops/submit.hpp"
#include "outbox/drain.hpp"
#include "outbox/enqueue.hpp"
#include "usecases/compose.hpp"
#include "usecases/drafts.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

// What the security view of an OpenPGP send warns of: encrypted and signed,
// encrypted without a signature, and the headers left in the clear.
constexpr std::string_view kSignedEncryptionWarning =
    "OpenPGP protects the message body and attachments, but the Subject and routing headers remain visible to the "
    "mail provider.";
constexpr std::string_view kUnsignedEncryptionWarning =
    "OpenPGP encryption was used without a signature. The body is confidential, but authorship is not verified.";
constexpr std::string_view kVisibleHeadersWarning =
    "OpenPGP leaves the Subject and routing headers visible to the mail provider.";

MailError described(MailErrorKind kind, std::string_view message, std::string_view diagnostic) {
  return with_diagnostic(with_message(new_mail_error(kind), message), diagnostic);
}

struct DecisionView {
  openpgp::SecurityView security;
  std::vector<std::string> notes;
};

DecisionView view_of(const openpgp::SendDecision& decision) {
  DecisionView out;
  openpgp::SecurityView& view = out.security;
  if (std::holds_alternative<openpgp::EncryptVerified>(decision) ||
      std::holds_alternative<openpgp::EncryptOpportunistic>(decision)) {
    const bool signed_too = std::holds_alternative<openpgp::EncryptVerified>(decision);
    view.scheme = openpgp::EncryptionScheme::OpenPgp;
    view.body_encrypted = true;
    view.attachments_encrypted = true;
    view.signature = signed_too ? openpgp::SignatureStatus::Valid : openpgp::SignatureStatus::Absent;
    if (signed_too) {
      view.warnings = {std::string(kSignedEncryptionWarning)};
    } else {
      view.warnings = {std::string(kUnsignedEncryptionWarning), std::string(kVisibleHeadersWarning)};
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
  view.warnings = out.notes;
  return out;
}

// Each mailbox once, in first-seen order: an address typed in To and again in
// Cc is offered to the server once, while the headers keep what was typed.
std::vector<std::string> envelope_of(const std::vector<MailboxAddress>& addresses) {
  std::vector<std::string> texts;
  texts.reserve(addresses.size());
  for (const auto& address : addresses) texts.push_back(imap_ops::envelope_address(address));
  return imap_ops::envelope_of_texts(texts);
}

}  // namespace

Result<imap_ops::PreparedMessage> send_composed_message(std::string_view display_name, std::string_view email_address,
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

  std::vector<MailboxAddress> everyone = *to;
  everyone.insert(everyone.end(), cc->begin(), cc->end());
  everyone.insert(everyone.end(), bcc->begin(), bcc->end());
  auto decision = pgpmime::plan_send(engine, input.encryption, everyone);
  if (!decision) return std::unexpected(std::move(decision.error()));
  DecisionView view = view_of(*decision);

  mime::OutgoingMessage message = outgoing_message(*sender, std::move(*to), std::move(*cc), std::move(*bcc),
                                                   std::move(input.subject), std::move(*content));
  auto raw = pgpmime::seal_message(engine, std::move(message), *decision);
  if (!raw) {
    // An unresolved decision is refused by the sealing; the person is told
    // why (the decision's own warning) rather than only that a policy stopped it.
    MailError error = std::move(raw.error());
    if (std::holds_alternative<openpgp::NeedsUserDecision>(*decision) && !view.notes.empty()) {
      error.message = view.notes.front();
    }
    return std::unexpected(std::move(error));
  }

  imap_ops::PreparedMessage prepared;
  prepared.raw = std::move(*raw);
  prepared.envelope_sender = imap_ops::envelope_address(*sender);
  prepared.envelope_recipients = envelope_of(everyone);
  prepared.security = std::move(view.security);
  prepared.notes = std::move(view.notes);
  if (input.previous_draft && input.previous_draft->uid_validity != 0 && input.previous_draft->uid != 0) {
    prepared.draft_mailbox = input.previous_draft->mailbox;
    prepared.draft_uid_validity = input.previous_draft->uid_validity;
    prepared.draft_uid = input.previous_draft->uid;
  }
  return prepared;
}

asio::awaitable<Result<SendOutcome>> send_message(commands::CommandContext& context, ComposeInput input) {
  if (auto picked = check_picked_attachments(context.engine.local_files(), input); !picked) {
    co_return std::unexpected(std::move(picked.error()));
  }
  state::AppState& state = context.state;
  const ServerTrust trust = context.trust();
  const std::int64_t now = context.clock().unix_seconds();
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const Account& account = loaded->account;
  const Uuid& account_id = loaded->id;
  if (auto draft = check_previous_draft(state, account_id, input.previous_draft); !draft) {
    co_return std::unexpected(std::move(draft.error()));
  }
  auto engine = ensure_pgp_engine(*state.pgp, PgpAccountView{account.id, account.display_name, account.email_address});
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto prepared = send_composed_message(account.display_name, account.email_address, std::move(input), engine->engine);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // Saved only when building the message taught the engine something; the
  // identity a first send creates was saved when it was created.
  if (pgp_engine_changed(*engine)) {
    if (auto saved = save_pgp_identity(*state.pgp, account.id, *engine, AuditAction::EngineStateSaved); !saved) {
      co_return std::unexpected(std::move(saved.error()));
    }
  }

  // The message is in the outbox, claimed, before the server sees any of it:
  // a kill at any moment leaves it to the outbox's recovery, never lost.
  auto held = outbox_store::hold_message_for_sending(state.outbox, account_id, *prepared, now);
  if (!held) {
    log::error(kCommandsLogTarget, "compose.hold_failed", {{"store_error", format_mail_error(held.error())}});
    co_return std::unexpected(std::move(held.error()));
  }
  const Uuid row = *held;
  // Held for as long as the send waits and runs: no recovery takes its row.
  const outbox_store::HeldSend running(state, row, 0, now);
  outbox_store::SubmissionSteps seen;
  outbox_store::record_submission_steps(state, row, 0, prepared->envelope_recipients, context.clock(), seen, *prepared);

  // The IMAP login copies the password before the SMTP login takes it over.
  policy::ServerLogin imap_login = imap_params_for_account(account, loaded->secret);
  policy::ServerLogin smtp_login = smtp_params_for_account(account, std::move(loaded->secret));
  auto outcome =
      co_await imap_ops::send_and_file_message(std::move(imap_login), *prepared, std::move(smtp_login), trust);
  const std::int64_t finished = context.clock().unix_seconds();
  if (outcome) {
    outbox_store::settle_sent_message(state.outbox, row, *outcome, finished);
    co_return std::move(*outcome);
  }
  // Given up by a drain while the send waited on the server: that drain
  // settled the row and told the person.
  if (seen.claim_lost) co_return std::unexpected(std::move(outcome.error()));
  const auto told_queued = [&outcome] {
    return std::unexpected(with_diagnostic(with_message(std::move(outcome.error()), kQueuedAfterTransientFailure),
                                           "compose.queued_after_transient_failure"));
  };
  if (outbox_store::delivered_nothing(outcome.error(), seen)) {
    auto queued = store::release_outbox_claim(state.outbox, row, 0, finished);
    if (queued && *queued) co_return told_queued();
    if (queued) {
      log::error(kCommandsLogTarget, "compose.queue_failed", {{"store_error", "claim lost"}});
      co_return std::unexpected(std::move(outcome.error()));
    }
    log::error(kCommandsLogTarget, "compose.queue_failed", {{"store_error", format_mail_error(queued.error())}});
    // Not released (a full disk refuses the write): the row is taken back if
    // it can be, and the message stays in the compose window; else it waits
    // in the outbox, claimed, until the recovery queues it, and the person
    // is told so rather than of a failure that would have them send it again.
    if (auto withdrawn = store::withdraw_outbox_entry(state.outbox, row, 0); withdrawn && *withdrawn) {
      co_return std::unexpected(std::move(outcome.error()));
    } else if (!withdrawn) {
      log::error(kCommandsLogTarget, "compose.withdraw_failed",
                 {{"store_error", format_mail_error(withdrawn.error())}});
    }
    co_return told_queued();
  }
  if (imap_ops::may_have_been_delivered(outcome.error())) {
    // Never sent again by itself: the row keeps the failure, as a drain's does.
    if (auto failed = store::record_outbox_failure(state.outbox, row, 0, outcome.error(), std::nullopt, finished);
        !failed) {
      log::error(kCommandsLogTarget, "compose.record_failure_failed",
                 {{"store_error", format_mail_error(failed.error())}});
    }
    co_return std::unexpected(std::move(outcome.error()));
  }
  // Refused before anything was delivered, for a reason the person mends
  // (the login, the addresses, the size): the message stays in the compose
  // window and leaves no row behind.
  if (auto withdrawn = store::withdraw_outbox_entry(state.outbox, row, 0); !withdrawn) {
    log::error(kCommandsLogTarget, "compose.withdraw_failed", {{"store_error", format_mail_error(withdrawn.error())}});
    // Still in the outbox, where the recovery queues it later: told as it is.
    co_return told_queued();
  }
  co_return std::unexpected(std::move(outcome.error()));
}

}  // namespace larkspine::mail::desktop
