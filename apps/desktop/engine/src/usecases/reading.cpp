#include "usecases/reading.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/cache/mailbox_cache.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/mail/openpgp/contacts.hpp>
#include <larkspine/mail/pgpmime/open.hpp>

#include <algorithm>

#include "cache/remember.hpp"
#include "imap_ops/reading.hpp"
#include "usecases/with_account.hpp"

namespace larkspine::mail::desktop {

namespace {

MailError identity_unavailable_error() {
  return with_diagnostic(
      with_message(new_mail_error(MailErrorKind::EncryptionKeyMissing),
                   "This message is encrypted and the OpenPGP identity could not be unlocked. Encrypted mail "
                   "cannot be read until the account's key is restored."),
      "pgp.identity_unavailable");
}

// Without an engine only plain messages can be read.
Result<pgpmime::OpenedMessage> open_without_engine(const std::string& raw) {
  auto kind = pgpmime::classify_pgp_mime(pgpmime::as_bytes(raw));
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != pgpmime::PgpMimeKind::Plain) return std::unexpected(identity_unavailable_error());
  auto parsed = mime::parse_message(std::string_view(raw));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return pgpmime::OpenedMessage{std::move(*parsed), openpgp::SecurityView{}, std::nullopt, std::nullopt};
}

// Whether the message's one sender is the account's own address, compared as
// contact keys are (in any letter case).
bool from_own_address(const mime::ParsedMessage& message, const MailboxAddress& own) {
  if (message.from.size() > 1) return false;
  const std::optional<MailboxAddress> sender = message.from.empty() ? message.sender : message.from.front();
  return sender && openpgp::address_key(*sender) == openpgp::address_key(own);
}

// A good signature by the account's own identity key on mail from the
// account's own address (its own mail in Sent) is the user's own: it counts
// as confirmed, however the key came to be among the contacts (the copy's
// Autocrypt header teaches it as an unverified key for that address).
void confirm_own_signature(const openpgp::AccountPgpEngine& engine, pgpmime::OpenedMessage& opened) {
  openpgp::SecurityView& view = opened.security;
  if (view.signature != openpgp::SignatureStatus::ValidUnverifiedKey) return;
  if (!engine.identity || !engine.own_address || !view.signing_key_fingerprint) return;
  if (*view.signing_key_fingerprint != engine.identity->fingerprint()) return;
  if (!from_own_address(opened.message, *engine.own_address)) return;
  view.signature = openpgp::SignatureStatus::Valid;
}

}  // namespace

std::optional<LoadedPgpEngine> optional_pgp_engine(state::AppState& state, const Account& account,
                                                   std::string_view failure_event) {
  auto loaded = ensure_pgp_engine(*state.pgp, PgpAccountView{account.id, account.display_name, account.email_address});
  if (!loaded) {
    log::warn(kCommandsLogTarget, failure_event, {{"error", format_mail_error(loaded.error())}});
    return std::nullopt;
  }
  // The secret keys are opened only for a decryption; when they do not open,
  // the message is refused as it is without an engine.
  loaded->engine.unlock_identity =
      [unlock = std::move(loaded->engine.unlock_identity),
       event = std::string(failure_event)](const openpgp::Certificate& identity) -> Result<openpgp::Certificate> {
    auto opened = unlock(identity);
    if (opened) return opened;
    log::warn(kCommandsLogTarget, event, {{"error", format_mail_error(opened.error())}});
    return std::unexpected(identity_unavailable_error());
  };
  return std::move(*loaded);
}

asio::awaitable<Result<commands::MessageDetail>> message_get(commands::CommandContext& context,
                                                             commands::MessageGetInput request) {
  state::AppState& state = context.state;
  Engine& engine = context.engine;
  AfterAnswer* after_answer = context.after_answer;
  const commands::MessageRef& input = request.message;
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const Uuid& account_id = loaded->id;
  auto pgp = optional_pgp_engine(state, loaded->account, "pgp.engine_unavailable_opening_mail");

  const std::int64_t now = std::max<std::int64_t>(0, engine.clock().unix_seconds());
  imap_ops::OpenRaw open = open_without_engine;
  if (pgp) {
    open = [&pgp, now](const std::string& raw) -> Result<pgpmime::OpenedMessage> {
      auto opened = pgpmime::open_message(pgp->engine, pgpmime::as_bytes(raw), static_cast<std::uint64_t>(now));
      if (opened) confirm_own_signature(pgp->engine, *opened);
      return opened;
    };
  }
  auto read = co_await imap_ops::read_message(loaded->take_imap_login(), engine.server_trust().imap, input.mailbox,
                                              request.expected_uid_validity, input.uid, std::move(open));
  if (!read) co_return std::unexpected(std::move(read.error()));

  commands::MessageDetail detail{input.uid, std::move(read->opened), read->uid_validity,
                                 read->flags && read->flags->flags.flagged};
  if (detail.opened.key_change && pgp && pgp_engine_changed(*pgp)) {
    (void)save_pgp_identity(*state.pgp, loaded->account.id, *pgp, AuditAction::EngineStateSaved);
  }
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, input.mailbox);
  if (!row) {
    // The message is opened before its folder was ever listed into the store
    // (the folder list still loading, or failed): the folder the server just
    // opened gets its row now, so that the message is remembered and a change
    // of it made offline can be queued. The next listing rewrites the row.
    const MailboxEntry entry{
        input.mailbox, ascii_iequals(input.mailbox, "INBOX") ? SpecialUse::Inbox : SpecialUse::Custom, std::nullopt};
    if (auto remembered = remember_mailbox(state.mailboxes, account_id, entry, now); !remembered) {
      log::warn(kCacheLogTarget, "mailbox_cache.remember_failed",
                {{"error", remembered.error().diagnostic.value_or(format_mail_error(remembered.error()))}});
    } else {
      row = resolve_cached_mailbox(state.mailboxes, account_id, input.mailbox);
    }
  }
  if (row) {
    // The row's UIDs are those of this SELECT's UIDVALIDITY: the store's
    // answers carry it, and rows of an earlier one lose their UIDs.
    note_selected_uid_validity(state.mailboxes, row->id, read->uid_validity, now);
    Flags flags;
    flags.seen = true;
    if (read->flags) flags = read->flags->flags;
    // Received when the server says, as the sync stores it, so the stored
    // list keeps the server's order rather than the order of opening.
    auto reserved = reserve_message_body(state.messages, account_id, row->id, input.uid, detail.opened.message, flags,
                                         detail.opened.security.body_encrypted, read->internal_date.value_or(now));
    if (reserved && after_answer != nullptr) {
      after_answer->add([reserved = std::move(*reserved)]() mutable { (void)std::move(reserved).write(); });
    } else if (reserved) {
      (void)std::move(*reserved).write();
    }
  }
  co_return detail;
}

}  // namespace larkspine::mail::desktop
