/*
 * Builds the folder commands' answers as compact JSON: one object per folder entry, or a single
 * folder name that may be null.
 */
#include "wire/mailboxes.hpp"

#include "wire/common.hpp"
#include <larkspine/mail/store/mailboxes.hpp>

namespace larkspine::mail::desktop {

std::string mailbox_entries_to_json(const std::vector<MailboxEntry>& entries) {
  // Made an array explicitly, so an empty list gives [] and not null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["name"] = entry.name;
    value["special_use"] = store::special_use_name(entry.special_use);
    value["delimiter"] = entry.delimiter ? nlohmann::ordered_json(*entry.delimiter) : nlohmann::ordered_json();
    array.push_back(std::move(value));
  }
  return dump_compact(array);
}

std::string optional_mailbox_name_to_json(const std::optional<std::string>& name) {
  return name ? text_to_json(*name) : std::string("null");
}

}  // namespace larkspine::mail::desktop
