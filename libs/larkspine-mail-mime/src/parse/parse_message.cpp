#include "larkspine/mail/mime/parse.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>
#include <vector>

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/text.hpp>

#include "larkspine/mail/mime/html_text.hpp"
#include "parse/charsets.hpp"
#include "parse/fields.hpp"
#include "parse/gmime_support.hpp"
#include "parse/html_body_text.hpp"
#include "parse/prescan.hpp"
#include "parse/text_limits.hpp"
#include "sanitize/parts.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime {
namespace {

using gmime::Ref;

MailError limit(std::string_view diagnostic) { return mime_limit_exceeded_error(diagnostic); }

// Releases a parsed tree without recursion: a reference is taken on every object,
// parents before children, and dropped in the same order, so each object is
// freed on its own while its children are still held.
void release_tree(GMimeMessage* top) {
  std::vector<GObject*> owned;
  std::vector<GObject*> pending{G_OBJECT(top)};
  while (!pending.empty()) {
    GObject* object = pending.back();
    pending.pop_back();
    g_object_ref(object);
    owned.push_back(object);
    if (GMIME_IS_MESSAGE(object)) {
      if (GMimeObject* root = g_mime_message_get_mime_part(GMIME_MESSAGE(object))) pending.push_back(G_OBJECT(root));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      if (GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object))) {
        pending.push_back(G_OBJECT(inner));
      }
    } else if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i) pending.push_back(G_OBJECT(g_mime_multipart_get_part(multipart, i)));
    }
  }
  g_object_unref(top);  // the parser's reference
  for (GObject* object : owned) g_object_unref(object);
}

class TreeGuard {
 public:
  explicit TreeGuard(GMimeMessage* message) : message_(message) {}
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  ~TreeGuard() { release_tree(message_); }

 private:
  GMimeMessage* message_;
};

enum class BodyKind { Text, Html, Binary, InlineBinary, Message, Multipart };

struct Disposition {
  std::optional<std::string> type;  // lower case
  std::optional<std::string> filename;
};

Disposition disposition_of(GMimeObject* part) {
  Disposition result;
  GMimeHeader* header = gmime::last_header(part, "Content-Disposition");
  if (header == nullptr) return result;
  const std::string raw = gmime::unfolded_parameter_value(header);
  Ref<GMimeContentDisposition> parsed(g_mime_content_disposition_parse(gmime::parser_options(), raw.c_str()));
  if (!parsed) return result;
  if (const char* type = g_mime_content_disposition_get_disposition(parsed.get())) {
    result.type = to_ascii_lower(trim_white_space(type));
  }
  if (const char* filename = g_mime_content_disposition_get_parameter(parsed.get(), "filename")) {
    result.filename = to_valid_utf8(filename);
  }
  return result;
}

std::optional<std::string> content_type_name(GMimeObject* part) {
  GMimeHeader* header = gmime::last_header(part, "Content-Type");
  if (header == nullptr) return std::nullopt;
  const std::string raw = gmime::unfolded_parameter_value(header);
  Ref<GMimeContentType> parsed(g_mime_content_type_parse(gmime::parser_options(), raw.c_str()));
  if (!parsed) return std::nullopt;
  const char* name = g_mime_content_type_get_parameter(parsed.get(), "name");
  if (name == nullptr) return std::nullopt;
  return to_valid_utf8(name);
}

BodyKind kind_of(GMimeObject* part) {
  if (GMIME_IS_MULTIPART(part)) return BodyKind::Multipart;
  if (GMIME_IS_MESSAGE_PART(part)) return BodyKind::Message;
  if (GMIME_IS_TEXT_PART(part)) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    return g_mime_content_type_is_type(type, "text", "html") ? BodyKind::Html : BodyKind::Text;
  }
  const Disposition disposition = disposition_of(part);
  return disposition.type == "inline" ? BodyKind::InlineBinary : BodyKind::Binary;
}

// A calendar part (an invitation beside its text) is data for a calendar, not
// text to read: it is offered as a file, never shown as the body.
bool is_calendar(GMimeObject* part) {
  return g_mime_content_type_is_type(g_mime_object_get_content_type(part), "text", "calendar");
}

