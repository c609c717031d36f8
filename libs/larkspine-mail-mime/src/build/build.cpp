#include "larkspine/mail/mime/build.hpp"

#include <larkspine/mail/core/base64.hpp>
#include <larkspine/mail/core/uuid.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "larkspine/mail/mime/filename.hpp"
#include "parse/gmime_support.hpp"
#include "sanitize/url.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime {
namespace {

using gmime::Ref;

bool has_forbidden_byte(std::string_view s) { return has_forbidden_header_byte(s); }

bool has_id_delimiter(std::string_view s) { return s.find_first_of("<> ") != std::string_view::npos; }

constexpr std::array<std::string_view, 14> kReservedHeaders = {
    "to",       "cc",       "bcc",        "from",       "date",        "sender",      "subject",
    "reply-to", "received", "message-id", "references", "in-reply-to", "return-path", "mime-version"};

MailError refused(std::string_view field) { return policy_violation_error(field); }

bool address_valid(const MailboxAddress& address) {
  if (address.display_name && !is_valid_display_name(*address.display_name)) return false;
  if (has_forbidden_byte(address.local_part) || has_forbidden_byte(address.domain)) return false;
  const auto normalized = normalize_mailbox_address(address.local_part + "@" + address.domain);
  return normalized && normalized->local_part == address.local_part && normalized->domain == address.domain &&
         outgoing_domain(address.domain).has_value();
}

std::optional<MailError> validate_list(const std::vector<MailboxAddress>& list, std::string_view field) {
  if (list.size() > MAX_RECIPIENTS_PER_FIELD) return refused(field);
  for (const MailboxAddress& address : list) {
    if (!address_valid(address)) return refused(field);
  }
  return std::nullopt;
}

std::optional<MailError> validate(const OutgoingMessage& m) {
  if (!address_valid(m.from)) return refused("from");
  if (m.sender && !address_valid(*m.sender)) return refused("sender");
  if (auto e = validate_list(m.to, "to")) return e;
  if (auto e = validate_list(m.cc, "cc")) return e;
  if (auto e = validate_list(m.bcc, "bcc")) return e;
  if (auto e = validate_list(m.reply_to, "reply-to")) return e;
  if (has_forbidden_byte(m.subject) || m.subject.size() > MAX_SUBJECT_BYTES) return refused("subject");
  if (m.message_id && (has_forbidden_byte(*m.message_id) || m.message_id->empty() || m.message_id->size() > 998 ||
                       has_id_delimiter(*m.message_id))) {
    return refused("message-id");
  }
  if (m.in_reply_to && (has_forbidden_byte(*m.in_reply_to) || has_id_delimiter(*m.in_reply_to))) {
    return refused("in-reply-to");
  }
  if (m.references.size() > MAX_OUTGOING_REFERENCES) return refused("references");
  for (const std::string& reference : m.references) {
    if (has_forbidden_byte(reference) || has_id_delimiter(reference)) return refused("references");
  }
  for (const auto& [name, value] : m.custom_headers) {
    if (name.empty() || name.size() > MAX_CUSTOM_HEADER_NAME_BYTES) return refused("custom-header-name");
    for (char c : name) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x21 || b > 0x7E || c == ':') return refused("custom-header-name");
    }
    const std::string lower = to_ascii_lower(name);
    if (lower.starts_with("content-") || std::find(kReservedHeaders.begin(), kReservedHeaders.end(),
                                                   std::string_view(lower)) != kReservedHeaders.end()) {
      return refused("custom-header-name");
    }
    if (has_forbidden_byte(value)) return refused("custom-header-value");
  }
  if (m.attachments.size() + m.inline_parts.size() > MAX_OUTGOING_PARTS) return refused("part-count");
  for (const OutgoingAttachment& attachment : m.attachments) {
    if (has_forbidden_byte(attachment.content_type)) return refused("attachment-content-type");
  }
  for (const OutgoingInlinePart& part : m.inline_parts) {
    if (has_forbidden_byte(part.content_type)) return refused("inline-content-type");
    if (has_forbidden_byte(part.content_id) || part.content_id.empty() || has_id_delimiter(part.content_id)) {
      return refused("inline-content-id");
    }
  }
  return std::nullopt;
}

