/*
 * Finds headers in GMime's lists and prepares their raw values for GMime's parsers. The lookups
 * return pointers that still belong to the list, so they must not be freed or kept beyond it. A
 * value then passes through a chain of rewriting steps, each of which answers nothing when it has
 * no change to make, and the text before it goes on. The parser options are one shared object for
 * the whole process.
 */
#include "parse/gmime_support.hpp"

#include <mutex>

#include "parse/encoded_words.hpp"
#include "parse/fields.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime::gmime {

void ensure_initialized() {
  // Threads that arrive during the first call wait until GMime is ready.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

GMimeParserOptions* parser_options() {
  // Built on first use, after GMime is initialised, and kept until the process ends; callers must
  // not change or free it.
  static GMimeParserOptions* options = [] {
    ensure_initialized();
    GMimeParserOptions* o = g_mime_parser_options_new();
    // UTF-8 has to come first: nearly any byte text can be read as windows-1252, so that would win
    // over real UTF-8. The null ends the list.
    static const char* fallback[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(o, fallback);
    return o;
  }();
  return options;
}

GMimeHeader* last_header(GMimeHeaderList* list, std::string_view name) {
  if (list == nullptr) return nullptr;
  // Runs from the end, so the first match is the last header; an empty list never enters the loop.
  for (int i = g_mime_header_list_get_count(list); i-- > 0;) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* header_name = g_mime_header_get_name(header);
    if (header_name != nullptr && ascii_iequals(header_name, name)) return header;
  }
  return nullptr;
}

GMimeHeader* first_header(GMimeHeaderList* list, std::string_view name) {
  if (list == nullptr) return nullptr;
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* header_name = g_mime_header_get_name(header);
    if (header_name != nullptr && ascii_iequals(header_name, name)) return header;
  }
  return nullptr;
}

std::vector<GMimeHeader*> headers_named(GMimeHeaderList* list, std::string_view name) {
  std::vector<GMimeHeader*> out;
  if (list == nullptr) return out;
  const int count = g_mime_header_list_get_count(list);
  for (int i = 0; i < count; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(list, i);
    const char* header_name = g_mime_header_get_name(header);
    if (header_name != nullptr && ascii_iequals(header_name, name)) out.push_back(header);
  }
  return out;
}

GMimeHeader* last_header(GMimeObject* object, std::string_view name) {
  return last_header(g_mime_object_get_header_list(object), name);
}

std::string unfolded_raw_value(GMimeHeader* header) {
  const char* raw = g_mime_header_get_raw_value(header);
  std::string out;
  if (raw == nullptr) return out;
  for (const char* p = raw; *p != '\0'; ++p) {
    // Only the line ends go; the blank that starts a continuation line stays and parts the words:
    // "a\r\n b" gives "a b".
    if (*p != '\r' && *p != '\n') out.push_back(*p);
  }
  return out;
}

std::string unfolded_decodable_value(GMimeHeader* header) {
  std::string raw = unfolded_raw_value(header);
  if (auto rewritten = parse::decodable_encoded_words(raw)) return std::move(*rewritten);
  return raw;
}

std::string unfolded_address_value(GMimeHeader* header) {
  // Comments go first, so an encoded word inside one is dropped with it.
  const std::string raw = parse::without_comments(unfolded_raw_value(header));
  if (auto rewritten = parse::decodable_encoded_words(raw)) return std::move(*rewritten);
  return raw;
}

std::string unfolded_parameter_value(GMimeHeader* header) {
  std::string value = unfolded_decodable_value(header);
  // This must come before the NUL step, which then handles the escapes in parameters left as they
  // were written.
  if (auto rewritten = parse::extended_parameters_in_utf8(value)) value = std::move(*rewritten);
  if (auto rewritten = parse::parameter_nuls_as_controls(value)) return std::move(*rewritten);
  return value;
}

std::string decoded_header_text(GMimeHeader* header) {
  const char* raw = g_mime_header_get_raw_value(header);
  if (raw == nullptr) return {};
  auto rewritten = parse::decodable_encoded_words(raw);
  if (!rewritten) {
    const char* value = g_mime_header_get_value(header);
    return value != nullptr ? std::string(value) : std::string();
  }
  // The library's value is exactly the unfolded raw text, decoded.
  char* unfolded = g_mime_utils_header_unfold(rewritten->c_str());
  char* decoded = g_mime_utils_header_decode_text(parser_options(), unfolded);
  std::string out = decoded != nullptr ? decoded : "";
  // Both strings were allocated by the library and are released once the text is copied.
  g_free(decoded);
  g_free(unfolded);
  return out;
}

}  // namespace larkspine::mail::mime::gmime
