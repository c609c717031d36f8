// The compose and outbox commands' JSON: the `compose` argument's reader and
// the views of the send report, the saved draft and the outbox rows.

#include "larkspine/mail/desktop/wire/compose.hpp"

#include <larkspine/mail/core/base64.hpp>
#include "wire/common.hpp"
#include "wire/messages.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace larkspine::mail::desktop {

namespace {

// read_compose_input pads a short array up to the size of this list, so a new field must be added
// here, with the size raised, as well as read there. Fields after body_text are all optional,
// which is what lets the array form stop early.
constexpr std::array<std::string_view, 13> kComposeFields = {"account_id",
                                                             "to",
                                                             "cc",
                                                             "bcc",
                                                             "subject",
                                                             "body_text",
                                                             "body_html",
                                                             "encryption",
                                                             "attachment_paths",
                                                             "existing_attachments",
                                                             "previous_draft",
                                                             "has_unsupported_content",
                                                             "unsupported_content_reason"};
constexpr std::array<std::string_view, 5> kPayloadFields = {"filename", "mime_type", "bytes", "inline", "content_id"};
constexpr std::array<std::string_view, 3> kDraftFields = {"mailbox", "uid_validity", "uid"};

// A null pointer, which is how a missing field arrives, and a JSON null both give an empty list,
// so the caller cannot tell them from an empty array. One item that is not a string fails the
// whole list; the error names the field but not the position.
std::expected<std::vector<std::string>, std::string> read_text_array(const json::Json* value, std::string_view field) {
  std::vector<std::string> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array())
    return std::unexpected(json::invalid_type(*value, "a sequence") + " at " + std::string(field));
  for (const auto& item : *value) {
    if (!item.is_string()) return std::unexpected(json::invalid_type(item, "a string") + " at " + std::string(field));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes the content in either of two forms: "TWFu" and [77, 97, 110] both give the three bytes of
// "Man". The returned string is only a byte container; it may hold zero bytes and need not be
// UTF-8.
std::expected<std::string, std::string> read_payload_bytes(const json::Json& value) {
  if (value.is_string()) {
    // get_ref borrows the string inside the JSON value, so a large attachment's Base64 text is not
    // copied before it is decoded.
    auto decoded = base64_decode_strict(value.get_ref<const std::string&>());
    if (!decoded) return std::unexpected(std::string("invalid Base64 in bytes"));
    return std::string(decoded->begin(), decoded->end());
  }
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "Base64 text or a sequence of bytes"));
  std::string bytes;
  bytes.reserve(value.size());
  for (const auto& item : value) {
    auto byte = json::read_int<std::uint8_t>(item);
    if (!byte) return std::unexpected(byte.error());
    // The cast keeps the bit pattern even where char is signed: 255 is stored as the byte 0xFF.
    bytes.push_back(static_cast<char>(*byte));
  }
  return bytes;
}

// Stops at the first field that fails, so no half-filled attachment is returned. The name, type
// and bytes are required.
std::expected<commands::AttachmentPayload, std::string> read_payload(const json::Json& value) {
  auto reader = json::ObjectReader::open(value, kPayloadFields, "AttachmentPayload");
  if (!reader) return std::unexpected(reader.error());
  auto filename = reader->required_string("filename");
  if (!filename) return std::unexpected(filename.error());
  auto mime_type = reader->required_string("mime_type");
  if (!mime_type) return std::unexpected(mime_type.error());
  auto bytes_value = reader->required_value("bytes");
  if (!bytes_value) return std::unexpected(bytes_value.error());
  auto bytes = read_payload_bytes(**bytes_value);
  if (!bytes) return std::unexpected(bytes.error());
  auto inline_flag = reader->optional_bool("inline");
  if (!inline_flag) return std::unexpected(inline_flag.error());
  auto content_id = reader->optional_string("content_id");
  if (!content_id) return std::unexpected(content_id.error());
  // A missing inline flag becomes false, while a missing content_id stays an empty optional.
  return commands::AttachmentPayload{std::move(*filename), std::move(*mime_type), std::move(*bytes),
                                     inline_flag->value_or(false), std::move(*content_id)};
}

