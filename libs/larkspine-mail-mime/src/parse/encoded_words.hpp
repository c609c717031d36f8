// Encoded words, decoded as received mail needs before the MIME library
// reads the header text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::mime::parse {

// The header text with its encoded words made ready for the library's decoder:
// - every "B" word rewritten as the equivalent "Q" word: its payload is decoded
//   by the forgiving mail Base64 decoder (a missing final padding keeps the
//   last bytes), and the library, whose own decoder drops an unpadded end and
//   everything after a padded word that it joins to the next, only has to undo
//   the byte escapes;
// - a "B" word holding a character outside the Base64 alphabet cannot be
//   decoded, so it is shown as it stands: it becomes a Q word of its own text;
// - a word's charset label is read by the WHATWG Encoding Standard's table: a
//   windows-1252 label (iso-8859-1, us-ascii) is labelled windows-1252, so its
//   quotes, dashes and euro sign are read as such, a UTF-8 label as UTF-8;
//   a word under any other label of the table is decoded here as a body is
//   (one U+FFFD per bad sequence; words of one charset with only blanks
//   between them as one text) and written as a UTF-8 word.
// Nothing when the text holds no word that needs this.
[[nodiscard]] std::optional<std::string> decodable_encoded_words(std::string_view header_text);

// Of the extended parameters of one value, "name" and "filename" (the names a
// reader shows) are rewritten wherever they stand, and the first this many of
// the others; real mail has a few. Later ones are left as they are written, for
// the library to read, so that a header of many parameters costs in proportion
// to its size.
inline constexpr std::size_t kMaxRewrittenParameters = 64;

// A Content-Type or Content-Disposition value with its RFC 2231 extended
// parameters ("name*=charset'lang'%XX", or in sections "name*0*=", "name*1=",
// in any order) whose charset the WHATWG table knows decoded by that table and
// written again as one "name*=utf-8''" parameter each, within the bound above:
// the library would read x-sjis, big5 or UTF-16 as nothing it knows, and
// iso-8859-1 without windows-1252's quotes. A decoded NUL is written as
// U+0080. Nothing when the value holds no such parameter.
[[nodiscard]] std::optional<std::string> extended_parameters_in_utf8(std::string_view value);

// A Content-Type or Content-Disposition value with every "%00" of an RFC 2231
// extended parameter value written as the escapes of a control character in
// that value's charset (U+0080 in UTF-8, US-ASCII and ISO-8859, else U+0001).
// The library would end the decoded value at the NUL; a raw NUL in a header
// becomes U+0080 the same way, so both are reported and removed alike.
// Nothing when the value holds no such escape.
[[nodiscard]] std::optional<std::string> parameter_nuls_as_controls(std::string_view value);

}  // namespace larkspine::mail::mime::parse
