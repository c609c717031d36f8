/*
 * Reads the arguments of the message commands and writes their answers as JSON. The readers take
 * one argument after another and return the first error; read_listing and read_message_ref are the
 * shared bases that the command readers extend. The writers fill ordered JSON objects, where the
 * order of assignment is the order of the keys, and turn them into text with dump_compact. The
 * detail view departs from this: it joins two such texts around the message bodies.
 * security_view_to_json adds to an object its caller owns, so the send report can use it too.
 */
#include "wire/messages.hpp"

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/desktop/pgp_engine.hpp>
#include "wire/common.hpp"

#include <array>

namespace larkspine::mail::desktop {

namespace {

constexpr std::array<std::string_view, 4> kFilterFields = {"sender", "recipient", "dateFrom", "dateTo"};

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

// Keeps the order of the addresses; no addresses give [] and not null.
nlohmann::ordered_json display_texts(const std::vector<MailboxAddress>& addresses) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& address : addresses) array.push_back(address.canonical_display);
  return array;
}

}  // namespace

// The common part of listing, search and sync, which differ in the default limit they pass. A
// missing mailbox means INBOX here, whereas read_message_ref returns an error when its mailbox
// cannot be read.
std::expected<commands::MailboxListingInput, std::string> read_listing(commands::Args& args,
                                                                       std::uint32_t default_limit) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.optional_text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto limit = args.optional_u32("limit");
  if (!limit) return std::unexpected(limit.error());
  return commands::MailboxListingInput{std::move(*account_id), mailbox->value_or("INBOX"),
                                       commands::listing_limit(*limit, default_limit)};
}

namespace {

// `filters`: absent, null or a SearchFiltersWire record.
std::expected<commands::SearchFilters, std::string> read_filters(commands::Args& args) {
  auto value = args.value("filters");
  // A failed lookup means "no filters" and not an error, the opposite of read_array in the bulk
  // commands, because this argument is optional.
  if (!value) return commands::SearchFilters{};  // absent or null
  // ObjectReader::open is also given arrays elsewhere, as in read_compose_input. This check comes
  // first so that filters are taken as an object only.
  if (!(*value)->is_object()) {
    return std::unexpected(args.invalid(
        "filters", "invalid type: " + std::string(json::type_name(**value)) + ", expected struct SearchFiltersWire"));
  }
  auto record = json::ObjectReader::open(**value, kFilterFields, "SearchFiltersWire");
  // The record's own errors do not say which argument they came from, so each one is wrapped with
  // the "filters" key.
  if (!record) return std::unexpected(args.invalid("filters", record.error()));
  commands::SearchFilters filters;
  auto sender = record->optional_string("sender");
  if (!sender) return std::unexpected(args.invalid("filters", sender.error()));
  auto recipient = record->optional_string("recipient");
  if (!recipient) return std::unexpected(args.invalid("filters", recipient.error()));
  // Both dates are signed 64-bit and read independently, so a search may be open at either end.
  auto date_from = record->optional_int<std::int64_t>("dateFrom");
  if (!date_from) return std::unexpected(args.invalid("filters", date_from.error()));
  auto date_to = record->optional_int<std::int64_t>("dateTo");
  if (!date_to) return std::unexpected(args.invalid("filters", date_to.error()));
  return commands::SearchFilters{std::move(*sender), std::move(*recipient), *date_from, *date_to};
}

}  // namespace

std::expected<commands::MessagesSearchInput, std::string> read_messages_search(commands::Args& args) {
  auto listing = read_listing(args, 50);
  if (!listing) return std::unexpected(listing.error());
  auto query = args.text("query");
  if (!query) return std::unexpected(query.error());
  auto filters = read_filters(args);
  if (!filters) return std::unexpected(filters.error());
  return commands::MessagesSearchInput{std::move(*listing), std::move(*query), std::move(*filters)};
}

