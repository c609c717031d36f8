// Character references of the plain-text renderers.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace larkspine::mail::mime::text {

struct Reference {
  char32_t cp;
  std::size_t end;  // index after the ";"
};

// The reference starting at `pos` ("&"), ended by a ";" within 11 bytes: the
// names lt gt amp quot apos nbsp mdash ndash hellip (any case) and numeric forms.
std::optional<Reference> decode_short_reference(std::string_view in, std::size_t pos);

// Numeric reference body ("#38", "#x26", "#+38"): a Unicode scalar value or nothing.
std::optional<char32_t> decode_numeric_reference(std::string_view name);

}  // namespace larkspine::mail::mime::text
