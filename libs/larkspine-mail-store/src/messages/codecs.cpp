/*
 * Turns flags, bodies, recipients and string lists into JSON text and back, and checks the
 * integers and state names that are stored in plain columns. Encoders fill a JsonWriter and end in
 * finish; decoders hand a small reader function to decode_with, which parses the text first.
 * Either way a failure comes back as an error of the given area, never as a partly filled value.
 * Encoders and decoders must agree on the field names, because text written by one is later read
 * by the other.
 */
#include <array>
#include <limits>

#include "accounts/codecs_internal.hpp"
#include "messages/internal.hpp"
#include "sql/enum_names.hpp"
#include "sql/json_read.hpp"
#include "sql/json_write.hpp"
#include "sql/store_errors.hpp"

namespace larkspine::mail::store {
namespace {

using detail::kMessagesArea;

// These names are what the body_state column holds. Changing one makes rows already stored under
// the old name fail to decode.
constexpr detail::EnumNames<BodyState, 4> kBodyStates{{"HeadersOnly", "Downloaded", "Failed", "Skipped"}};
// The order matters: decode_flags_json pairs the first five names with its bool targets by index,
// so keywords has to stay last.
constexpr std::array<std::string_view, 6> kFlagsFields = {"seen",    "answered", "flagged",
                                                          "deleted", "draft",    "keywords"};
constexpr std::array<std::string_view, 2> kBodyFields = {"text", "sanitized_html"};
// Same order as the list pointers in decode_sealed_recipients_json, which matches them by index.
constexpr std::array<std::string_view, 3> kRecipientsFields = {"to", "cc", "bcc"};

// All or nothing: the first bad address fails the whole list. An empty array gives an empty list,
// but a value that is not an array is an error.
std::expected<std::vector<MailboxAddress>, json::Error> read_address_list(const json::Json& value) {
  if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
  std::vector<MailboxAddress> addresses;
  addresses.reserve(value.size());
  for (const auto& item : value) {
    auto address = detail::read_mailbox_address(item);
    if (!address) return std::unexpected(address.error());
    addresses.push_back(std::move(*address));
  }
  return addresses;
}

void write_address_list(detail::JsonWriter& out, const std::vector<MailboxAddress>& addresses) {
  out.raw('[');
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // The comma goes before every item but the first, so two addresses give [a,b] and an empty
    // list gives [].
    if (i != 0) out.raw(',');
    detail::write_mailbox_address(out, addresses[i]);
  }
  out.raw(']');
}

// Consumes the writer, so nothing can be added afterwards. The area serves only to label an
// encoding error.
Result<std::string> finish(detail::JsonWriter&& out, std::string_view area) {
  auto text = std::move(out).finish();
  if (!text) return std::unexpected(detail::json_encode_failed(area, text.error()));
  return std::move(*text);
}

// Parses the whole text and applies `read`; any failure is the area's decode error.
template <class F>
auto decode_with(std::string_view area, std::string_view text, F read)
    -> Result<typename decltype(read(std::declval<const json::Json&>()))::value_type> {
  // The result type is taken from the expected type that `read` returns, so a reader must return a
  // std::expected whose error json_decode_failed accepts.
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(detail::json_decode_failed(area, value.error()));
  auto decoded = read(*value);
  if (!decoded) return std::unexpected(detail::json_decode_failed(area, decoded.error()));
  return std::move(*decoded);
}

}  // namespace

std::string_view body_state_name(BodyState state) { return kBodyStates.name(state); }

Result<std::string> encode_flags_json(const Flags& flags) {
  detail::JsonWriter out;
  out.raw('{');
  // The true marks the first key of the object; the later keys leave it out. A key added in front
  // of this one must take it over.
  out.key("seen", true);
  out.boolean(flags.seen);
  out.key("answered");
  out.boolean(flags.answered);
  out.key("flagged");
  out.boolean(flags.flagged);
  out.key("deleted");
  out.boolean(flags.deleted);
  out.key("draft");
  out.boolean(flags.draft);
  out.key("keywords");
  out.string_list(flags.keywords);
  out.raw('}');
  return finish(std::move(out), kMessagesArea);
}

Result<std::string> encode_message_body_json(const MessageBody& body) {
  detail::JsonWriter out;
  out.raw('{');
  // Both keys are written even when the body lacks that part.
  out.key("text", true);
  out.optional_string(body.text);
  out.key("sanitized_html");
  out.optional_string(body.sanitized_html);
  out.raw('}');
  return finish(std::move(out), kMessagesArea);
}

Result<std::string> encode_address_list_json(const std::vector<MailboxAddress>& addresses) {
  detail::JsonWriter out;
  write_address_list(out, addresses);
  return finish(std::move(out), kMessagesArea);
}

