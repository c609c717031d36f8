// parse_message on arbitrary bytes: it must return a value or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "larkspine/mail/mime/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto result = larkspine::mail::mime::parse_message(std::span<const std::uint8_t>(data, size));
  if (result && result->sanitized_html) {
    volatile std::size_t sink = result->sanitized_html->size();
    (void)sink;
  }
  return 0;
}