// Name of a calendar part that has none of its own.
constexpr std::string_view kCalendarFileName = "invite.ics";

bool text_is_attachment(GMimeObject* part) {
  const Disposition disposition = disposition_of(part);
  return disposition.type == "attachment" || disposition.filename.has_value() || content_type_name(part).has_value() ||
         is_calendar(part);
}

std::string stream_bytes(GMimeStream* stream) {
  Ref<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_stream_reset(stream);
  g_mime_stream_write_to_stream(stream, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Base64 content as the library holds it, still encoded: a view of the parsed
// buffer where the content is a window of it, else a copy.
struct EncodedContent {
  std::string copy;
  std::string_view text;
};

// Nothing for other encodings. The library's own decoder drops a final group
// that lacks its padding, so Base64 is decoded here.
std::optional<EncodedContent> base64_content(GMimeDataWrapper* content) {
  if (g_mime_data_wrapper_get_encoding(content) != GMIME_CONTENT_ENCODING_BASE64) return std::nullopt;
  EncodedContent encoded;
  GMimeStream* stream = g_mime_data_wrapper_get_stream(content);
  if (stream == nullptr) return encoded;
  if (GMIME_IS_STREAM_MEM(stream)) {
    GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    const gint64 start = stream->bound_start;
    const gint64 end =
        stream->bound_end < 0 && buffer != nullptr ? static_cast<gint64>(buffer->len) : stream->bound_end;
    if (buffer != nullptr && start >= 0 && start <= end && end <= static_cast<gint64>(buffer->len)) {
      encoded.text =
          std::string_view(reinterpret_cast<const char*>(buffer->data) + start, static_cast<std::size_t>(end - start));
      return encoded;
    }
  }
  encoded.copy = stream_bytes(stream);
  encoded.text = encoded.copy;
  return encoded;
}

std::string decoded_bytes(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return {};
  if (auto encoded = base64_content(content)) return base64_decode_mail_text(encoded->text);
  Ref<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_data_wrapper_write_to_stream(content, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::uint64_t decoded_size(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (content == nullptr) return 0;
  if (auto encoded = base64_content(content)) return base64_decode_mail_size(encoded->text);
  Ref<GMimeStream> counter(g_mime_stream_null_new());
  const gint64 written = g_mime_data_wrapper_write_to_stream(content, counter.get());
  return written > 0 ? static_cast<std::uint64_t>(written) : 0;
}

// Body text in UTF-8, whatever the part's declared charset. Labels are read
// by the WHATWG Encoding Standard's table, and a bad sequence in such text is
// one U+FFFD. A label the table does not know is left to the library's
// charset names; text that is not of that charset is read as UTF-8 when it is
// that, else as windows-1252, the charset of most mislabelled mail.
// Undeclared text is US-ASCII.
std::string text_in_utf8(std::string bytes, GMimeObject* part) {
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  const parse::Encoding* encoding = charset != nullptr ? parse::encoding_for_label(charset) : nullptr;
  if (encoding != nullptr && encoding->decoder == parse::Decoder::Utf8) {
    if (is_valid_utf8(bytes)) return bytes;
    return to_valid_utf8(bytes);
  }
  // Read as windows-1252, as browsers do; US-ASCII that is UTF-8 stays UTF-8.
  if (charset == nullptr || (encoding != nullptr && encoding->decoder == parse::Decoder::Windows1252)) {
    if ((charset == nullptr || parse::is_us_ascii_label(charset)) && is_valid_utf8(bytes)) return bytes;
    return parse::windows_1252_to_utf8(bytes);
  }
  if (encoding != nullptr) {
    if (auto converted = parse::decode_to_utf8(bytes, *encoding)) return to_valid_utf8(*converted);
  } else if (auto converted = parse::iconv_to_utf8(bytes, g_mime_charset_iconv_name(charset))) {
    return to_valid_utf8(*converted);
  }
  if (is_valid_utf8(bytes)) return bytes;
  return parse::windows_1252_to_utf8(bytes);
}

// The text of a body part; a multipart without parts (no usable boundary) holds
// its whole body as the prologue.
std::string body_text(GMimeObject* part) {
  if (GMIME_IS_MULTIPART(part)) {
    const char* prologue = g_mime_multipart_get_prologue(GMIME_MULTIPART(part));
    return text_in_utf8(prologue != nullptr ? prologue : "", part);
  }
  return text_in_utf8(decoded_bytes(GMIME_PART(part)), part);
}

// A nested message as it is written out. Counted on the written bytes: the
// count that writing to a null stream returns is not the number of bytes.
std::string message_bytes(GMimeMessage* message) {
  Ref<GMimeStream> memory(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, memory.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(memory.get()));
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::uint64_t message_size(GMimeMessage* message) {
  if (message == nullptr) return 0;
  return message_bytes(message).size();
}

ParsedAttachment attachment_entry(GMimeObject* part, BodyKind kind, const std::string& section,
                                  std::string_view default_type) {
  ParsedAttachment entry;
  entry.part_id = section.empty() ? "1" : section;
  entry.mime_type = std::string(default_type);
  if (GMimeHeader* type = gmime::last_header(part, "Content-Type")) {
    if (auto media = parse::media_type_of(gmime::unfolded_raw_value(type))) entry.mime_type = std::move(*media);
  }
  if (GMimeHeader* id = gmime::last_header(part, "Content-ID")) {
    const std::string value = gmime::unfolded_raw_value(id);
    const parse::IdTexts texts = parse::id_texts(value, SIZE_MAX);
    if (!texts.entries.empty()) entry.content_id = parse::normalize_content_id(texts.entries.back());
  }
  const Disposition disposition = disposition_of(part);
  if (disposition.type == "attachment") {
    entry.inline_ = false;
  } else {
    entry.inline_ = kind == BodyKind::InlineBinary || disposition.type == "inline" || entry.content_id.has_value();
  }
  switch (kind) {
    case BodyKind::Text:
    case BodyKind::Html:
    case BodyKind::Binary:
    case BodyKind::InlineBinary:
      entry.size_bytes = decoded_size(GMIME_PART(part));
      break;
    case BodyKind::Message:
      entry.size_bytes = message_size(g_mime_message_part_get_message(GMIME_MESSAGE_PART(part)));
      break;
    case BodyKind::Multipart:
      entry.size_bytes = 0;
      break;
  }
  std::optional<std::string> raw_name = disposition.filename;
  if (!raw_name) raw_name = content_type_name(part);
  entry.filename =
      raw_name ? safe_attachment_filename(std::string_view(*raw_name)) : safe_attachment_filename(std::nullopt);
  // Saved under a name that a calendar program opens.
  if (!raw_name && (kind == BodyKind::Text || kind == BodyKind::Html) && is_calendar(part)) {
    entry.filename.name = std::string(kCalendarFileName);
  }
  return entry;
}

struct WalkResult {
  std::vector<ParsedAttachment> attachments;
  std::uint64_t part_count = 0;
  std::uint64_t max_depth = 0;
};

Result<WalkResult> walk(GMimeMessage* top) {
  struct Entry {
    std::string section;
    GMimeObject* part;      // nullptr: the entry names no part
    GMimeMessage* root_of;  // the message whose root this part is, if any
    std::size_t depth;
  };
  WalkResult result;
  std::vector<Entry> stack;
  stack.push_back({"", g_mime_message_get_mime_part(top), top, 1});
  while (!stack.empty()) {
    if (result.part_count >= MAX_MIME_PARTS) return std::unexpected(limit("part count exceeds MAX_MIME_PARTS"));
    Entry entry = std::move(stack.back());
    stack.pop_back();
    ++result.part_count;
    if (entry.depth > MAX_MIME_DEPTH) return std::unexpected(limit("mime nesting exceeds MAX_MIME_DEPTH"));
    result.max_depth = std::max<std::uint64_t>(result.max_depth, entry.depth);
    if (entry.part == nullptr) continue;

    int header_count = g_mime_header_list_get_count(g_mime_object_get_header_list(entry.part));
    if (entry.root_of != nullptr) {
      header_count = std::max(header_count,
                              g_mime_header_list_get_count(g_mime_object_get_header_list(GMIME_OBJECT(entry.root_of))));
    }
    if (header_count > static_cast<int>(MAX_HEADER_COUNT)) {
      return std::unexpected(limit("part header count exceeds MAX_HEADER_COUNT"));
    }

    const BodyKind kind = kind_of(entry.part);
    switch (kind) {
      case BodyKind::Message: {
        result.attachments.push_back(attachment_entry(entry.part, kind, entry.section, "message/rfc822"));
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(entry.part));
        GMimeObject* inner_root = inner != nullptr ? g_mime_message_get_mime_part(inner) : nullptr;
        std::string section =
            inner_root != nullptr && GMIME_IS_MULTIPART(inner_root) ? entry.section : mime_part_path(entry.section, 0);
        stack.push_back({std::move(section), inner_root, inner, entry.depth + 1});
        break;
      }
      case BodyKind::Multipart: {
        GMimeMultipart* multipart = GMIME_MULTIPART(entry.part);
        const auto count = static_cast<std::size_t>(std::max(0, g_mime_multipart_get_count(multipart)));
        if (count > MAX_MIME_PARTS) return std::unexpected(limit("multipart child count exceeds MAX_MIME_PARTS"));
        if (count + stack.size() > MAX_MIME_PARTS) {
          return std::unexpected(limit("pending part count exceeds MAX_MIME_PARTS"));
        }
        // Pushed last child first, so the first is taken next: the listing is in message order.
        for (std::size_t k = count; k-- > 0;) {
          stack.push_back({mime_part_path(entry.section, k), g_mime_multipart_get_part(multipart, static_cast<int>(k)),
                           nullptr, entry.depth + 1});
        }
        break;
      }
      case BodyKind::Binary:
      case BodyKind::InlineBinary:
        result.attachments.push_back(attachment_entry(entry.part, kind, entry.section, "application/octet-stream"));
        break;
      case BodyKind::Text:
      case BodyKind::Html:
        if (text_is_attachment(entry.part)) {
          result.attachments.push_back(attachment_entry(entry.part, kind, entry.section, "text/plain"));
        }
        break;
    }
  }
  return result;
}

// The parts a reader would show as HTML and as text, in order, from the top-level
// part tree only (the walk has bounded its depth and size).
struct Bodies {
  std::vector<GMimeObject*> html;
  std::vector<GMimeObject*> text;
};

bool is_childless_multipart(GMimeObject* part) {
  return GMIME_IS_MULTIPART(part) && g_mime_multipart_get_count(GMIME_MULTIPART(part)) == 0;
}

// `alternative_leaf`: the part is a direct child of a multipart/alternative,
// where a text part is only the text version and an HTML part only the HTML one.
void collect_bodies(GMimeObject* part, bool alternative_leaf, Bodies& bodies) {
  if (part == nullptr) return;
  if (is_childless_multipart(part)) {
    // Shown as plain text.
    bodies.text.push_back(part);
    if (!alternative_leaf) bodies.html.push_back(part);
    return;
  }
  if (GMIME_IS_MULTIPART(part)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(part);
    const int count = g_mime_multipart_get_count(multipart);
    if (!g_mime_content_type_is_type(g_mime_object_get_content_type(part), "multipart", "alternative")) {
      for (int i = 0; i < count; ++i) collect_bodies(g_mime_multipart_get_part(multipart, i), false, bodies);
      return;
    }
    // One version of each kind is shown: the first that has text and the last
    // that has HTML (versions run from the plainest to the richest).
    Bodies chosen;
    for (int i = 0; i < count; ++i) {
      Bodies version;
      collect_bodies(g_mime_multipart_get_part(multipart, i), true, version);
      if (chosen.text.empty()) chosen.text = std::move(version.text);
      if (!version.html.empty()) chosen.html = std::move(version.html);
    }
    // Without a version of the other kind, one stands in for it.
    if (chosen.html.empty()) chosen.html = chosen.text;
    if (chosen.text.empty()) chosen.text = chosen.html;
    bodies.html.insert(bodies.html.end(), chosen.html.begin(), chosen.html.end());
    bodies.text.insert(bodies.text.end(), chosen.text.begin(), chosen.text.end());
    return;
  }
  if (!GMIME_IS_TEXT_PART(part) || text_is_attachment(part)) return;
  const bool html = kind_of(part) == BodyKind::Html;
  if (alternative_leaf) {
    (html ? bodies.html : bodies.text).push_back(part);
    return;
  }
  bodies.html.push_back(part);
  bodies.text.push_back(part);
}

bool is_html_body(GMimeObject* part) { return !GMIME_IS_MULTIPART(part) && kind_of(part) == BodyKind::Html; }

// Body texts are decoded once, however many lists name them.
class BodyTexts {
 public:
  const std::string& of(GMimeObject* part) {
    for (const auto& [known, text] : texts_) {
      if (known == part) return text;
    }
    texts_.emplace_back(part, body_text(part));
    return texts_.back().second;
  }

 private:
  std::deque<std::pair<GMimeObject*, std::string>> texts_;  // references stay valid
};

// Text parts in a row are separated by one empty line.
void append_text_part(std::string& out, std::string_view text) {
  if (!out.empty()) out += out.ends_with('\n') ? "\n" : "\n\n";
  out.append(text);
}

// Every part of the HTML list in order, each HTML part sanitised on its own:
// text parts alone are joined as text and shown as such; among HTML parts each
// stands as escaped text in its place. Plain text is held to the text limits:
// past them its first part is shown, then the notice, and no more text.
Result<SanitizedHtml> sanitized_body(const std::vector<GMimeObject*>& parts, BodyTexts& texts) {
  using sanitize::ShownPart;
  std::vector<ShownPart> shown;
  shown.reserve(parts.size() + 1);
  parse::TextBudget budget;
  auto add_text = [&](std::string_view text) {
    if (budget.cut()) return;
    shown.push_back({ShownPart::Kind::Text, budget.take(text)});
    if (budget.cut()) shown.push_back({ShownPart::Kind::Notice, TEXT_CUT_NOTICE});
  };
  std::string joined;
  if (parts.size() == 1 && !is_html_body(parts.front())) {
    add_text(texts.of(parts.front()));
  } else if (std::none_of(parts.begin(), parts.end(), is_html_body)) {
    for (GMimeObject* part : parts) append_text_part(joined, texts.of(part));
    add_text(joined);
  } else {
    for (GMimeObject* part : parts) {
      if (is_html_body(part)) {
        shown.push_back({ShownPart::Kind::Html, texts.of(part)});
      } else {
        add_text(texts.of(part));
      }
    }
  }
  return sanitize::sanitize_parts(shown);
}

// The text list's parts joined, within the text limits.
std::string text_body(const std::vector<GMimeObject*>& parts, BodyTexts& texts) {
  std::string out;
  for (GMimeObject* part : parts) {
    const std::string& text = texts.of(part);
    if (is_html_body(part)) {
      append_text_part(out, parse::html_body_text(text));
    } else {
      append_text_part(out, text);
    }
  }
  parse::TextBudget budget;
  const std::size_t kept = budget.take(out).size();
  if (!budget.cut()) return out;
  out.resize(kept);
  append_text_part(out, TEXT_CUT_NOTICE);
  return out;
}

// The address of one entry as it stands: the address check's parts, or a
// quoted local part kept with its quotes. Nothing for an address that the
// check refuses, or that holds a character which reorders or hides what is shown.
std::optional<NormalizedAddress> received_address(std::string_view text) {
  auto normalized = normalize_mailbox_address(text);
  if (!normalized) normalized = parse::quoted_local_part_address(text);
  if (!normalized || parse::holds_invisible_format(normalized->local_part) ||
      parse::holds_invisible_format(normalized->domain)) {
    return std::nullopt;
  }
  return normalized;
}

void collect_addresses(GMimeHeader* header, std::vector<MailboxAddress>& out, std::vector<std::string>* group_names) {
  if (header == nullptr) return;
  const std::string raw = gmime::unfolded_address_value(header);
  Ref<InternetAddressList> list(internet_address_list_parse(gmime::parser_options(), raw.c_str()));
  if (!list) return;
  std::size_t groups = 0;
  auto add = [&](InternetAddress* address) {
    if (out.size() >= MAX_ADDRESSES_PER_FIELD || !INTERNET_ADDRESS_IS_MAILBOX(address)) return;
    const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
    if (addr == nullptr || *addr == '\0') return;
    auto normalized = received_address(to_valid_utf8(addr));
    if (!normalized) return;
    std::optional<std::string> name;
    if (const char* display = internet_address_get_name(address)) {
      std::string valid = parse::shown_header_text(to_valid_utf8(display));
      if (!text::is_blank(valid)) name = std::move(valid);
    }
    out.push_back(
        new_mailbox_address(std::move(name), std::move(normalized->local_part), std::move(normalized->domain)));
  };
  const int length = internet_address_list_length(list.get());
  for (int i = 0; i < length; ++i) {
    InternetAddress* address = internet_address_list_get_address(list.get(), i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      if (++groups > MAX_LIST_ENTRIES_EXAMINED) break;
      if (group_names != nullptr) {
        if (const char* name = internet_address_get_name(address)) {
          std::string valid = parse::shown_header_text(to_valid_utf8(name));
          if (!text::is_blank(valid)) group_names->push_back(std::move(valid));
        }
      }
      InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address));
      const int count = members != nullptr ? internet_address_list_length(members) : 0;
      for (int k = 0; k < count; ++k) add(internet_address_list_get_address(members, k));
      continue;
    }
    add(address);
  }
}

void collect_addresses(GMimeHeaderList* headers, std::string_view field, std::vector<MailboxAddress>& out,
                       std::vector<std::string>* group_names) {
  collect_addresses(gmime::last_header(headers, field), out, group_names);
}

// The addresses of a field that a message has once (From, Sender). Fields that
// say the same count as one. When they differ the sender chose which one a
// reader would take, and the server's checks may have seen another: none is
// taken, and a note names every address they hold.
std::vector<MailboxAddress> sole_field_addresses(GMimeHeaderList* headers, std::string_view field,
                                                 std::string_view outcome, std::vector<std::string>& notes) {
  const std::vector<GMimeHeader*> fields = gmime::headers_named(headers, field);
  std::vector<MailboxAddress> first;
  std::vector<std::string> named;  // the addresses of all fields, each once
  std::unordered_set<std::string> seen;
  bool differ = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::vector<MailboxAddress> addresses;
    collect_addresses(fields[i], addresses, nullptr);
    for (const MailboxAddress& address : addresses) {
      if (named.size() < MAX_ADDRESSES_PER_FIELD && seen.insert(address.canonical_display).second) {
        named.push_back(address.canonical_display);
      }
    }
    if (i == 0) {
      first = std::move(addresses);
    } else if (addresses != first) {
      differ = true;
    }
  }
  if (!differ) return first;
  std::string note =
      "This message has " + std::to_string(fields.size()) + " " + std::string(field) + " fields that differ (";
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) note += ", ";
    note += named[i];
  }
  note += "). ";
  note += outcome;
  notes.push_back(std::move(note));
  return {};
}

