// Frames the input as the transport would (lines and the literals they
// announce) and parses every complete response.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "larkspine/mail/imap/response.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspine::mail::imap;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ResponseAssembler assembler;
  while (!input.empty()) {
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) break;
    auto literal = assembler.add_line(input.substr(0, newline + 1));
    input.remove_prefix(newline + 1);
    if (!literal) return 0;
    if (*literal) {
      if (**literal > input.size()) return 0;
      assembler.add_literal(input.substr(0, **literal));
      input.remove_prefix(**literal);
      continue;
    }
    const std::string raw = assembler.take();
    (void)parse_response(raw);
  }
  return 0;
}