// Shared by read_message_get here and by read_target for the change commands; a change in its keys
// or order reaches all of them.
std::expected<commands::MessageRef, std::string> read_message_ref(commands::Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto uid = args.u32("uid");
  if (!uid) return std::unexpected(uid.error());
  return commands::MessageRef{std::move(*account_id), std::move(*mailbox), *uid};
}

std::expected<commands::MailboxListingInput, std::string> read_messages_list(commands::Args& args) {
  return read_listing(args, 50);
}

std::expected<commands::MailboxListingInput, std::string> read_mailbox_sync(commands::Args& args) {
  return read_listing(args, 100);
}

std::expected<commands::MessageGetInput, std::string> read_message_get(commands::Args& args) {
  auto message = read_message_ref(args);
  if (!message) return std::unexpected(message.error());
  auto expected = args.optional_u32("expectedUidValidity");
  if (!expected) return std::unexpected(expected.error());
  return commands::MessageGetInput{std::move(*message), *expected};
}

// Writes under the key "encryption" of the caller's object and leaves its other keys alone. Since
// the object is ordered, the moment of the call decides where the key stands in the answer.
void security_view_to_json(nlohmann::ordered_json& object, const openpgp::SecurityView& view) {
  // "None" is also what any scheme without a line below comes out as, so a new scheme needs its
  // own line to be shown.
  std::string_view scheme = "None";
  if (view.scheme == openpgp::EncryptionScheme::OpenPgp) scheme = "OpenPgp";
  if (view.scheme == openpgp::EncryptionScheme::LarkspineSecureEnvelope) scheme = "LarkspineSecureEnvelope";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["scheme"] = scheme;
  out["body_encrypted"] = view.body_encrypted;
  out["subject_encrypted"] = view.subject_encrypted;
  out["attachments_encrypted"] = view.attachments_encrypted;
  out["signature"] = openpgp::signature_status_name(view.signature);
  out["signing_key_fingerprint"] =
      view.signing_key_fingerprint ? nlohmann::ordered_json(*view.signing_key_fingerprint) : nlohmann::ordered_json();
  out["algorithm_detail"] =
      view.algorithm_detail ? nlohmann::ordered_json(*view.algorithm_detail) : nlohmann::ordered_json();
  out["warnings"] = view.warnings;
  object["encryption"] = std::move(out);
}

std::string summaries_to_json(const std::vector<MessageSummary>& summaries) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const MessageSummary& s : summaries) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["uid"] = s.uid;
    value["uid_validity"] = s.uid_validity;
    value["subject"] = optional_text(s.subject);
    value["from"] = optional_text(s.from);
    value["to"] = s.to;
    // Null marks a message without a date; a date of 0 is still written as 0.
    value["date_unix"] = s.date_unix ? nlohmann::ordered_json(*s.date_unix) : nlohmann::ordered_json();
    value["message_id"] = optional_text(s.message_id);
    value["seen"] = s.seen;
    value["flagged"] = s.flagged;
    value["answered"] = s.answered;
    value["draft"] = s.draft;
    value["deleted"] = s.deleted;
    value["size_bytes"] = s.size_bytes;
    value["has_attachments"] = s.has_attachments;
    value["unreadable"] = s.unreadable;
    array.push_back(std::move(value));
  }
  return dump_compact(array);
}

// These keys are camelCase, unlike the snake_case of the summaries and the detail view.
std::string mailbox_sync_result_to_json(const MailboxSyncResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["stored"] = result.stored;
  value["skippedEncrypted"] = result.skipped_encrypted;
  value["uidValidityChanged"] = result.uid_validity_changed;
  value["lastUid"] = result.last_uid ? nlohmann::ordered_json(*result.last_uid) : nlohmann::ordered_json();
  return dump_compact(value);
}

