// The text limits of a message's plain-text bodies.
#pragma once

#include <cstddef>
#include <string_view>

#include "larkspine/mail/mime/parse.hpp"

namespace larkspine::mail::mime::parse {

// What is left of MAX_TEXT_BODY_BYTES and MAX_TEXT_BODY_LINES for the texts
// taken so far; each LF counts as a line.
class TextBudget {
 public:
  // The start of `text` that fits: all of it, or a cut after the last LF that
  // fits (at a character boundary when none does). Nothing once a text was cut.
  [[nodiscard]] std::string_view take(std::string_view text);
  [[nodiscard]] bool cut() const { return cut_; }

 private:
  std::size_t bytes_left_ = MAX_TEXT_BODY_BYTES;
  std::size_t lines_left_ = MAX_TEXT_BODY_LINES;
  bool cut_ = false;
};

}  // namespace larkspine::mail::mime::parse