// RFC 2047 section 2: an encoded word is at most 75 characters, a line that
// holds one at most 76.
constexpr std::size_t kMaxEncodedLine = 76;
constexpr std::size_t kMaxEncodedWord = 72;       // 45 bytes in 60 Base64 characters, within 75
constexpr std::size_t kEncodedWordOverhead = 12;  // "=?UTF-8?B?" and "?="

bool printable_ascii(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return false;
  }
  return true;
}

// The address as written into a header: local part, "@" and the domain in its
// ASCII form (validated before).
std::string header_address(const MailboxAddress& address) {
  return address.local_part + "@" + outgoing_domain(address.domain).value_or(address.domain);
}

// RFC 2047 encoded words (Base64, UTF-8) of valid UTF-8 `value`, cut on
// character boundaries: the first at most `first_word` characters long when a
// character fits in that, every other at most 72.
std::vector<std::string> encoded_words(std::string_view value, std::size_t first_word = kMaxEncodedWord) {
  std::vector<std::string> words;
  std::size_t budget = std::min(first_word, kMaxEncodedWord);
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t payload = budget > kEncodedWordOverhead ? (budget - kEncodedWordOverhead) / 4 * 3 : 0;
    std::size_t end = std::min(value.size(), pos + payload);
    while (end < value.size() && end > pos && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    budget = kMaxEncodedWord;  // 45 bytes: room for any character
    if (end == pos) continue;  // not one character fits on the first line: the word starts the next
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data() + pos);
    words.push_back("=?UTF-8?B?" + base64_encode(std::span<const std::uint8_t>(bytes, end - pos)) + "?=");
    pos = end;
  }
  return words;
}

// The raw value of a field named `name` (what follows its colon): the tokens
// joined by blanks, folded before a token that would take its line past 76
// characters; a token is never cut.
std::string folded_value(std::string_view name, const std::vector<std::string>& tokens) {
  std::string out;
  std::size_t line = name.size() + 1;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (line + 1 + tokens[i].size() > kMaxEncodedLine) {
      out += "\n";
      line = 0;
    }
    out += ' ';
    out += tokens[i];
    line += 1 + tokens[i].size();
  }
  out += "\n";
  return out;
}

// Room for the first word of a field named `name`: "Name: " before it.
std::size_t first_word_room(std::string_view name) {
  const std::size_t used = name.size() + 2;
  return used < kMaxEncodedLine ? kMaxEncodedLine - used : 0;
}

// The last field of `name` in the object's own header: the one just added.
GMimeHeader* last_field(GMimeObject* object, const char* name) {
  GMimeHeaderList* headers = g_mime_object_get_header_list(object);
  for (int i = g_mime_header_list_get_count(headers) - 1; i >= 0; --i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) == 0) return header;
  }
  return nullptr;
}

// Writes `value` as the field's text: printable ASCII as the library writes
// it, anything else as encoded words of at most 75 characters (the library's
// own encoder makes longer ones). The library also encodes ASCII text that it
// cannot fold (a run longer than a line) or that holds "=?"; such text is
// written in our own words too, so it stays within 75 and decodes back exactly.
void set_text_field(GMimeObject* object, const char* name, std::string_view value, bool append) {
  const std::string text = to_valid_utf8(value);
  const bool ascii = printable_ascii(text);
  if (append) {
    g_mime_object_append_header(object, name, ascii ? text.c_str() : "", nullptr);
  } else {
    g_mime_object_set_header(object, name, ascii ? text.c_str() : "", nullptr);
  }
  GMimeHeader* header = last_field(object, name);
  if (header == nullptr) return;
  if (ascii) {
    const char* written = g_mime_header_get_raw_value(header);
    if (written == nullptr || std::string_view(written).find("=?") == std::string_view::npos) return;
  }
  g_mime_header_set_raw_value(header, folded_value(name, encoded_words(text, first_word_room(name))).c_str());
}