// The area is a parameter here, unlike in the encoders above, so that errors can name the area of
// the caller.
Result<std::string> encode_string_list_json(std::string_view area, const std::vector<std::string>& items) {
  detail::JsonWriter out;
  out.string_list(items);
  return finish(std::move(out), area);
}

Result<std::vector<std::string>> decode_string_list_json(std::string_view area, std::string_view text) {
  return decode_with(area, text, [](const json::Json& value) { return detail::read_string_list(value); });
}

// SQLite integers are signed 64-bit. 9223372036854775807 is stored as it is, while
// 9223372036854775808 is refused, since the cast would make it negative and decode_message_row
// rejects negative sizes and revisions. No value stays no value, which the upsert binds as an
// optional integer.
Result<std::optional<std::int64_t>> to_stored_integer(std::optional<std::uint64_t> value, std::string_view word) {
  if (!value) return std::optional<std::int64_t>{};
  if (*value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        detail::integer_out_of_range(detail::kTargetMessages, kMessagesArea, word, std::to_string(*value)));
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(*value));
}

namespace detail {

std::optional<BodyState> parse_body_state(std::string_view name) { return kBodyStates.parse(name); }

// The key names must match kRecipientsFields, as the decoder requires all three lists, even empty
// ones.
Result<std::string> encode_sealed_recipients_json(const SealedRecipients& recipients) {
  JsonWriter out;
  out.raw('{');
  out.key("to", true);
  write_address_list(out, recipients.to);
  out.key("cc");
  write_address_list(out, recipients.cc);
  out.key("bcc");
  write_address_list(out, recipients.bcc);
  out.raw('}');
  return finish(std::move(out), kMessagesArea);
}

Result<Flags> decode_flags_json(std::string_view text) {
  return decode_with(kMessagesArea, text, [](const json::Json& value) -> std::expected<Flags, json::Error> {
    auto reader = json::ObjectReader::open(value, kFlagsFields, "Flags");
    if (!reader) return std::unexpected(reader.error());
    Flags flags;
    // One target per name, in the order of kFlagsFields. A new flag needs an entry in both and a
    // higher loop bound.
    bool* targets[] = {&flags.seen, &flags.answered, &flags.flagged, &flags.deleted, &flags.draft};
    for (std::size_t i = 0; i < 5; ++i) {
      // A missing flag is an error rather than false, so incomplete text cannot pass for an
      // unread, unflagged message.
      auto flag = reader->required_bool(kFlagsFields[i]);
      if (!flag) return std::unexpected(flag.error());
      *targets[i] = *flag;
    }
    auto keywords = reader->required_value("keywords");
    if (!keywords) return std::unexpected(keywords.error());
    // The first star unwraps the expected, the second reaches the JSON value it refers to.
    auto list = read_string_list(**keywords);
    if (!list) return std::unexpected(list.error());
    flags.keywords = std::move(*list);
    return flags;
  });
}

Result<MessageBody> decode_message_body_json(std::string_view text) {
  return decode_with(kMessagesArea, text, [](const json::Json& value) -> std::expected<MessageBody, json::Error> {
    auto reader = json::ObjectReader::open(value, kBodyFields, "MessageBody");
    if (!reader) return std::unexpected(reader.error());
    // Read as optional, unlike the flags: a body may have just text, just HTML, or neither.
    auto body_text = reader->optional_string("text");
    if (!body_text) return std::unexpected(body_text.error());
    auto html = reader->optional_string("sanitized_html");
    if (!html) return std::unexpected(html.error());
    return MessageBody{std::move(*body_text), std::move(*html)};
  });
}

Result<SealedRecipients> decode_sealed_recipients_json(std::string_view text) {
  return decode_with(kMessagesArea, text, [](const json::Json& value) -> std::expected<SealedRecipients, json::Error> {
    auto reader = json::ObjectReader::open(value, kRecipientsFields, "SealedRecipients");
    if (!reader) return std::unexpected(reader.error());
    SealedRecipients recipients;
    std::vector<MailboxAddress>* lists[] = {&recipients.to, &recipients.cc, &recipients.bcc};
    for (std::size_t i = 0; i < 3; ++i) {
      // Each list has to be present; a message without bcc still carries an empty bcc array.
      auto list_value = reader->required_value(kRecipientsFields[i]);
      if (!list_value) return std::unexpected(list_value.error());
      auto list = read_address_list(**list_value);
      if (!list) return std::unexpected(list.error());
      *lists[i] = std::move(*list);
    }
    return recipients;
  });
}

Result<std::vector<MailboxAddress>> decode_address_list_json(std::string_view text) {
  return decode_with(kMessagesArea, text, [](const json::Json& value) { return read_address_list(value); });
}

}  // namespace detail
}  // namespace larkspine::mail::store
