/*
 * Reads an enum variant name or a list of strings from parsed JSON, and answers a value of another
 * shape with an invalid-type error.
 */
#include "sql/json_read.hpp"

namespace larkspine::mail::store::detail {

std::expected<std::string, json::Error> read_variant_name(const json::Json& value, std::string_view what) {
  if (value.is_string()) return value.get<std::string>();
  // The size is tested before begin() is used, so `{}` is refused without touching an element.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return value.begin().key();
  }
  return std::unexpected(json::invalid_type(value, "a variant name in field `" + std::string(what) + "`"));
}

std::expected<std::vector<std::string>, json::Error> read_string_list(const json::Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value) {
    // One item of another type fails the whole list.
    if (!item.is_string()) return std::unexpected(json::invalid_type(item, "a string"));
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace larkspine::mail::store::detail
