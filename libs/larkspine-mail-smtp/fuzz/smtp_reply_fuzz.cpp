// Server bytes into the reply assembler, the EHLO reader and the display-text
// sanitiser; message bytes through the transparency writer, whose output must
// never end data early.
#include "transport/protocol.hpp"

#include <larkspine/mail/core/text.hpp>
#include <larkspine/mail/policy/hostname.hpp>

#include <algorithm>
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
      const larkspine::mail::smtp::SmtpReply reply = assembler.take();
      (void)parse_ehlo(reply);
      // Server text shown to the user: valid UTF-8, no controls, never empty.
      if (const auto shown = larkspine::mail::policy::sanitize_display_text(reply.text)) {
        if (shown->empty() || !larkspine::mail::is_valid_utf8(*shown) ||
            std::any_of(shown->begin(), shown->end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
          std::abort();
        }
      }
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
