// sanitize_html on arbitrary text; the output must be its own fixpoint, and
// no larger than a small multiple of the input (a bare "<a>" gains our rel and
// its end tag, 14 times its size; the parser's reopened copies of formatting
// elements add at most their budget).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "larkspine/mail/mime/sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  auto first = larkspine::mail::mime::sanitize_html(html);
  if (!first) return 0;
  if (first->html.size() > 16 * size + 64 * 1024) std::abort();
  auto second = larkspine::mail::mime::sanitize_html(first->html);
  if (!second || second->html != first->html) std::abort();
  return 0;
}