// Adds the addresses to the list (the library keeps the field's value in
// step); a display name that is not printable ASCII is then written again by
// hand, in encoded words of at most 75 characters.
void add_addresses(GMimeObject* object, const char* field, InternetAddressList* list,
                   const std::vector<MailboxAddress>& addresses) {
  bool own_encoding = false;
  for (const MailboxAddress& address : addresses) {
    const std::string addr = header_address(address);
    Ref<InternetAddress> mailbox(
        internet_address_mailbox_new(address.display_name ? address.display_name->c_str() : nullptr, addr.c_str()));
    internet_address_set_charset(mailbox.get(), "utf-8");
    internet_address_list_add(list, mailbox.get());
    own_encoding = own_encoding || (address.display_name && !printable_ascii(*address.display_name));
  }
  if (!own_encoding) return;
  GMimeHeader* header = last_field(object, field);
  if (header == nullptr) return;
  GMimeFormatOptions* format = g_mime_format_options_get_default();
  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const MailboxAddress& address = addresses[i];
    InternetAddress* written = internet_address_list_get_address(list, static_cast<int>(i));
    if (address.display_name && !printable_ascii(*address.display_name)) {
      const std::string name = to_valid_utf8(*address.display_name);
      const std::size_t room = tokens.empty() ? first_word_room(field) : kMaxEncodedWord;
      for (std::string& word : encoded_words(name, room)) tokens.push_back(std::move(word));
      Ref<InternetAddress> bare(
          internet_address_mailbox_new(nullptr, internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(written))));
      char* addr_spec = internet_address_to_string(bare.get(), format, TRUE);
      tokens.push_back("<" + std::string(addr_spec) + ">");
      g_free(addr_spec);
    } else {
      char* text = internet_address_to_string(written, format, TRUE);
      tokens.emplace_back(text);
      g_free(text);
    }
    if (i + 1 < addresses.size()) tokens.back().push_back(',');
  }
  g_mime_header_set_raw_value(header, folded_value(field, tokens).c_str());
}

// Text in its canonical form: every line end CRLF, also inside Base64.
std::string crlf_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      out += "\r\n";
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The content goes in as UTF-8 bytes (GMime's own text setter would pick a
// narrower charset); the writer picks the transfer encoding.
GMimeObject* text_part(std::string_view subtype, const std::string& content) {
  GMimeTextPart* part = g_mime_text_part_new_with_subtype(std::string(subtype).c_str());
  const std::string body = crlf_newlines(to_valid_utf8(content));
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(body.data(), body.size()));
  Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(GMIME_PART(part), wrapper.get());
  g_mime_text_part_set_charset(part, "utf-8");
  g_mime_part_set_content_encoding(
      GMIME_PART(part), g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT));
  return GMIME_OBJECT(part);
}

GMimeObject* binary_part(const std::string& content_type, const std::vector<std::uint8_t>& bytes) {
  GMimePart* part = g_mime_part_new();
  Ref<GMimeContentType> type(g_mime_content_type_parse(gmime::parser_options(), content_type.c_str()));
  if (type) g_mime_object_set_content_type(GMIME_OBJECT(part), type.get());
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  Ref<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
  g_mime_part_set_content(part, wrapper.get());
  g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
  return GMIME_OBJECT(part);
}

// A file name that every receiver reads as it stands in a quoted parameter:
// letters, digits, blanks and punctuation that no reader takes for quoting,
// escaping, a parameter's end, an RFC 2231 marker or an encoded word, short
// enough for one line.
bool plain_file_name(std::string_view name) {
  constexpr std::size_t kMaxPlainName = 60;
  if (name.size() > kMaxPlainName) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return text::is_ascii_alnum(c) || std::string_view(" .,-_+()[]!#&@^~").find(c) != std::string_view::npos;
  });
}

