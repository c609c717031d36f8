// sanitize_html on arbitrary text; the output must be its own fixpoint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "larkspine/mail/mime/sanitize.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  auto first = larkspine::mail::mime::sanitize_html(html);
  if (!first) return 0;
  auto second = larkspine::mail::mime::sanitize_html(first->html);
  if (!second || second->html != first->html) std::abort();
  return 0;
}
