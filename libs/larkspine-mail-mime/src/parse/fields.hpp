// Header field values that the MIME library leaves to us: message ids, dates,
// media types.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime::parse {

// The id texts of a message-id field: each "<...>" when the value holds one,
// else the whole value as a single text. At most `max_entries` are returned.
struct IdTexts {
  std::vector<std::string_view> entries;
  bool single = true;
};
[[nodiscard]] IdTexts id_texts(std::string_view value, std::size_t max_entries);

// Trims, removes surrounding angle brackets, trims again; valid when 1 to 998
// bytes and free of white space.
[[nodiscard]] std::optional<std::string> normalize_message_id(std::string_view text);

// Content-ID: trimmed, angle brackets removed; 1 to 998 bytes.
[[nodiscard]] std::optional<std::string> normalize_content_id(std::string_view text);

// RFC 5322 date-time (with the obsolete forms); nothing when out of range.
[[nodiscard]] std::optional<MessageDate> parse_date(std::string_view value);

// A header text as the message view shows it: each C0 control but tab, DEL and
// each C1 control written as a blank; bidirectional controls and the other
// invisible format characters that file names drop are removed. `text` is
// valid UTF-8.
[[nodiscard]] std::string shown_header_text(std::string_view text);

// An address field's value with each comment, nested ones and quoted pairs
// included, written as one blank; quoted strings and domain literals are kept
// as they are. A comment left open runs to the end of the value.
[[nodiscard]] std::string without_comments(std::string_view value);

// An address whose local part is a quoted string ("a@b"@example.org, as RFC
// 5322 allows), optionally in angle brackets: the local part as it stands,
// quotes included, and a domain that the address check accepts. Nothing for
// any other text, or when the quoted text holds a control or an invisible
// format character, or the whole is longer than an address may be.
[[nodiscard]] std::optional<NormalizedAddress> quoted_local_part_address(std::string_view text);

// Whether valid UTF-8 `text` holds a bidirectional control, a zero-width or
// another invisible format character.
[[nodiscard]] bool holds_invisible_format(std::string_view text);

// Lower-cased "type/subtype" of a Content-Type value, or nothing when unusable.
[[nodiscard]] std::optional<std::string> media_type_of(std::string_view content_type_value);

}  // namespace larkspine::mail::mime::parse
