// Plain-text bodies shown as HTML.
#pragma once

#include <string>
#include <string_view>

#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime::sanitize {

// "<html><body>", the text with LF as "<br/>", CR dropped and "&", "<", ">"
// escaped, then "</body></html>".
[[nodiscard]] std::string plain_text_html(std::string_view text);

// The text as escaped text with "<br>" for each LF. Within MAX_HTML_BYTES and
// the parser bound exactly sanitize_html(plain_text_html(text)), written
// without the HTML parser where the result is known (valid UTF-8 without NUL
// or other controls). Never fails: a plain-text body is bounded by the text
// limits of parsing, not by the HTML ones.
[[nodiscard]] SanitizedHtml sanitize_plain_text(std::string_view text);

}  // namespace larkspine::mail::mime::sanitize
