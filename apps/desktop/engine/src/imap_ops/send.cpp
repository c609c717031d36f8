#include "imap_ops/send.hpp"

#include <larkspine/mail/core/address.hpp>
#include <larkspine/mail/desktop/mailbox_cache.hpp>
#include <larkspine/mail/imap/operations.hpp>
#include <larkspine/mail/imap/session.hpp>
#include <larkspine/mail/pgpmime/seal.hpp>

#include <array>
#include <variant>

#include "imap_ops/folders.hpp"
#include "imap_ops/server_changes.hpp"
#include "imap_ops/session.hpp"

namespace larkspine::mail::desktop::mail_ops {

namespace {

constexpr std::string_view kW1 =
    "OpenPGP protects the message body and attachments, but the Subject and routing headers remain visible to the "
    "mail provider.";
constexpr std::string_view kW2 =
    "OpenPGP encryption was used without a signature. The body is confidential, but authorship is not verified.";
constexpr std::string_view kW3 = "OpenPGP leaves the Subject and routing headers visible to the mail provider.";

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
  view.warnings = out.notes;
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

// Whether `diagnostic` is `stage` or begins with it and a dot.
bool names_stage(std::string_view diagnostic, std::string_view stage) {
  if (!diagnostic.starts_with(stage)) return false;
  return diagnostic.size() == stage.size() || diagnostic[stage.size()] == '.';
}

// Removes the replaced draft inside the save's session; every failure is dropped.
asio::awaitable<void> remove_replaced_draft(imap::ImapSession& session, const DraftIdentity& draft) {
  // g++ 12 cannot take a braced list inside a coroutine's co_await.
  std::vector<std::uint32_t> uids(1, draft.uid);
  auto selected = co_await imap::select_mailbox(session, draft.mailbox);
  if (!selected || draft.uid_validity == 0 || draft.uid_validity != selected->uid_validity) co_return;
  auto trash = co_await find_special_use_mailbox(session);
  if (trash && *trash && !same_mailbox(**trash, draft.mailbox)) {
    auto moved = co_await imap::move_or_copy_by_uid(session, draft.uid, **trash);
    if (moved && !session.capabilities.move) (void)co_await imap::uid_expunge(session, uids);
    co_return;
  }
  Flags deleted;
  deleted.deleted = true;
  auto stored = co_await imap::store_flags(session, draft.uid, deleted, imap::FlagStoreMode::Replace);
  if (stored) (void)co_await imap::uid_expunge(session, uids);
}

}  // namespace

asio::awaitable<Result<SavedDraft>> store_draft(policy::ServerLogin login, policy::TlsTrust trust,
                                                const std::string& raw, std::optional<DraftIdentity> previous) {
  co_return co_await with_session<SavedDraft>(
      login, trust, [&](imap::ImapSession& session) -> asio::awaitable<Result<SavedDraft>> {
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
        if (previous && previous->uid != 0) co_await remove_replaced_draft(session, *previous);
        co_return saved;
      });
}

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

  PreparedMessage prepared;
  prepared.raw = std::move(*raw);
  prepared.envelope_sender = envelope_address(*sender);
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

bool definitely_not_delivered(const MailError& error) {
  if (error.retryable == RetryClass::AfterUserAction || error.retryable == RetryClass::Never) return false;
  if (!error.diagnostic) return false;
  const std::string_view diagnostic = *error.diagnostic;
  if (names_stage(diagnostic, "smtp.data") || names_stage(diagnostic, "smtp.submit")) return false;
  if (error.retryable != RetryClass::Transient && error.retryable != RetryClass::AfterDelay) return false;
  static constexpr std::array<std::string_view, 8> kBeforeData = {"smtp.connect",   "smtp.greeting", "smtp.ehlo",
                                                                  "smtp.starttls",  "smtp.auth",     "smtp.envelope",
                                                                  "smtp.mail_from", "smtp.rcpt_to"};
  for (std::string_view stage : kBeforeData) {
    if (names_stage(diagnostic, stage)) return true;
  }
  return false;
}

}  // namespace larkspine::mail::desktop::mail_ops
