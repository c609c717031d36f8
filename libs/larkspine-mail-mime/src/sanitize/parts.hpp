// A message's HTML view made of several body parts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "larkspine/mail/mime/sanitize.hpp"

namespace larkspine::mail::mime::sanitize {

struct ShownPart {
  enum class Kind {
    Html,    // a text/html part
    Text,    // a plain-text part, shown as escaped text
    Notice,  // our own words about the message, shown as a paragraph
  };
  Kind kind;
  std::string_view content;
};

// Each HTML part is sanitised on its own, as a fragment closed at its end, so
// markup left open in one part cannot take in the next; text parts are written
// as escaped text; the results are joined in order and their reports merged.
// The HTML parts together are held to MAX_HTML_BYTES (MimeLimitExceeded) and
// share one parser bound. A single HTML part gives exactly sanitize_html.
[[nodiscard]] Result<SanitizedHtml> sanitize_parts(std::span<const ShownPart> parts);

// How many bytes of HTML this thread has handed to the parser so far: a first
// pass parses its input, a settling round only the part of our output that may
// read back differently.
[[nodiscard]] std::uint64_t parsed_bytes_on_this_thread();

// How many bytes the parser has taken from its memory on this thread so far.
[[nodiscard]] std::uint64_t parser_memory_on_this_thread();

// Sets the parser's memory limit for every parse on this thread to `bytes`, or
// back to its own, which grows with each parse's input.
void set_parser_memory_limit_ForTesting(std::optional<std::size_t> bytes);

// Adds `part`'s hosts (while there is room), references and active flag to `into`.
void merge_report(RemoteContentReport& into, const RemoteContentReport& part);

}  // namespace larkspine::mail::mime::sanitize
