#include "larkspine/mail/desktop/commands/messages.hpp"

#include <larkspine/mail/core/log.hpp>
#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/desktop/accounts.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include <larkspine/mail/desktop/mailbox_cache.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include <larkspine/mail/desktop/state.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>
#include <larkspine/mail/desktop/wire/messages.hpp>
#include <larkspine/mail/pgpmime/open.hpp>

#include "usecases/with_account.hpp"
#include "commands/reading.hpp"
#include "handlers.hpp"
#include "imap_ops/reading.hpp"
#include "cache/remember.hpp"

namespace larkspine::mail::desktop::commands {

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

nlohmann::ordered_json display_texts(const std::vector<MailboxAddress>& addresses) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& address : addresses) array.push_back(address.canonical_display);
  return array;
}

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

}  // namespace

std::optional<LoadedPgpEngine> optional_pgp_engine(state::AppState& state, const AccountView& account,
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

std::string message_detail_to_json(const MessageDetail& detail) {
  const mime::ParsedMessage& message = detail.opened.message;
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["uid"] = detail.uid;
  value["subject"] = optional_text(message.subject);
  if (!message.from.empty()) {
    value["from"] = message.from.front().canonical_display;
  } else if (message.sender) {
    value["from"] = message.sender->canonical_display;
  } else {
    value["from"] = nullptr;
  }
  value["to"] = display_texts(message.to);
  value["cc"] = display_texts(message.cc);
  value["bcc"] = display_texts(message.bcc);
  value["date_unix"] =
      message.date ? nlohmann::ordered_json(message.date->to_unix_seconds()) : nlohmann::ordered_json();
  value["text"] = optional_text(message.text);
  value["sanitized_html"] = optional_text(message.sanitized_html);
  nlohmann::ordered_json attachments = nlohmann::ordered_json::array();
  for (const auto& attachment : message.attachments) {
    nlohmann::ordered_json info = nlohmann::ordered_json::object();
    info["filename"] = attachment.filename.name;
    info["mime_type"] = attachment.mime_type;
    info["size_bytes"] = attachment.size_bytes;
    info["inline"] = attachment.inline_;
    info["content_id"] = optional_text(attachment.content_id);
    attachments.push_back(std::move(info));
  }
  value["attachments"] = std::move(attachments);
  value["blocked_remote_images"] =
      message.remote_content.active_content || !message.remote_content.remote_hosts.empty();
  security_view_to_json(value, detail.opened.security);
  value["learned_pgp_key"] = optional_text(detail.opened.learned_key);
  value["pgp_key_change"] = detail.opened.key_change
                                ? nlohmann::ordered_json(key_change_text(*detail.opened.key_change))
                                : nlohmann::ordered_json();
  value["uid_validity"] = detail.uid_validity;
  value["flagged"] = detail.flagged;
  const bool unsupported = !message.text && !message.sanitized_html && !message.attachments.empty();
  value["has_unsupported_content"] = unsupported;
  value["unsupported_content_reason"] =
      unsupported ? nlohmann::ordered_json("Draft contains content that cannot be safely reconstructed in the editor.")
                  : nlohmann::ordered_json();
  return dump_compact(value);
}

asio::awaitable<Result<MessageDetail>> message_get(CommandContext& context, MessageRef input) {
  auto& state = context.state;
  auto loaded = with_account(state, input.account_id);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  const Uuid& account_id = loaded->id;
  auto engine = optional_pgp_engine(state, loaded->account, "pgp.engine_unavailable_opening_mail");

  const std::int64_t now = std::max<std::int64_t>(0, context.engine.clock().unix_seconds());
  mail_ops::OpenRaw open = open_without_engine;
  if (engine) {
    open = [&engine, now](const std::string& raw) {
      return pgpmime::open_message(engine->engine, pgpmime::as_bytes(raw), static_cast<std::uint64_t>(now));
    };
  }
  auto read = co_await mail_ops::read_message(loaded->take_imap_login(), context.engine.server_trust().imap,
                                              input.mailbox, input.uid, std::move(open));
  if (!read) co_return std::unexpected(std::move(read.error()));

  MessageDetail detail{input.uid, std::move(read->opened), read->uid_validity,
                       read->flags && read->flags->flags.flagged};
  if (detail.opened.key_change && engine) {
    (void)save_pgp_identity(*state.pgp, loaded->account.id, *engine, AuditAction::EngineStateSaved);
  }
  auto row = resolve_cached_mailbox(state.mailboxes, account_id, input.mailbox);
  if (!row) {
    // The message is opened before its folder was ever listed into the store
    // (the folder list still loading, or failed): the folder the server just
    // opened gets its row now, so that the message is remembered and a change
    // of it made offline can be queued. The next listing rewrites the row.
    const MailboxListEntry entry{
        input.mailbox, ascii_iequals(input.mailbox, "INBOX") ? SpecialUse::Inbox : SpecialUse::Custom, std::nullopt};
    if (auto remembered = remember_mailbox(state.mailboxes, account_id, entry, now); !remembered) {
      log::warn(kMailboxCacheLogTarget, "mailbox_cache.remember_failed",
                {{"error", remembered.error().diagnostic.value_or(format_mail_error(remembered.error()))}});
    } else {
      row = resolve_cached_mailbox(state.mailboxes, account_id, input.mailbox);
    }
  }
  if (row) {
    Flags flags;
    flags.seen = true;
    if (read->flags) flags = read->flags->flags;
    (void)remember_message_body(state.messages, account_id, row->id, input.uid, detail.opened.message, flags,
                                detail.opened.security.body_encrypted, now);
  }
  co_return detail;
}

namespace handlers {

Decoded message_get(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto uid = args.u32("uid");
  if (!uid) return std::unexpected(uid.error());
  return make_task_body(commands::message_get, MessageRef{std::move(*account_id), std::move(*mailbox), *uid},
                        message_detail_to_json);
}

}  // namespace handlers
}  // namespace larkspine::mail::desktop::commands
