// Strict JSON reading and ordered writing.
//
// Reading follows the rules of the system's own files: a member given twice is
// refused, a missing required member is refused, unknown members are skipped,
// records may also be given as arrays in field order, enums as "Name" or
// {"Name": null}, and integers must be exact JSON integers in range. Error texts
// name the position or the field and the kind of fault, never the value read:
// the values are decrypted mail data and secrets.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace larkspine::mail::json {

using Json = nlohmann::ordered_json;
using Error = std::string;

// Whole-text parse: one value, only white space around it, valid UTF-8, no duplicate member,
// at most 128 levels of nested arrays and objects.
[[nodiscard]] std::expected<Json, Error> parse_strict(std::string_view text);

struct ParseLimits {
  // Members of any one object. The ordered object type finds a member by a
  // linear scan, so building an object of n members costs n squared: input
  // from outside the process (the page, a small file) sets a bound.
  std::size_t max_object_members = std::numeric_limits<std::size_t>::max();
};
[[nodiscard]] std::expected<Json, Error> parse_strict(std::string_view text, ParseLimits limits);

// Compact form with RFC 8259 escapes; invalid UTF-8 in a string is refused.
[[nodiscard]] std::expected<std::string, Error> write_compact(const Json& value);
// Two-space indented form.
[[nodiscard]] std::expected<std::string, Error> write_pretty(const Json& value);
// Appends `text` as a JSON string (RFC 8259 escapes with lower-case hex,
// non-ASCII as UTF-8, as write_compact writes it); text that is not UTF-8 is
// refused and nothing is appended.
[[nodiscard]] bool append_string(std::string& out, std::string_view text);

// The JSON type's name as used in "invalid type" texts.
[[nodiscard]] std::string_view type_name(const Json& value);
[[nodiscard]] Error invalid_type(const Json& value, std::string_view expected);

// Reads one record given as an object (members in any order) or as an array in field order.
class ObjectReader {
 public:
  [[nodiscard]] static std::expected<ObjectReader, Error> open(const Json& value,
                                                               std::span<const std::string_view> fields,
                                                               std::string_view record_name);

  // The member's value, or nullptr when it is absent.
  [[nodiscard]] const Json* find(std::string_view name) const;

  [[nodiscard]] std::expected<const Json*, Error> required_value(std::string_view name) const;
  [[nodiscard]] std::expected<std::string, Error> required_string(std::string_view name) const;
  // Absent or null: no value.
  [[nodiscard]] std::expected<std::optional<std::string>, Error> optional_string(std::string_view name) const;
  [[nodiscard]] std::expected<bool, Error> required_bool(std::string_view name) const;
  [[nodiscard]] std::expected<std::optional<bool>, Error> optional_bool(std::string_view name) const;

  template <class T>
  [[nodiscard]] std::expected<T, Error> required_int(std::string_view name) const;
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, Error> optional_int(std::string_view name) const;
  // Unsigned spelling of the same; kept for readability at call sites.
  template <class T>
  [[nodiscard]] std::expected<T, Error> required_uint(std::string_view name) const {
    static_assert(std::is_unsigned_v<T>);
    return required_int<T>(name);
  }
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, Error> optional_uint(std::string_view name) const {
    static_assert(std::is_unsigned_v<T>);
    return optional_int<T>(name);
  }

 private:
  ObjectReader() = default;
  const Json* object_ = nullptr;  // object form
  const Json* array_ = nullptr;   // array form
  std::span<const std::string_view> fields_;
};

// Exact integer of type T: fractions, exponents and out-of-range values refused.
template <class T>
[[nodiscard]] std::expected<T, Error> read_int(const Json& value);

[[nodiscard]] std::expected<std::string, Error> read_string(const Json& value);

// Index of the variant named by "Name" or {"Name": null}.
[[nodiscard]] std::expected<std::size_t, Error> read_enum(const Json& value, std::span<const std::string_view> names);

[[nodiscard]] std::string_view integer_type_name(bool is_signed, std::size_t bytes);

template <class T>
std::expected<T, Error> read_int(const Json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  const std::string_view expected_name = integer_type_name(std::is_signed_v<T>, sizeof(T));
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected("invalid value: integer out of range for " + std::string(expected_name));
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return std::unexpected("invalid value: integer out of range for " + std::string(expected_name));
      if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected("invalid value: integer out of range for " + std::string(expected_name));
      }
    } else {
      if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected("invalid value: integer out of range for " + std::string(expected_name));
      }
    }
    return static_cast<T>(v);
  }
  return std::unexpected(invalid_type(value, expected_name));
}

template <class T>
std::expected<T, Error> ObjectReader::required_int(std::string_view name) const {
  auto value = required_value(name);
  if (!value) return std::unexpected(value.error());
  auto v = read_int<T>(**value);
  if (!v) return std::unexpected(v.error() + " in field `" + std::string(name) + "`");
  return *v;
}

template <class T>
std::expected<std::optional<T>, Error> ObjectReader::optional_int(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::optional<T>{};
  auto v = read_int<T>(*value);
  if (!v) return std::unexpected(v.error() + " in field `" + std::string(name) + "`");
  return std::optional<T>{*v};
}

}  // namespace larkspine::mail::json