// The outer expected reports a malformed record; the inner optional is empty when there is no
// earlier draft. A record that is given must hold all three fields, so a mailbox without its uid
// is an error and not "no draft".
std::expected<std::optional<DraftIdentity>, std::string> read_draft(const json::Json* value) {
  if (value == nullptr || value->is_null()) return std::optional<DraftIdentity>{};
  auto reader = json::ObjectReader::open(*value, kDraftFields, "DraftIdentityWire");
  if (!reader) return std::unexpected(reader.error());
  auto mailbox = reader->required_string("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto uid_validity = reader->required_uint<std::uint32_t>("uid_validity");
  if (!uid_validity) return std::unexpected(uid_validity.error());
  auto uid = reader->required_uint<std::uint32_t>("uid");
  if (!uid) return std::unexpected(uid.error());
  return std::optional<DraftIdentity>{DraftIdentity{std::move(*mailbox), *uid_validity, *uid}};
}

// Tests presence and not the number, so 0 is written as 0 and only an empty optional becomes null.
// A default-constructed JSON value is null.
nlohmann::ordered_json optional_number(std::optional<std::uint32_t> value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
}

}  // namespace

std::expected<ComposeInput, std::string> read_compose_input(const json::Json& given) {
  // The array form may leave out trailing optional values: they read as null.
  json::Json padded;
  // Objects and arrays of full length are used as given. Only a shorter array is copied: one that
  // ends at body_text has 6 entries and gets 7 nulls to reach 13.
  const bool short_array = given.is_array() && given.size() < kComposeFields.size();
  if (short_array) {
    padded = given;
    while (padded.size() < kComposeFields.size()) padded.push_back(nullptr);
  }
  // Both choices are lvalues, so this binds to one of them without a copy. padded is declared
  // outside the branch because value may refer to it for the rest of the function.
  const json::Json& value = short_array ? padded : given;
  auto reader = json::ObjectReader::open(value, kComposeFields, "ComposeInput");
  if (!reader) return std::unexpected(reader.error());
  // The fields are read in the order of kComposeFields, so when several are wrong the error is
  // about the earliest one.
  ComposeInput input;
  auto account_id = reader->required_string("account_id");
  if (!account_id) return std::unexpected(account_id.error());
  input.account_id = std::move(*account_id);
  auto to = reader->required_string("to");
  if (!to) return std::unexpected(to.error());
  input.to = std::move(*to);
  auto cc = reader->optional_string("cc");
  if (!cc) return std::unexpected(cc.error());
  // cc and bcc turn a missing value into empty text, so later code sees no difference between the
  // two. body_html below stays optional and keeps that difference.
  input.cc = cc->value_or("");
  auto bcc = reader->optional_string("bcc");
  if (!bcc) return std::unexpected(bcc.error());
  input.bcc = bcc->value_or("");
  auto subject = reader->required_string("subject");
  if (!subject) return std::unexpected(subject.error());
  input.subject = std::move(*subject);
  auto body_text = reader->required_string("body_text");
  if (!body_text) return std::unexpected(body_text.error());
  input.body_text = std::move(*body_text);
  auto body_html = reader->optional_string("body_html");
  if (!body_html) return std::unexpected(body_html.error());
  input.body_html = std::move(*body_html);

  // A missing or null mode leaves the default encryption of ComposeInput in place. An unknown mode
  // is an error and does not fall back to that default, so a mistyped mode cannot silently change
  // how the message is protected.
  if (const json::Json* mode = reader->find("encryption"); mode != nullptr && !mode->is_null()) {
    if (!mode->is_string()) return std::unexpected(json::invalid_type(*mode, "an encryption mode"));
    auto policy = openpgp::encryption_policy_from_mode(mode->get_ref<const std::string&>());
    if (!policy) {
      // The accepted names are spelled out by hand here, so a mode added to
      // encryption_policy_from_mode has to be added to this text as well.
      return std::unexpected("unknown variant `" + mode->get<std::string>() +
                             "`, expected one of `when_possible`, `required`, `sign_only`, `clear`");
    }
    input.encryption = *policy;
  }
  auto paths = read_text_array(reader->find("attachment_paths"), "attachment_paths");
  if (!paths) return std::unexpected(paths.error());
  input.attachment_paths = std::move(*paths);

  // Missing and null leave the list as ComposeInput starts it. A single bad attachment rejects the
  // whole input, so a message is not composed with part of its attachments lost.
  if (const json::Json* kept = reader->find("existing_attachments"); kept != nullptr && !kept->is_null()) {
    if (!kept->is_array()) return std::unexpected(json::invalid_type(*kept, "a sequence"));
    for (const auto& item : *kept) {
      auto payload = read_payload(item);
      if (!payload) return std::unexpected(payload.error());
      input.existing_attachments.push_back(std::move(*payload));
    }
  }
  auto draft = read_draft(reader->find("previous_draft"));
  if (!draft) return std::unexpected(draft.error());
  input.previous_draft = std::move(*draft);
  auto unsupported = reader->optional_bool("has_unsupported_content");
  if (!unsupported) return std::unexpected(unsupported.error());
  input.has_unsupported_content = unsupported->value_or(false);
  auto reason = reader->optional_string("unsupported_content_reason");
  if (!reason) return std::unexpected(reason.error());
  input.unsupported_content_reason = std::move(*reason);
  return input;
}

