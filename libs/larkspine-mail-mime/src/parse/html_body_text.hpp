// Text of an HTML body as received, for a message that has no text alternative:
// tags and comments dropped, head, style, script and template content skipped, a
// line break for br and at the end of p, character references decoded, runs of
// white space written as one blank.
#pragma once

#include <string>
#include <string_view>

namespace larkspine::mail::mime::parse {

[[nodiscard]] std::string html_body_text(std::string_view html);

}  // namespace larkspine::mail::mime::parse