std::vector<std::string> message_id_list(GMimeHeaderList* headers, std::string_view field) {
  std::vector<std::string> ids;
  GMimeHeader* header = gmime::last_header(headers, field);
  if (header == nullptr) return ids;
  const std::string raw = gmime::unfolded_raw_value(header);
  for (std::string_view entry : parse::id_texts(raw, MAX_LIST_ENTRIES_EXAMINED).entries) {
    if (auto id = parse::normalize_message_id(entry)) ids.push_back(std::move(*id));
  }
  return ids;
}

void read_header_fields(GMimeMessage* message, ParsedMessage& parsed) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message));
  // The first Subject, as other readers show it.
  if (GMimeHeader* subject = gmime::first_header(headers, "Subject")) {
    if (g_mime_header_get_raw_value(subject) != nullptr) {
      parsed.subject = parse::shown_header_text(to_valid_utf8(gmime::decoded_header_text(subject)));
    }
  }
  parsed.from = sole_field_addresses(
      headers, "From", "Which of them the sending server checked is not known, so no sender is shown.", parsed.notes);
  std::vector<MailboxAddress> sender =
      sole_field_addresses(headers, "Sender", "None of them is taken as the sender.", parsed.notes);
  if (!sender.empty()) parsed.sender = std::move(sender.front());
  collect_addresses(headers, "To", parsed.to, &parsed.group_names);
  collect_addresses(headers, "Cc", parsed.cc, &parsed.group_names);
  collect_addresses(headers, "Bcc", parsed.bcc, nullptr);
  collect_addresses(headers, "Reply-To", parsed.reply_to, nullptr);

  if (GMimeHeader* id = gmime::last_header(headers, "Message-ID")) {
    const std::string raw = gmime::unfolded_raw_value(id);
    const parse::IdTexts texts = parse::id_texts(raw, SIZE_MAX);
    if (!texts.entries.empty()) parsed.message_id = parse::normalize_message_id(texts.entries.back());
  }
  const std::vector<std::string> in_reply_to = message_id_list(headers, "In-Reply-To");
  if (!in_reply_to.empty()) parsed.in_reply_to = in_reply_to.front();
  std::vector<std::string> references = message_id_list(headers, "References");
  if (references.size() > MAX_REFERENCES) {
    std::vector<std::string> kept;
    kept.reserve(MAX_REFERENCES);
    kept.push_back(std::move(references.front()));
    for (std::size_t i = references.size() - (MAX_REFERENCES - 1); i < references.size(); ++i) {
      kept.push_back(std::move(references[i]));
    }
    references = std::move(kept);
  }
  parsed.references = std::move(references);
  if (GMimeHeader* date = gmime::last_header(headers, "Date")) {
    parsed.date = parse::parse_date(gmime::unfolded_raw_value(date));
  }
}

}  // namespace

