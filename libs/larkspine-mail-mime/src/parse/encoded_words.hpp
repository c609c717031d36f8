// Base64 encoded words, decoded as received mail needs before the MIME library
// reads the header text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::mime::parse {

// The header text with every "B" encoded word rewritten as the equivalent "Q"
// word: its payload is decoded by the forgiving mail Base64 decoder (a missing
// final padding keeps the last bytes), and the library, whose own decoder drops
// an unpadded end and everything after a padded word that it joins to the
// next, only has to undo the byte escapes. Nothing when the text holds no such word.
[[nodiscard]] std::optional<std::string> base64_words_as_q(std::string_view header_text);

}  // namespace larkspine::mail::mime::parse
