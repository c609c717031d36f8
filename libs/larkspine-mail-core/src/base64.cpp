/*
 * Encodes bytes as padded base64 and decodes them again, strictly or leniently. Both directions
 * rest on one alphabet, from which the decode table is computed at compile time. The strict
 * decoder refuses text that is not in canonical form, while the mail decoder skips foreign
 * characters and stops at the first "=". Both mail decoding functions run through
 * decode_mail_into, and the size function counts by the same rules without writing.
 */
#include "larkspine/mail/core/base64.hpp"

#include <array>

namespace larkspine::mail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. "=" is -1 too, so the decoders
// must deal with padding before or apart from the lookup.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& v : table) v = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = make_decode_table();

}  // namespace

// Rounds up to whole groups: 0 bytes need 0 characters, 1 to 3 need 4, and 4 need 8.
std::size_t base64_encoded_size(std::size_t byte_count) { return (byte_count + 2) / 3 * 4; }

// Keeps what `out` already holds. `bytes` must not point into `out`, because the resize may move
// its storage.
void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t from = out.size();
  // Sized once and written in place: this runs on every sealed column.
  out.resize(from + base64_encoded_size(bytes.size()));
  char* p = out.data() + from;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *p++ = kAlphabet[v >> 18 & 63];
    *p++ = kAlphabet[v >> 12 & 63];
    *p++ = kAlphabet[v >> 6 & 63];
    *p++ = kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second padded with zero bits: "M" becomes "TQ==".
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    *p++ = kAlphabet[v >> 18 & 63];
    *p++ = kAlphabet[v >> 12 & 63];
    *p++ = '=';
    *p++ = '=';
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    *p++ = kAlphabet[v >> 18 & 63];
    *p++ = kAlphabet[v >> 12 & 63];
    *p++ = kAlphabet[v >> 6 & 63];
    *p++ = '=';
  }
}

// Expects the raw bytes in the last `byte_count` bytes of `text`, and leaves `text` untouched when
// its size is not the exact encoded size. Writing from the front never overtakes unread input:
// with 6 bytes in 8, the first group reads offsets 2 to 4 and writes 0 to 3, and the second reads
// 5 to 7 and writes 4 to 7.
void base64_encode_tail_in_place(std::span<char> text, std::size_t byte_count) {
  if (text.size() != base64_encoded_size(byte_count)) return;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data() + (text.size() - byte_count));
  char* out = text.data();
  // Each group is read whole before its four characters are written: the
  // last group's writes may reach the bytes it reads.
  std::size_t i = 0;
  for (; i + 3 <= byte_count; i += 3) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    *out++ = kAlphabet[v >> 18 & 63];
    *out++ = kAlphabet[v >> 12 & 63];
    *out++ = kAlphabet[v >> 6 & 63];
    *out++ = kAlphabet[v & 63];
  }
  const std::size_t rest = byte_count - i;
  if (rest == 0) return;
  // With one byte left, in[i + 1] would lie past the end of `text`, so it is read only when two
  // remain.
  const std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
  *out++ = kAlphabet[v >> 18 & 63];
  *out++ = kAlphabet[v >> 12 & 63];
  *out++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
  *out = '=';
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_base64(out, bytes);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Empty text decodes to an empty vector, not to a failure.
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      // Padding is recognised only at the end of the last group; an "=" elsewhere reaches the
      // table and is refused.
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      const std::int8_t d = kDecode[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return std::nullopt;
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad == 2) {
      // "TQ==" passes, but "TR==" leaves 0x1000 here and is refused, so a byte sequence has just
      // one accepted spelling.
      if ((v & 0xFFFF) != 0) return std::nullopt;  // non-zero trailing bits
      break;
    }
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad == 1) {
      if ((v & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

namespace {

// base64_decode_mail into `out`, which has room for text.size() / 4 * 3 + 2
// bytes; the number of bytes written.
std::size_t decode_mail_into(std::string_view text, std::uint8_t* out) {
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int symbols = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Whole groups of four alphabet symbols, the usual case, in one step.
    if (symbols == 0 && i + 4 <= text.size()) {
      const int a = kDecode[static_cast<unsigned char>(text[i])], b = kDecode[static_cast<unsigned char>(text[i + 1])],
                c = kDecode[static_cast<unsigned char>(text[i + 2])],
                d = kDecode[static_cast<unsigned char>(text[i + 3])];
      // A single -1 makes the OR negative, which sends the group to the character-by-character
      // path below.
      if ((a | b | c | d) >= 0) {
        const auto group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
        out[written++] = static_cast<std::uint8_t>(group >> 16);
        out[written++] = static_cast<std::uint8_t>(group >> 8);
        out[written++] = static_cast<std::uint8_t>(group);
        i += 4;
        continue;
      }
    }
    const char ch = text[i++];
    if (ch == '=') break;
    const std::int8_t value = kDecode[static_cast<unsigned char>(ch)];
    // Line breaks and other foreign characters are dropped without disturbing the group being
    // collected.
    if (value < 0) continue;
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    if (++symbols < 4) continue;
    out[written++] = static_cast<std::uint8_t>(bits >> 16);
    out[written++] = static_cast<std::uint8_t>(bits >> 8);
    out[written++] = static_cast<std::uint8_t>(bits);
    bits = 0;
    symbols = 0;
  }
  // 2 symbols carry 12 bits (one byte), 3 carry 18 (two bytes).
  if (symbols == 2) out[written++] = static_cast<std::uint8_t>(bits >> 4);
  // The 2 spare low bits are shifted out unchecked. A lone leftover symbol has only 6 bits and
  // yields nothing.
  if (symbols == 3) {
    out[written++] = static_cast<std::uint8_t>(bits >> 10);
    out[written++] = static_cast<std::uint8_t>(bits >> 2);
  }
  return written;
}

}  // namespace

std::vector<std::uint8_t> base64_decode_mail(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 2);
  out.resize(decode_mail_into(text, out.data()));
  return out;
}

std::string base64_decode_mail_text(std::string_view text) {
  std::string out;
  // Sized without zero-filling: the decoder writes every byte it keeps.
  out.resize_and_overwrite(text.size() / 4 * 3 + 2, [&](char* data, std::size_t) {
    // The returned count becomes the string's length, so it must not exceed the size requested
    // above.
    return decode_mail_into(text, reinterpret_cast<std::uint8_t*>(data));
  });
  return out;
}

// Must stay in step with decode_mail_into: "TWFu", a line break and "TQ==" hold 6 symbols, so 3 +
// 1 = 4 bytes.
std::size_t base64_decode_mail_size(std::string_view text) {
  std::size_t symbols = 0;
  for (const char c : text) {
    if (c == '=') break;
    if (kDecode[static_cast<unsigned char>(c)] >= 0) ++symbols;
  }
  static constexpr std::size_t kTailBytes[4] = {0, 0, 1, 2};
  return symbols / 4 * 3 + kTailBytes[symbols % 4];
}

}  // namespace larkspine::mail
