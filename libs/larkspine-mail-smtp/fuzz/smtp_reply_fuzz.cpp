// Server bytes into the reply assembler and the EHLO reader; message bytes
// through the transparency writer, whose output must never end data early.
#include "transport/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace larkspine::mail::smtp::detail;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  ReplyAssembler assembler;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    end = end == std::string_view::npos ? input.size() : end + 1;
    const auto step = assembler.add_line(input.substr(start, end - start));
    if (step == ReplyAssembler::Step::Complete) {
      (void)parse_ehlo(assembler.take());
    } else if (step == ReplyAssembler::Step::Malformed) {
      assembler = ReplyAssembler();
    }
    start = end;
  }

  DotStuffer stuffer;
  std::string out;
  stuffer.feed(input, out);
  stuffer.finish(out);
  // The end-of-data marker appears once, at the very end, and no bare CR or LF is written.
  const std::size_t marker = out.find("\r\n.\r\n");
  if (marker != std::string::npos && marker + 5 != out.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    if ((out[i] == '\r') != (i + 1 < out.size() && out[i + 1] == '\n')) {
      std::abort();
    }
    if (out[i] == '\n' && (i == 0 || out[i - 1] != '\r')) {
      std::abort();
    }
  }
  return 0;
}