// The value of a Content-Disposition field whose filename parameter is
// written in RFC 2231 form: UTF-8 in percent escapes, in numbered sections
// cut on character boundaries so that no line passes 78 characters. The
// library would write a short ASCII name quoted, and receivers decode an
// encoded word even there.
std::string rfc2231_disposition(std::string_view type, std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  constexpr std::size_t kMaxSection = 78 - std::string_view(" filename*99*=utf-8'';").size();
  std::vector<std::string> sections(1);
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t end = pos + 1;
    while (end < name.size() && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) ++end;
    std::string escaped;
    for (std::size_t i = pos; i < end; ++i) {
      const char c = name[i];
      if (text::is_ascii_alnum(c) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
        escaped.push_back(c);
      } else {
        escaped.push_back('%');
        escaped.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        escaped.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
      }
    }
    if (sections.back().size() + escaped.size() > kMaxSection) sections.emplace_back();
    sections.back() += escaped;
    pos = end;
  }
  std::string value = " " + std::string(type) + ";";
  if (sections.size() == 1) return value + "\n filename*=utf-8''" + sections.front() + "\n";
  for (std::size_t i = 0; i < sections.size(); ++i) {
    value += "\n filename*" + std::to_string(i) + "*=" + (i == 0 ? "utf-8''" : "") + sections[i];
    if (i + 1 < sections.size()) value.push_back(';');
  }
  return value + "\n";
}

void set_disposition(GMimeObject* part, const char* type, const std::string* filename) {
  Ref<GMimeContentDisposition> disposition(g_mime_content_disposition_new());
  g_mime_content_disposition_set_disposition(disposition.get(), type);
  if (filename != nullptr) {
    g_mime_content_disposition_set_parameter(disposition.get(), "filename", filename->c_str());
    GMimeParam* param =
        g_mime_param_list_get_parameter(g_mime_content_disposition_get_parameters(disposition.get()), "filename");
    if (param != nullptr) g_mime_param_set_charset(param, "utf-8");
  }
  g_mime_object_set_content_disposition(part, disposition.get());
  // Any name but a plain one goes out RFC 2231-encoded: receivers take
  // quotes, backslashes and "=?" inside a quoted name for syntax.
  if (filename == nullptr || plain_file_name(*filename)) return;
  if (GMimeHeader* header = last_field(part, "Content-Disposition")) {
    g_mime_header_set_raw_value(header, rfc2231_disposition(type, *filename).c_str());
  }
}

// A text attachment names the charset of its bytes: US-ASCII or UTF-8 when
// they are that; bytes of any other charset cannot be told apart, so no
// charset is claimed for them. A charset the caller gave stays.
void set_text_charset(GMimeObject* part, const std::vector<std::uint8_t>& bytes) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type == nullptr || !g_mime_content_type_is_type(type, "text", "*")) return;
  if (g_mime_content_type_get_parameter(type, "charset") != nullptr) return;
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (std::all_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    g_mime_content_type_set_parameter(type, "charset", "us-ascii");
  } else if (is_valid_utf8(content)) {
    g_mime_content_type_set_parameter(type, "charset", "utf-8");
  }
}

GMimeMultipart* container(const char* subtype, GMimeObject* first) {
  GMimeMultipart* multipart = g_mime_multipart_new_with_subtype(subtype);
  g_mime_multipart_add(multipart, first);
  g_object_unref(first);
  return multipart;
}

