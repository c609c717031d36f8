#include "wire/attachments.hpp"

#include <larkspine/mail/core/base64.hpp>
#include "wire/common.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>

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
  // The object as dump_compact writes it, with the bytes as standard Base64
  // text (a JSON array of numbers would be about four times larger) encoded
  // straight into the answer: Base64 needs no escaping, and a big file is not
  // copied again through a JSON value.
  const std::string_view bytes(payload.bytes);
  std::string out = "{\"filename\":" + dump_compact(payload.filename) +
                    ",\"mime_type\":" + dump_compact(payload.mime_type) + ",\"bytes\":\"";
  const std::string tail = std::string("\",\"inline\":") + (payload.inline_ ? "true" : "false") +
                           ",\"content_id\":" + (payload.content_id ? dump_compact(*payload.content_id) : "null") + "}";
  out.reserve(out.size() + base64_encoded_size(bytes.size()) + tail.size());
  append_base64(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  out += tail;
  return out;
}

}  // namespace larkspine::mail::desktop
