// RFC 4648 Base64 (standard alphabet, "=" padding): strict for the system's own
// formats, forgiving for the transfer encoding of received mail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail {

[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// base64_encode(bytes) appended to `out`.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);
// The length of base64_encode's text for that many bytes.
[[nodiscard]] std::size_t base64_encoded_size(std::size_t byte_count);
// base64_encode of the last `byte_count` bytes of `text`, written over `text`
// from its start; `text` holds exactly base64_encoded_size(byte_count)
// characters. Writing forwards never overtakes the reading (Base64 grows 3
// bytes to 4), so a large value is encoded without a second buffer.
void base64_encode_tail_in_place(std::span<char> text, std::size_t byte_count);

// Refuses missing padding, white space, characters outside the alphabet and
// non-zero trailing bits, so every byte string has exactly one accepted text.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

// Received mail (bodies and encoded words): characters outside the alphabet are
// skipped, the first "=" ends the data, and a final incomplete group of 2 or 3
// symbols gives 1 or 2 bytes (a single symbol gives nothing). Never fails.
[[nodiscard]] std::vector<std::uint8_t> base64_decode_mail(std::string_view text);
// The same bytes in a string (attachment contents), decoded in place.
[[nodiscard]] std::string base64_decode_mail_text(std::string_view text);
// The length of base64_decode_mail(text), without decoding.
[[nodiscard]] std::size_t base64_decode_mail_size(std::string_view text);

}  // namespace larkspine::mail