GMimeObject* body_tree(const OutgoingMessage& m) {
  GMimeObject* base = nullptr;
  if (m.body_text && m.body_html) {
    GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
    GMimeObject* plain = text_part("plain", *m.body_text);
    GMimeObject* html = text_part("html", *m.body_html);
    g_mime_multipart_add(alternative, plain);
    g_mime_multipart_add(alternative, html);
    g_object_unref(plain);
    g_object_unref(html);
    base = GMIME_OBJECT(alternative);
  } else if (m.body_html) {
    base = text_part("html", *m.body_html);
  } else {
    base = text_part("plain", m.body_text.value_or(std::string()));
  }
  if (!m.inline_parts.empty()) {
    GMimeMultipart* related = container("related", base);
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(related), "type", "multipart/alternative");
    for (const OutgoingInlinePart& inline_part : m.inline_parts) {
      GMimeObject* part = binary_part(inline_part.content_type, inline_part.bytes);
      set_disposition(part, "inline", nullptr);
      g_mime_object_set_content_id(part, inline_part.content_id.c_str());
      g_mime_multipart_add(related, part);
      g_object_unref(part);
    }
    base = GMIME_OBJECT(related);
  }
  if (!m.attachments.empty()) {
    GMimeMultipart* mixed = container("mixed", base);
    for (const OutgoingAttachment& attachment : m.attachments) {
      GMimeObject* part = binary_part(attachment.content_type, attachment.bytes);
      set_text_charset(part, attachment.bytes);
      const std::string name =
          safe_attachment_filename(std::string_view(attachment.filename), PathSeparators::SlashOnly).name;
      set_disposition(part, "attachment", &name);
      g_mime_multipart_add(mixed, part);
      g_object_unref(part);
    }
    base = GMIME_OBJECT(mixed);
  }
  return base;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> outgoing_domain(std::string_view domain) {
  if (std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(domain);
  }
  // The URL host rules would read "%" as an escape and brackets as an address literal.
  if (domain.find_first_of("%[]") != std::string_view::npos) return std::nullopt;
  auto ascii = url::parse_special_host(domain);
  if (!ascii) return std::nullopt;
  // A name that maps to digits and dots was turned into an IPv4 address: no mail domain.
  if (ascii->find_first_not_of("0123456789.") == std::string::npos) return std::nullopt;
  return ascii;
}

bool has_forbidden_header_byte(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\0' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; });
}

bool is_valid_display_name(std::string_view name) {
  return !has_forbidden_header_byte(name) && name.size() <= MAX_DISPLAY_NAME_BYTES;
}

std::string new_uuid_v4(std::string_view domain) {
  const Uuid uuid = larkspine::mail::new_uuid_v4();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(33 + domain.size());
  for (std::uint8_t byte : uuid.bytes) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0xF]);
  }
  id.push_back('@');
  id.append(domain);
  return id;
}

