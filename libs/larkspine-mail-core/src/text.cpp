/*
 * Decodes, checks, repairs, cuts and trims UTF-8 text, alongside ASCII-only case folding and
 * percent decoding. One decoder, decode_utf8_char, settles what counts as a well-formed character
 * and how many bytes a broken one uses up; validation, repair and trimming walk the text by the
 * length it reports. The repair loop therefore needs a non-zero length from a failed decode too.
 * No state is kept between calls, and the cut and trim functions return views into the caller's
 * bytes, which must outlive the result.
 */
#include "larkspine/mail/core/text.hpp"

#include <cstdint>
#include <cstring>

namespace larkspine::mail {

// pos must be below text.size(), because the lead byte is read without a check. The lead byte
// fixes the length and the first value bits; 0x80 to 0xC1 and 0xF5 to 0xFF match no branch and
// count as malformed. For E2 82 AC the value grows from 0x2 to 0x82 to 0x20AC.
Utf8Char decode_utf8_char(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[pos + k]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t value = 0;
  std::uint8_t low = 0x80, high = 0xBF;  // the range allowed for the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong below U+10000
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return {};
  }
  const std::size_t available = text.size() - pos;
  // The size test must come first, or byte(1) could be read past the end of the text.
  if (available < 2 || byte(1) < low || byte(1) > high) return {};
  value = (value << 6) | (byte(1) & 0x3F);
  for (std::size_t k = 2; k < length; ++k) {
    // A sequence that breaks off late reports the k bytes that did fit, so E2 82 41 is malformed
    // with length 2 and the next decode starts at 41.
    if (k >= available || (byte(k) & 0xC0) != 0x80) return {kReplacementCharacter, k, false};
    value = (value << 6) | (byte(k) & 0x3F);
  }
  return {value, length, true};
}

std::optional<Utf8Char> decode_utf8_char_strict(std::string_view text, std::size_t pos) {
  const Utf8Char decoded = decode_utf8_char(text, pos);
  if (!decoded.well_formed) return std::nullopt;
  return decoded;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Eight ASCII bytes at a time: no byte of the word has its high bit set.
    if (std::uint64_t word = 0; text.size() - i >= sizeof word) {
      // Copying into the word avoids an unaligned read through a cast pointer.
      std::memcpy(&word, text.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char decoded = decode_utf8_char(text, i);
    if (!decoded.well_formed) return false;
    i += decoded.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char decoded = decode_utf8_char(text, i);
    if (decoded.well_formed) {
      out.append(text.substr(i, decoded.length));
    } else {
      // One replacement character covers the whole malformed stretch. It takes three bytes, so a
      // single bad byte can make the output longer than the input.
      append_utf8(out, kReplacementCharacter);
    }
    i += decoded.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  // Surrogates and values past U+10FFFF have no UTF-8 form, so they are swapped before the byte
  // count is chosen.
  if (code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) code_point = kReplacementCharacter;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is in range because max_bytes is below the size here. For "a" plus a 3-byte
  // character and a limit of 3, cut steps from 3 to 1 and only "a" is kept.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<std::uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char decoded = decode_utf8_char(text, begin);
    if (!is_white_space(decoded.code_point)) break;
    begin += decoded.length;
  }
  return text.substr(begin);
}

std::string_view trim_white_space_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last character (at most 3 continuation bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    const Utf8Char decoded = decode_utf8_char(text, start);
    // The decoded character must end exactly at end; otherwise the tail is a broken sequence or a
    // stray continuation byte, and trimming stops there.
    if (start + decoded.length != end || !is_white_space(decoded.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) { return trim_white_space_end(trim_white_space_start(text)); }

std::string to_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands. Decoding is a single pass, so
    // "%2541" becomes "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace larkspine::mail
