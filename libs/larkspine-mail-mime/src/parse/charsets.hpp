// Charset labels that senders use for windows-1252 text, and its decoding.
#pragma once

#include <string>
#include <string_view>

namespace larkspine::mail::mime::parse {

// The labels the WHATWG Encoding Standard reads as windows-1252, iso-8859-1 and
// us-ascii among them (ASCII case-insensitive, blanks around ignored): senders
// write its quotes, dashes and euro sign under these labels, and every browser
// shows them so.
[[nodiscard]] bool is_windows_1252_label(std::string_view label);

// The labels among those that name US-ASCII itself.
[[nodiscard]] bool is_us_ascii_label(std::string_view label);

// windows-1252 bytes as UTF-8, by the WHATWG table (the five bytes it leaves
// undefined read as the C1 controls of the same value). Never fails.
[[nodiscard]] std::string windows_1252_to_utf8(std::string_view bytes);

}  // namespace larkspine::mail::mime::parse
