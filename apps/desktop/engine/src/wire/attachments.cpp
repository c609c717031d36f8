#include "larkspine/mail/desktop/wire/attachments.hpp"

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/desktop/wire/common.hpp>

#include <nlohmann/json.hpp>

namespace larkspine::mail::desktop {

std::expected<commands::AttachmentRef, std::string> read_attachment_ref(commands::Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto expected = args.u32("expectedUidValidity");
  if (!expected) return std::unexpected(expected.error());
  auto uid = args.u32("uid");
  if (!uid) return std::unexpected(uid.error());
  auto index = args.u32("index");
  if (!index) return std::unexpected(index.error());
  return commands::AttachmentRef{std::move(*account_id), std::move(*mailbox), *expected, *uid, *index};
}

std::expected<commands::AttachmentSaveInput, std::string> read_attachment_save(commands::Args& args) {
  auto input = read_attachment_ref(args);
  if (!input) return std::unexpected(input.error());
  auto destination = args.text("destination");
  if (!destination) return std::unexpected(destination.error());
  return commands::AttachmentSaveInput{std::move(*input), std::move(*destination)};
}

std::expected<commands::SuggestedNameInput, std::string> read_suggested_name(commands::Args& args) {
  auto name = args.text("name");
  if (!name) return std::unexpected(name.error());
  return commands::SuggestedNameInput{std::move(*name)};
}

std::string attachment_payload_to_json(const commands::AttachmentPayload& payload) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["filename"] = payload.filename;
  value["mime_type"] = payload.mime_type;
  // Standard Base64 text: a JSON array of numbers would be about four times larger.
  value["bytes"] = base64_encode(std::string_view(payload.bytes));
  value["inline"] = payload.inline_;
  value["content_id"] = payload.content_id ? nlohmann::ordered_json(*payload.content_id) : nlohmann::ordered_json();
  return dump_compact(value);
}

}  // namespace larkspine::mail::desktop