std::string mime_part_path(std::string_view parent, std::size_t index) {
  std::string path(parent);
  if (!path.empty()) path.push_back('.');
  path += std::to_string(index + 1);
  return path;
}

Result<ParsedMessage> parse_message(std::span<const std::uint8_t> raw) {
  return parse_message(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

namespace {

// The raw message as the parser reads it; `storage` keeps rewritten input.
Result<GMimeMessage*> construct_message(std::string_view input, std::string& storage) {
  if (input.size() > kMaxMessageBytes) return std::unexpected(limit("raw message exceeds MAX_MESSAGE_BYTES"));
  // A message with bare CRs and no LF at all has CR line ends.
  std::optional<std::string> lf_lines = parse::cr_lines_as_lf(input);
  if (lf_lines) storage = std::move(*lf_lines);
  std::string_view raw = lf_lines ? std::string_view(storage) : input;
  const parse::Prescan prescan = parse::prescan_message(raw);
  if (prescan.refusal) return std::unexpected(limit(*prescan.refusal));
  if (prescan.header_nul_bytes > 0) {
    storage = parse::with_header_nuls_replaced(raw);
    raw = storage;
  }
  gmime::ensure_initialized();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser.get(), gmime::parser_options());
  if (message == nullptr) return std::unexpected(message_parse_failed_error("no header block"));
  return message;
}

constexpr std::size_t kMaxAttachmentWalkDepth = 64;

// The attachment with that index in the listing's order, from the parsed tree.
std::optional<AttachmentContent> content_of_attachment(GMimeMessage* message, std::size_t index) {
  struct Entry {
    GMimeObject* part;
    std::size_t depth;
  };
  // The same order as the listing's walk: children pushed last first, the first taken next.
  std::vector<Entry> stack{{g_mime_message_get_mime_part(message), 1}};
  std::size_t passed = 0;
  auto found = [&](GMimeObject* part, BodyKind kind, std::string_view default_type, std::string bytes) {
    const ParsedAttachment entry = attachment_entry(part, kind, "", default_type);
    return std::optional<AttachmentContent>{AttachmentContent{std::move(bytes), entry.mime_type, entry.filename.name}};
  };
  while (!stack.empty()) {
    const Entry entry = stack.back();
    stack.pop_back();
    if (entry.depth > kMaxAttachmentWalkDepth || entry.part == nullptr) return std::optional<AttachmentContent>{};
    const BodyKind kind = kind_of(entry.part);
    switch (kind) {
      case BodyKind::Multipart: {
        GMimeMultipart* multipart = GMIME_MULTIPART(entry.part);
        const int count = std::max(0, g_mime_multipart_get_count(multipart));
        if (stack.size() + static_cast<std::size_t>(count) > MAX_MIME_PARTS) return std::optional<AttachmentContent>{};
        for (int k = count; k-- > 0;) stack.push_back({g_mime_multipart_get_part(multipart, k), entry.depth + 1});
        break;
      }
      case BodyKind::Message: {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(entry.part));
        if (passed == index) {
          return found(entry.part, kind, "message/rfc822", inner != nullptr ? message_bytes(inner) : std::string());
        }
        ++passed;
        stack.push_back({inner != nullptr ? g_mime_message_get_mime_part(inner) : nullptr, entry.depth + 1});
        break;
      }
      case BodyKind::Binary:
      case BodyKind::InlineBinary:
        if (passed == index) {
          return found(entry.part, kind, "application/octet-stream", decoded_bytes(GMIME_PART(entry.part)));
        }
        ++passed;
        break;
      case BodyKind::Text:
      case BodyKind::Html:
        if (!text_is_attachment(entry.part)) break;
        if (passed == index) {
          return found(entry.part, kind, "text/plain", text_in_utf8(decoded_bytes(GMIME_PART(entry.part)), entry.part));
        }
        ++passed;
        break;
    }
  }
  return std::optional<AttachmentContent>{};
}

// What parse_message answers, from the parsed tree of a message of `raw_size` bytes.
Result<ParsedMessage> parsed_from(GMimeMessage* message, std::size_t raw_size) {
  auto walked = walk(message);
  if (!walked) return std::unexpected(std::move(walked.error()));

  ParsedMessage parsed;
  parsed.attachments = std::move(walked->attachments);
  parsed.part_count = walked->part_count;
  parsed.max_depth = walked->max_depth;
  parsed.raw_size = raw_size;

  Bodies bodies;
  collect_bodies(g_mime_message_get_mime_part(message), false, bodies);

  BodyTexts texts;
  if (!bodies.html.empty()) {
    auto sanitized = sanitized_body(bodies.html, texts);
    if (!sanitized) return std::unexpected(std::move(sanitized.error()));
    parsed.sanitized_html = std::move(sanitized->html);
    parsed.remote_content = std::move(sanitized->remote_content);
  }
  if (!bodies.text.empty()) {
    parsed.text = text_body(bodies.text, texts);
  } else if (parsed.sanitized_html) {
    parsed.text = html_to_text(*parsed.sanitized_html);
  }

  read_header_fields(message, parsed);
  return parsed;
}

}  // namespace

