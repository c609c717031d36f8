#pragma once

// The message-change commands on the wire: their answers as JSON and the
// readers of their arguments.
//
// The argument readers are written against the command layer's argument
// reader (`text`, `u32`, `optional_u32`, `boolean`, `value`, `invalid`, each
// failure the full rejection text) as a template parameter, so that this
// layer names no type of the layer above it.

#include <larkspine/mail/core/json.hpp>
#include <larkspine/mail/desktop/model/changes.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace larkspine::mail::desktop {

// The answer of a change whose success carries nothing.
[[nodiscard]] std::string null_json();
[[nodiscard]] std::string count_to_json(const std::uint32_t& count);
[[nodiscard]] std::string boolean_to_json(const bool& value);
// {"changed":..,"recoverable":..,"failed":[..]}
[[nodiscard]] std::string bulk_delete_result_to_json(const mail_ops::BulkDeleteResult& result);

// One element of `updates`: {uid, seen, flagged, answered}, all required.
[[nodiscard]] std::expected<mail_ops::BulkFlagsInput, std::string> read_bulk_flags(const json::Json& element);

namespace change_args {

template <class Args>
std::expected<std::optional<std::uint32_t>, std::string> read_expected(Args& args) {
  return args.optional_u32("expectedUidValidity");
}

// An array read element by element; the first bad element names its index.
template <class T, class Args, class ReadOne>
std::expected<std::vector<T>, std::string> read_array(Args& args, std::string_view key, ReadOne read_one) {
  auto value = args.value(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(args.invalid(key, json::invalid_type(**value, "a sequence")));
  std::vector<T> items;
  items.reserve(std::min<std::size_t>((*value)->size(), mail_ops::kMaxBulkSelection + 1));
  std::size_t index = 0;
  for (const auto& element : **value) {
    auto item = read_one(element);
    if (!item) return std::unexpected(args.invalid(key, item.error() + " at index " + std::to_string(index)));
    items.push_back(std::move(*item));
    ++index;
  }
  return items;
}

}  // namespace change_args

// accountId, mailbox, uid, then the optional expectedUidValidity.
template <class Args>
std::expected<MessageChangeTarget, std::string> read_target(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto uid = args.u32("uid");
  if (!uid) return std::unexpected(uid.error());
  auto expected = change_args::read_expected(args);
  if (!expected) return std::unexpected(expected.error());
  return MessageChangeTarget{std::move(*account_id), std::move(*mailbox), *uid, *expected};
}

// accountId, mailbox, then the optional expectedUidValidity.
template <class Args>
std::expected<BulkSelection, std::string> read_selection(Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto expected = change_args::read_expected(args);
  if (!expected) return std::unexpected(expected.error());
  return BulkSelection{std::move(*account_id), std::move(*mailbox), *expected};
}

template <class Args>
std::expected<std::vector<std::uint32_t>, std::string> read_uids(Args& args) {
  return change_args::read_array<std::uint32_t>(
      args, "uids", [](const json::Json& element) { return json::read_int<std::uint32_t>(element); });
}

// The target, then seen, flagged and answered.
template <class Args>
std::expected<MessageSetFlagsInput, std::string> read_message_set_flags(Args& args) {
  auto target = read_target(args);
  if (!target) return std::unexpected(target.error());
  auto seen = args.boolean("seen");
  if (!seen) return std::unexpected(seen.error());
  auto flagged = args.boolean("flagged");
  if (!flagged) return std::unexpected(flagged.error());
  auto answered = args.boolean("answered");
  if (!answered) return std::unexpected(answered.error());
  return MessageSetFlagsInput{std::move(*target), *seen, *flagged, *answered};
}

// The target, then toMailbox.
template <class Args>
std::expected<MessageMoveInput, std::string> read_message_move(Args& args) {
  auto target = read_target(args);
  if (!target) return std::unexpected(target.error());
  auto to_mailbox = args.text("toMailbox");
  if (!to_mailbox) return std::unexpected(to_mailbox.error());
  return MessageMoveInput{std::move(*target), std::move(*to_mailbox)};
}

// The selection, then updates.
template <class Args>
std::expected<BulkSetFlagsInput, std::string> read_bulk_set_flags(Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto updates = change_args::read_array<mail_ops::BulkFlagsInput>(args, "updates", read_bulk_flags);
  if (!updates) return std::unexpected(updates.error());
  return BulkSetFlagsInput{std::move(*selection), std::move(*updates)};
}

// The selection, uids, then toMailbox.
template <class Args>
std::expected<BulkMoveInput, std::string> read_bulk_move(Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto uids = read_uids(args);
  if (!uids) return std::unexpected(uids.error());
  auto to_mailbox = args.text("toMailbox");
  if (!to_mailbox) return std::unexpected(to_mailbox.error());
  return BulkMoveInput{std::move(*selection), std::move(*uids), std::move(*to_mailbox)};
}

// The selection, then uids.
template <class Args>
std::expected<BulkDeleteInput, std::string> read_bulk_delete(Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto uids = read_uids(args);
  if (!uids) return std::unexpected(uids.error());
  return BulkDeleteInput{std::move(*selection), std::move(*uids)};
}

}  // namespace larkspine::mail::desktop
