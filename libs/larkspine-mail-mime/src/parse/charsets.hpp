// Charset labels as the WHATWG Encoding Standard reads them, and the decoders
// behind its encodings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::mime::parse {

// How the text of an encoding is turned into UTF-8.
enum class Decoder {
  Utf8,
  Windows1252,  // our own table: iconv refuses the bytes it leaves undefined
  Iconv,        // the system's converter, under `iconv_name`
  Utf16Le,
  Utf16Be,
  Iso2022Jp,     // escapes read here, the characters by the converter's Windows code page 932
  Hz,            // escapes read here, the characters by the converter's GB18030
  Replacement,   // an encoding that must not be decoded: one U+FFFD
  XUserDefined,  // bytes 0x80..0xFF as U+F780..U+F7FF
};

// How the converter's text is made of byte sequences: what one bad sequence
// spans, so that it becomes one U+FFFD and decoding goes on after it.
enum class Sequences {
  SingleByte,  // one byte; an undefined one in 0x80..0x9F is the C1 control of its value
  ShiftJis,    // a lead in 0x81..0x9F or 0xE0..0xFC and its trail; 0x80 is U+0080
  DoubleByte,  // a lead in 0x81..0xFE and its trail
  Gb18030,     // as DoubleByte, and four-byte sequences; 0x80 is the euro sign
  Escapes,     // a stateful form of escape sequences: one byte
  Utf16,       // two bytes
};

// One encoding of the standard: its name there, and what decodes it. The
// converter's names differ from the standard's (its "Shift_JIS" is the
// Windows code page 932, its "GBK" is read by the GB18030 decoder, ...).
struct Encoding {
  std::string_view name;
  Decoder decoder;
  const char* iconv_name;  // for the converter; for Utf8 and the UTF-16 forms too
  Sequences sequences = Sequences::SingleByte;
};

// The encoding a label names (ASCII case-insensitive, blanks around ignored),
// by the standard's table of every label; none for a label it does not know.
[[nodiscard]] const Encoding* encoding_for_label(std::string_view label);

// The labels the standard reads as windows-1252, iso-8859-1 and us-ascii among
// them: senders write its quotes, dashes and euro sign under these labels, and
// every browser shows them so.
[[nodiscard]] bool is_windows_1252_label(std::string_view label);

// The labels among those that name US-ASCII itself.
[[nodiscard]] bool is_us_ascii_label(std::string_view label);

// windows-1252 bytes as UTF-8, by the WHATWG table (the five bytes it leaves
// undefined read as the C1 controls of the same value). Never fails.
[[nodiscard]] std::string windows_1252_to_utf8(std::string_view bytes);

// The bytes converted from the converter's charset `from` into UTF-8; none
// when it does not know the charset or refuses the bytes.
[[nodiscard]] std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* from);

// The bytes decoded from `encoding` into UTF-8, each bad sequence as one
// U+FFFD (as the standard's decoders do: a trail byte that is ASCII is read
// again on its own); none only when the converter lacks the encoding.
[[nodiscard]] std::optional<std::string> decode_to_utf8(std::string_view bytes, const Encoding& encoding);

}  // namespace larkspine::mail::mime::parse
