// The message-change commands' answers as JSON, and the reader of one entry
// of a bulk flag change.

#include "larkspine/mail/desktop/wire/changes.hpp"

#include <larkspine/mail/desktop/wire/common.hpp>

#include <array>

namespace larkspine::mail::desktop {

namespace {

constexpr std::array<std::string_view, 4> kBulkFlagsFields = {"uid", "seen", "flagged", "answered"};

}  // namespace

std::string null_json() { return "null"; }

std::string count_to_json(const std::uint32_t& count) { return std::to_string(count); }
std::string boolean_to_json(const bool& value) { return value ? "true" : "false"; }

std::string bulk_delete_result_to_json(const mail_ops::BulkDeleteResult& result) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["changed"] = result.changed;
  value["recoverable"] = result.recoverable;
  value["failed"] = result.failed;
  return dump_compact(value);
}

std::expected<mail_ops::BulkFlagsInput, std::string> read_bulk_flags(const json::Json& element) {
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
  return mail_ops::BulkFlagsInput{*uid, *seen, *flagged, *answered};
}

}  // namespace larkspine::mail::desktop
