// Plain-text bodies shown as HTML.
#pragma once

#include <string>
#include <string_view>

#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime::sanitize {

// "<html><body>", the text with LF as "<br/>", CR dropped and "&", "<", ">"
// escaped, then "</body></html>".
[[nodiscard]] std::string plain_text_html(std::string_view text);

// Exactly sanitize_html(plain_text_html(text)). Where that result is known
// without the HTML parser (valid UTF-8 without NUL, within the size limit and
// the parser bound), it is written directly.
[[nodiscard]] Result<SanitizedHtml> sanitize_plain_text(std::string_view text);

}  // namespace larkspine::mail::mime::sanitize