// The answer is spliced from text: head without its last brace, the two bodies, then tail without
// its first. For example {"uid":7} and {"flagged":false} with the text Hi and no HTML join as
// {"uid":7,"text":"Hi","sanitized_html":null,"flagged":false}.
std::string message_detail_to_json(const commands::MessageDetail& detail) {
  const mime::ParsedMessage& message = detail.opened.message;
  // The keys before the two bodies and those after them are small JSON
  // values; the bodies are escaped straight into the answer, which is sized
  // once, so a long message is not copied again through a JSON value.
  nlohmann::ordered_json head = nlohmann::ordered_json::object();
  head["uid"] = detail.uid;
  head["subject"] = optional_text(message.subject);
  // The first From address wins, then the Sender, then null. Further From addresses are not shown.
  if (!message.from.empty()) {
    head["from"] = message.from.front().canonical_display;
  } else if (message.sender) {
    head["from"] = message.sender->canonical_display;
  } else {
    head["from"] = nullptr;
  }
  head["to"] = display_texts(message.to);
  head["cc"] = display_texts(message.cc);
  head["bcc"] = display_texts(message.bcc);
  head["date_unix"] = message.date ? nlohmann::ordered_json(message.date->to_unix_seconds()) : nlohmann::ordered_json();

  nlohmann::ordered_json tail = nlohmann::ordered_json::object();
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
  tail["attachments"] = std::move(attachments);
  // Active content alone sets this flag, even when no remote host is listed.
  tail["blocked_remote_images"] = message.remote_content.active_content || !message.remote_content.remote_hosts.empty();
  // What the header fields leave in doubt is shown with the protection warnings.
  openpgp::SecurityView security = detail.opened.security;
  // The notes go into a copy, since detail is const, and follow the view's own warnings.
  security.warnings.insert(security.warnings.end(), message.notes.begin(), message.notes.end());
  security_view_to_json(tail, security);
  tail["learned_pgp_key"] = optional_text(detail.opened.learned_key);
  tail["pgp_key_change"] = detail.opened.key_change ? nlohmann::ordered_json(key_change_text(*detail.opened.key_change))
                                                    : nlohmann::ordered_json();
  tail["uid_validity"] = detail.uid_validity;
  tail["flagged"] = detail.flagged;
  // True only when there are attachments but neither body. A body that is present but empty counts
  // as a body, and a message with nothing at all is not marked.
  const bool unsupported = !message.text && !message.sanitized_html && !message.attachments.empty();
  tail["has_unsupported_content"] = unsupported;
  tail["unsupported_content_reason"] =
      unsupported ? nlohmann::ordered_json("Draft contains content that cannot be safely reconstructed in the editor.")
                  : nlohmann::ordered_json();

  const std::string head_text = dump_compact(head);
  const std::string tail_text = dump_compact(tail);
  // A body of 800 bytes counts as 800 + 100 + 2 = 902, the 2 being its quotes; a missing body
  // takes the 4 characters of null. Heavier escaping only makes the string grow again.
  const auto body_size = [](const std::optional<std::string>& body) {
    // Room for the escapes of ordinary text and markup (quotes, line ends).
    return body ? body->size() + body->size() / 8 + 2 : 4;
  };
  std::string out;
  // The two body keys with their punctuation and the comma before tail take 27 characters, within
  // the 32 added here.
  out.reserve(head_text.size() + tail_text.size() + body_size(message.text) + body_size(message.sanitized_html) + 32);
  // The key is appended as it stands, so it must bring its own leading comma, quotes and colon.
  const auto append_body = [&out](std::string_view key, const std::optional<std::string>& body) {
    out += key;
    if (body) {
      append_json_string(out, *body);
    } else {
      out += "null";
    }
  };
  // Compact output has no outer whitespace, so the last character is the brace. head is never
  // empty, which makes the comma that follows valid.
  out.append(head_text, 0, head_text.size() - 1);  // without its closing brace
  append_body(",\"text\":", message.text);
  append_body(",\"sanitized_html\":", message.sanitized_html);
  out.push_back(',');
  // tail always holds keys, so the comma before it never ends up in front of the closing brace,
  // which tail itself supplies.
  out.append(tail_text, 1);  // without its opening brace
  return out;
}

}  // namespace larkspine::mail::desktop
