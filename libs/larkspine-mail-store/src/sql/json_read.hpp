// Reading helpers on top of the strict JSON parser for the store's value forms.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/core/json.hpp"

namespace larkspine::mail::store::detail {

// The variant name of a field-less enum value: "Name" or {"Name": null}.
[[nodiscard]] std::expected<std::string, json::Error> read_variant_name(const json::Json& value, std::string_view what);

// A field-less enum value mapped through `from_name`.
template <class F>
[[nodiscard]] auto read_named_enum(const json::Json& value, std::string_view what, F from_name)
    -> std::expected<typename decltype(from_name(std::string_view{}))::value_type, json::Error> {
  auto name = read_variant_name(value, what);
  if (!name) return std::unexpected(name.error());
  auto parsed = from_name(*name);
  if (!parsed) return std::unexpected("unknown variant in field `" + std::string(what) + "`");
  return *parsed;
}

// A JSON array of strings.
[[nodiscard]] std::expected<std::vector<std::string>, json::Error> read_string_list(const json::Json& value);

}  // namespace larkspine::mail::store::detail
