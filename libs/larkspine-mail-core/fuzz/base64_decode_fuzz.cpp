// Strict Base64: whatever decodes re-encodes to exactly the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "larkspine/mail/core/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = larkspine::mail::base64_decode_strict(text);
  if (decoded && larkspine::mail::base64_encode(*decoded) != text) std::abort();
  return 0;
}
