#include "parse/text_limits.hpp"

#include <algorithm>
#include <cstring>

namespace larkspine::mail::mime::parse {

std::string_view TextBudget::take(std::string_view text) {
  if (cut_) return {};
  std::size_t end = std::min(text.size(), bytes_left_);
  std::size_t lines = 0;
  for (std::size_t at = 0; at < end;) {
    const void* found = std::memchr(text.data() + at, '\n', end - at);
    if (found == nullptr) break;
    const auto lf = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (lines == lines_left_) {
      end = lf;  // this line end no longer fits
      break;
    }
    ++lines;
    at = lf + 1;
  }
  if (end < text.size()) {
    cut_ = true;
    const std::size_t last_lf = text.substr(0, end).rfind('\n');
    if (last_lf != std::string_view::npos) {
      end = last_lf + 1;
    } else {
      while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    }
  }
  // Every LF counted lies before the kept end: the cut only drops a partial line.
  bytes_left_ -= end;
  lines_left_ -= lines;
  return text.substr(0, end);
}

}  // namespace larkspine::mail::mime::parse
