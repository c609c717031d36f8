// The message-change commands' answers as JSON, and the reader of one entry
// of a bulk flag change.

#include "wire/changes.hpp"

#include "wire/common.hpp"
#include "wire/messages.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace larkspine::mail::desktop {

namespace {

// read_bulk_flags hands these names to ObjectReader::open and then reads each of them, so a field
// added to an update needs both a name here and a read there. The array size has to match too:
// with fewer names than the size says, the rest would be empty views.
constexpr std::array<std::string_view, 4> kBulkFlagsFields = {"uid", "seen", "flagged", "answered"};

}  // namespace

std::string bulk_delete_result_to_json(const BulkDeleteResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so the order of these assignments is the key order of the
  // answer.
  value["changed"] = result.changed;
  value["recoverable"] = result.recoverable;
  value["failed"] = result.failed;
  return dump_compact(value);
}

namespace {

// One element of `updates`: {uid, seen, flagged, answered}, all required.
std::expected<BulkFlagsInput, std::string> read_bulk_flags(const json::Json& element) {
  auto record = json::ObjectReader::open(element, kBulkFlagsFields, "BulkFlagsInput");
  if (!record) return std::unexpected(record.error());
  auto uid = record->required_uint<std::uint32_t>("uid");
  if (!uid) return std::unexpected(uid.error());
  auto seen = record->required_bool("seen");
  if (!seen) return std::unexpected(seen.error());
  auto flagged = record->required_bool("flagged");
  if (!flagged) return std::unexpected(flagged.error());
  auto answered = record->required_bool("answered");
  if (!answered) return std::unexpected(answered.error());
  // The values go in by position and three of them are bools, so a swapped pair would still
  // compile and would set the wrong flags.
  return BulkFlagsInput{*uid, *seen, *flagged, *answered};
}

// The result has two layers: the outer one carries a read error, the inner optional says whether
// there is a value. Callers test the outer layer and store the inner one as it is.
std::expected<std::optional<std::uint32_t>, std::string> read_expected(commands::Args& args) {
  return args.optional_u32("expectedUidValidity");
}

// An array read element by element; the first bad element names its index.
template <class T, class ReadOne>
std::expected<std::vector<T>, std::string> read_array(commands::Args& args, std::string_view key, ReadOne read_one) {
  // T has to be named by the caller, since it appears only in the return type and the body;
  // ReadOne is deduced. Order and duplicates are kept, and an empty array gives an empty vector.
  auto value = args.value(key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_array()) return std::unexpected(args.invalid(key, json::invalid_type(**value, "a sequence")));
  std::vector<T> items;
  // The cap bounds only the memory set aside up front. A longer array is still read whole, with
  // the vector growing past the reservation.
  items.reserve(std::min<std::size_t>((*value)->size(), kMaxBulkSelection + 1));
  std::size_t index = 0;
  for (const auto& element : **value) {
    auto item = read_one(element);
    // Indexes count from zero, so a bad third element ends in " at index 2". The items read before
    // it are dropped with the vector.
    if (!item) return std::unexpected(args.invalid(key, item.error() + " at index " + std::to_string(index)));
    items.push_back(std::move(*item));
    ++index;
  }
  return items;
}

// accountId, mailbox, then the optional expectedUidValidity.
std::expected<BulkSelection, std::string> read_selection(commands::Args& args) {
  auto account_id = args.text("accountId");
  if (!account_id) return std::unexpected(account_id.error());
  auto mailbox = args.text("mailbox");
  if (!mailbox) return std::unexpected(mailbox.error());
  auto expected = read_expected(args);
  if (!expected) return std::unexpected(expected.error());
  return BulkSelection{std::move(*account_id), std::move(*mailbox), *expected};
}

std::expected<std::vector<std::uint32_t>, std::string> read_uids(commands::Args& args) {
  return read_array<std::uint32_t>(args, "uids",
                                   [](const json::Json& element) { return json::read_int<std::uint32_t>(element); });
}

}  // namespace

// Builds on read_message_ref, so a bad account, mailbox or uid is reported before a bad
// expectedUidValidity. The single-message flag and move readers both start from this target.
std::expected<MessageChangeTarget, std::string> read_target(commands::Args& args) {
  auto message = read_message_ref(args);
  if (!message) return std::unexpected(message.error());
  auto expected = read_expected(args);
  if (!expected) return std::unexpected(expected.error());
  return MessageChangeTarget{std::move(message->account_id), std::move(message->mailbox), message->uid, *expected};
}

std::expected<MessageSetFlagsInput, std::string> read_message_set_flags(commands::Args& args) {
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

std::expected<MessageMoveInput, std::string> read_message_move(commands::Args& args) {
  auto target = read_target(args);
  if (!target) return std::unexpected(target.error());
  auto to_mailbox = args.text("toMailbox");
  if (!to_mailbox) return std::unexpected(to_mailbox.error());
  return MessageMoveInput{std::move(*target), std::move(*to_mailbox)};
}

std::expected<BulkSetFlagsInput, std::string> read_bulk_set_flags(commands::Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  // read_bulk_flags knows nothing of its place in the list; read_array adds the key and the index
  // to its message.
  auto updates = read_array<BulkFlagsInput>(args, "updates", read_bulk_flags);
  if (!updates) return std::unexpected(updates.error());
  return BulkSetFlagsInput{std::move(*selection), std::move(*updates)};
}

std::expected<BulkMoveInput, std::string> read_bulk_move(commands::Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto uids = read_uids(args);
  if (!uids) return std::unexpected(uids.error());
  auto to_mailbox = args.text("toMailbox");
  if (!to_mailbox) return std::unexpected(to_mailbox.error());
  return BulkMoveInput{std::move(*selection), std::move(*uids), std::move(*to_mailbox)};
}

// Reads the selection and the uids in the same order as read_bulk_move, so a bad value in either
// gives the same first error for both commands.
std::expected<BulkDeleteInput, std::string> read_bulk_delete(commands::Args& args) {
  auto selection = read_selection(args);
  if (!selection) return std::unexpected(selection.error());
  auto uids = read_uids(args);
  if (!uids) return std::unexpected(uids.error());
  return BulkDeleteInput{std::move(*selection), std::move(*uids)};
}

}  // namespace larkspine::mail::desktop