namespace {

// An output stream that appends what GMime writes to a std::string, so the
// message is written once into the string it is returned in.
struct StringStream {
  GMimeStream parent;
  std::string* out;
};
struct StringStreamClass {
  GMimeStreamClass parent_class;
};

G_DEFINE_TYPE(StringStream, string_stream, GMIME_TYPE_STREAM)

StringStream* as_string_stream(GMimeStream* stream) { return reinterpret_cast<StringStream*>(stream); }

ssize_t string_stream_write(GMimeStream* stream, const char* buf, std::size_t len) {
  as_string_stream(stream)->out->append(buf, len);
  stream->position += static_cast<gint64>(len);
  return static_cast<ssize_t>(len);
}
ssize_t string_stream_read(GMimeStream*, char*, std::size_t) { return -1; }
int string_stream_done(GMimeStream*) { return 0; }
gboolean string_stream_eos(GMimeStream*) { return TRUE; }
int string_stream_reset(GMimeStream*) { return -1; }
gint64 string_stream_seek(GMimeStream*, gint64, GMimeSeekWhence) { return -1; }
gint64 string_stream_tell(GMimeStream* stream) { return stream->position; }
gint64 string_stream_length(GMimeStream* stream) { return static_cast<gint64>(as_string_stream(stream)->out->size()); }
GMimeStream* string_stream_substream(GMimeStream*, gint64, gint64) { return nullptr; }

void string_stream_class_init(StringStreamClass* klass) {
  GMimeStreamClass* stream = GMIME_STREAM_CLASS(klass);
  stream->read = string_stream_read;
  stream->write = string_stream_write;
  stream->flush = string_stream_done;
  stream->close = string_stream_done;
  stream->eos = string_stream_eos;
  stream->reset = string_stream_reset;
  stream->seek = string_stream_seek;
  stream->tell = string_stream_tell;
  stream->length = string_stream_length;
  stream->substream = string_stream_substream;
}

void string_stream_init(StringStream* stream) { stream->out = nullptr; }

// `out` must outlive the stream.
GMimeStream* new_string_stream(std::string& out) {
  auto* stream = static_cast<StringStream*>(g_object_new(string_stream_get_type(), nullptr));
  stream->out = &out;
  g_mime_stream_construct(GMIME_STREAM(stream), 0, -1);
  return GMIME_STREAM(stream);
}

// `owned`: the same message, whose part contents are let go once the tree
// holds its copy of them, so a large attachment is held once at a time.
Result<std::string> build_message(const OutgoingMessage& m, OutgoingMessage* owned) {
  if (auto refusal = validate(m)) return std::unexpected(std::move(*refusal));
  gmime::ensure_initialized();

  Ref<GMimeMessage> message(g_mime_message_new(FALSE));
  GMimeObject* object = GMIME_OBJECT(message.get());
  const std::string message_id =
      "<" + (m.message_id ? *m.message_id : new_uuid_v4(outgoing_domain(m.from.domain).value_or(m.from.domain))) + ">";
  g_mime_object_append_header(object, "Message-ID", message_id.c_str(), nullptr);
  GDateTime* date = g_date_time_new_from_unix_utc(m.date.value_or(now_seconds()));
  if (date == nullptr) date = g_date_time_new_from_unix_utc(0);
  g_mime_message_set_date(message.get(), date);
  g_date_time_unref(date);

  add_addresses(object, "From", g_mime_message_get_from(message.get()), {m.from});
  if (m.sender) add_addresses(object, "Sender", g_mime_message_get_sender(message.get()), {*m.sender});
  if (!m.to.empty()) {
    add_addresses(object, "To", g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), m.to);
  }
  if (!m.cc.empty()) {
    add_addresses(object, "Cc", g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), m.cc);
  }
  if (!m.reply_to.empty()) add_addresses(object, "Reply-To", g_mime_message_get_reply_to(message.get()), m.reply_to);
  if (!m.bcc.empty() && m.include_bcc) {
    add_addresses(object, "Bcc", g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_BCC), m.bcc);
  }
  if (!m.subject.empty()) set_text_field(object, "Subject", m.subject, false);
  if (m.in_reply_to) {
    g_mime_object_append_header(object, "In-Reply-To", ("<" + *m.in_reply_to + ">").c_str(), nullptr);
  }
  if (!m.references.empty()) {
    std::string references;
    for (const std::string& reference : m.references) {
      if (!references.empty()) references.push_back(' ');
      references += "<" + reference + ">";
    }
    g_mime_object_append_header(object, "References", references.c_str(), nullptr);
  }
  for (const auto& [name, value] : m.custom_headers) set_text_field(object, name.c_str(), value, true);

  // Room for the written message: Base64 in 76-character lines for the parts,
  // the texts as they are, and a margin for the header fields.
  std::size_t expected = 8192 + m.body_text.value_or("").size() + m.body_html.value_or("").size();
  const auto add_encoded = [&](std::size_t bytes) { expected += 1024 + (bytes + 2) / 3 * 4 / 76 * 78 + 80; };
  for (const OutgoingAttachment& attachment : m.attachments) add_encoded(attachment.bytes.size());
  for (const OutgoingInlinePart& part : m.inline_parts) add_encoded(part.bytes.size());

  GMimeObject* body = body_tree(m);
  g_mime_message_set_mime_part(message.get(), body);
  g_object_unref(body);
  if (owned != nullptr) {
    std::vector<OutgoingAttachment>().swap(owned->attachments);
    std::vector<OutgoingInlinePart>().swap(owned->inline_parts);
  }

  GMimeFormatOptions* format = g_mime_format_options_new();
  g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
  std::string text;
  text.reserve(expected);
  Ref<GMimeStream> out(new_string_stream(text));
  const gssize written = g_mime_object_write_to_stream(object, format, out.get());
  g_mime_format_options_free(format);
  if (written < 0) return std::unexpected(internal_error("mime serialisation failed"));
  return text;
}

}  // namespace

Result<std::string> build_outgoing_message(const OutgoingMessage& message) { return build_message(message, nullptr); }

Result<std::string> build_outgoing_message(OutgoingMessage&& message) { return build_message(message, &message); }

Result<std::string> build_draft_message(OutgoingMessage message) {
  message.include_bcc = true;
  return build_outgoing_message(std::move(message));
}

}  // namespace larkspine::mail::mime
