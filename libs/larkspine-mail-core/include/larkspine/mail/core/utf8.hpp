// UTF-8 validation and cutting on a character boundary.
#pragma once

#include <cstddef>
#include <string_view>

namespace larkspine::mail {

// Well-formed UTF-8 (no overlongs, no surrogates, nothing past U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view text);

// The longest prefix of at most `max_bytes` that ends on a character boundary
// (a byte that is not a continuation byte 0x80-0xBF starts a character).
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// Decodes the character starting at byte `i` (i < text.size()) and sets `length`
// to its byte count. A byte that starts no complete sequence is taken alone and
// reads as U+FFFD when it is not ASCII. Meant for texts already known to be UTF-8.
[[nodiscard]] char32_t decode_code_point(std::string_view text, std::size_t i, std::size_t& length);

}  // namespace larkspine::mail