Result<std::optional<AttachmentContent>> attachment_content(std::string_view input, std::size_t index) {
  std::string storage;
  auto constructed = construct_message(input, storage);
  if (!constructed) return std::unexpected(std::move(constructed.error()));
  TreeGuard guard(*constructed);
  return content_of_attachment(*constructed, index);
}

Result<ParsedMessage> parse_message(std::string_view input) {
  std::string storage;
  auto constructed = construct_message(input, storage);
  if (!constructed) return std::unexpected(std::move(constructed.error()));
  TreeGuard guard(*constructed);
  return parsed_from(*constructed, input.size());
}

Result<ListedAttachmentContent> listed_attachment_content(std::string raw, std::size_t index) {
  const std::size_t raw_size = raw.size();
  std::string storage;
  auto constructed = construct_message(raw, storage);
  if (!constructed) return std::unexpected(std::move(constructed.error()));
  TreeGuard guard(*constructed);
  // The parser reads from its own copy: the message's text is not needed again.
  std::string().swap(raw);
  std::string().swap(storage);
  auto parsed = parsed_from(*constructed, raw_size);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return ListedAttachmentContent{std::move(parsed->attachments), content_of_attachment(*constructed, index)};
}

Result<ParsedMessage> parse_message_header(std::string_view input) {
  std::string storage;
  auto constructed = construct_message(input, storage);
  if (!constructed) return std::unexpected(std::move(constructed.error()));
  TreeGuard guard(*constructed);
  ParsedMessage parsed;
  parsed.raw_size = input.size();
  read_header_fields(*constructed, parsed);
  return parsed;
}

std::optional<MailboxAddress> message_sender(const ParsedMessage& parsed) {
  if (!parsed.from.empty()) return parsed.from.front();
  return parsed.sender;
}

}  // namespace larkspine::mail::mime
