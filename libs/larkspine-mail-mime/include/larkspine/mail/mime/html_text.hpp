// Plain-text rendering of (already sanitised) HTML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspine::mail::mime {

// Working text of the flattening pass stops growing at this size.
inline constexpr std::size_t MAX_HTML_TEXT_WORKING_BYTES = 8 * 1024 * 1024;

// Tags dropped, blocks on lines of their own, invisible elements skipped, a few
// character references decoded, white space collapsed. Never fails.
[[nodiscard]] std::string html_to_text(std::string_view html);

}  // namespace larkspine::mail::mime