std::string send_report_to_json(const SendOutcome& outcome) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["data_accepted"] = outcome.data_accepted;
  value["sent_copy_saved"] = outcome.sent_copy_saved;
  nlohmann::ordered_json recipients = nlohmann::ordered_json::array();
  for (const auto& recipient : outcome.recipients) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    row["recipient"] = recipient.recipient;
    row["accepted"] = recipient.accepted;
    // Null stands for a missing reply code or detail, so both keys are present in each row.
    row["code"] = recipient.code ? nlohmann::ordered_json(*recipient.code) : nlohmann::ordered_json();
    row["detail"] = recipient.detail ? nlohmann::ordered_json(*recipient.detail) : nlohmann::ordered_json();
    row["retry_queued"] = recipient.retry_queued;
    recipients.push_back(std::move(row));
  }
  value["recipients"] = std::move(recipients);
  // Adds an "encryption" object to the report. Called at this point, it puts that key between
  // recipients and warnings; the warnings below are the send's own, apart from those inside the
  // security view.
  security_view_to_json(value, outcome.security);
  value["warnings"] = outcome.warnings;
  return dump_compact(value);
}

// Each number is null on its own when it is not known, and the mailbox is written either way.
std::string saved_draft_to_json(const SavedDraft& draft) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["mailbox"] = draft.mailbox;
  value["uid_validity"] = optional_number(draft.uid_validity);
  value["uid"] = optional_number(draft.uid);
  return dump_compact(value);
}

}  // namespace larkspine::mail::desktop

namespace larkspine::mail::desktop {

// The keys of these rows are camelCase where they have several words, unlike the snake_case of the
// send report and the saved draft, so names cannot be carried over between the views.
std::string outbox_rows_to_json(const std::vector<store::OutboxEntry>& rows) {
  // Made an array explicitly: with no rows the answer is [], where a default-constructed value
  // would give null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["id"] = row.id.to_string();
    value["status"] = store::outbox_status_name(row.status);
    nlohmann::ordered_json recipients = nlohmann::ordered_json::array();
    // Only the recipient text goes out; anything else an outbox recipient holds stays behind.
    for (const auto& recipient : row.recipients) recipients.push_back(recipient.recipient);
    value["recipients"] = std::move(recipients);
    value["attempts"] = row.attempts;
    value["nextAttemptAt"] =
        row.next_attempt_at ? nlohmann::ordered_json(*row.next_attempt_at) : nlohmann::ordered_json();
    value["lastError"] = row.last_error ? nlohmann::ordered_json(row.last_error->message) : nlohmann::ordered_json();
    value["createdAt"] = row.created_at;
    array.push_back(std::move(value));
  }
  return dump_compact(array);
}

// read_compose_input works on a plain JSON value, so args.decoded is what ties it to the "compose"
// argument.
std::expected<ComposeInput, std::string> read_compose(commands::Args& args) {
  return args.decoded("compose", read_compose_input);
}

}  // namespace larkspine::mail::desktop
