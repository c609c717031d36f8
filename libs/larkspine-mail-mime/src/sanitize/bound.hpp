// Keeps what reaches the HTML parser within a nesting depth and an element count.
// A light model of tree construction (implied end tags, scopes, void and raw-text
// elements) tracks the open elements; start tags that would nest deeper than
// kMaxParserDepth, or come after kMaxParserElements elements, are left out. A
// tag with more than kMaxTagAttributes attributes keeps only those that matter.
// Ordinary mail is passed through unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::mime::sanitize {

inline constexpr std::size_t kMaxParserDepth = 256;
inline constexpr std::size_t kMaxParserElements = 200'000;
// The parser compares each attribute of a tag with every one before it. A tag
// with more than this many is passed on with only the attributes our output may
// write of it or the parser reads to build the tree, the first of each name (the
// one the parser keeps); an end tag with none.
inline constexpr std::size_t kMaxTagAttributes = 64;
// Formatting elements the parser may reopen at every text run (its list of
// active formatting elements); more than this since the last table cell would
// make that reopening quadratic.
inline constexpr std::size_t kMaxActiveFormatting = 64;
// The parser's reopened copies of formatting elements are held to two budgets
// set by the input's size: what the parser spends on them (a node per copy, a
// record per attribute, and the copied names and values) and the bytes our
// output writes of them. Past either, no more copies are made: the text they
// would have held stays, without that formatting.
struct CopyCost {
  std::size_t parser = 0;
  std::size_t output = 0;
};
constexpr CopyCost copy_budget(std::size_t input_bytes) {
  return {4 * input_bytes + 1024 * 1024, 2 * input_bytes + 64 * 1024};
}

struct BoundedHtml {
  std::optional<std::string> changed;  // absent when the input may go as it is
  std::size_t elements = 0;            // elements the parser will make of what goes
};

// Whether formatting elements go to the parser: left out (their text stays), it
// has none to reopen.
enum class Formatting { Kept, LeftOut };

// The attribute names, in lower case, that our output may write of element `tag`
// (lower case) or the parser reads to build the tree.
[[nodiscard]] std::vector<std::string_view> attributes_that_matter(std::string_view tag);

// `max_elements` in place of kMaxParserElements bounds one of several parts
// that share the bound.
[[nodiscard]] BoundedHtml bound_for_parser(std::string_view html, std::size_t max_elements = kMaxParserElements,
                                           Formatting formatting = Formatting::Kept);

}  // namespace larkspine::mail::mime::sanitize
