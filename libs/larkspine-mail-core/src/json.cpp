/*
 * Parses and writes JSON and reads typed values out of it, handing failures back as return values
 * rather than exceptions. Text enters through parse_strict, which adds limits the library does not
 * enforce by itself: no repeated member, bounded nesting and bounded object size. An ObjectReader
 * is then opened on a parsed value and looks its fields up by name, whether the value is an object
 * or an array. Output goes through the library's writers, or through append_string, which adds one
 * quoted string to a buffer.
 */
#include "larkspine/mail/core/json.hpp"

#include "larkspine/mail/core/text.hpp"

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace larkspine::mail::json {
namespace {

// Thrown from the parse callback and caught in parse_strict. The name is copied because the
// parser's own string is gone once the handler runs.
struct DuplicateMember {
  std::string name;
};
struct TooDeep {};
struct TooManyMembers {};

// Accepted values are copied, compared and written recursively; deeper input
// would overflow the stack there.
constexpr int kMaxDepth = 128;

std::string quoted_field(std::string_view name) { return "`" + std::string(name) + "`"; }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Whether any byte of the word is below 0x20, '"' or '\\': the bytes a JSON
// string escapes (bytes from 0x80 up are never flagged by these tests).
bool needs_escape(std::uint64_t word) {
  // A byte under 0x20 borrows and gains its top bit: 0x1f - 0x20 gives 0xff, while 0x20 - 0x20
  // gives 0. The ~word term drops bytes that had the top bit already. A borrow can also flag the
  // byte above a real hit, so the result tells that there is a hit, not where.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t has_quote = (quote - kOnes) & ~quote & kHighs;
  const std::uint64_t has_backslash = (backslash - kOnes) & ~backslash & kHighs;
  return (below_space | has_quote | has_backslash) != 0;
}

}  // namespace

std::expected<Json, Error> parse_strict(std::string_view text) { return parse_strict(text, ParseLimits{}); }

std::expected<Json, Error> parse_strict(std::string_view text, ParseLimits limits) {
  // The library skips a leading byte-order mark and stops at a NUL byte as if
  // the text ended there; neither is JSON, so both are refused first.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(Error("invalid JSON at byte 1"));
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return std::unexpected("invalid JSON at byte " + std::to_string(nul + 1));
  }
  // One set of member names per open object, to refuse a repeated member.
  std::vector<std::set<std::string>> open_objects;
  const Json::parser_callback_t on_event = [&open_objects, limits](int depth, Json::parse_event_t event,
                                                                   Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::array_start:
        // The outermost container arrives with depth 0, so 128 nested containers pass and the
        // 129th is refused. Arrays and objects count together.
        if (depth >= kMaxDepth) throw TooDeep{};
        break;
      case Json::parse_event_t::object_start:
        if (depth >= kMaxDepth) throw TooDeep{};
        // Each object gets its own set, so {"a":{"a":1}} is accepted: the two names belong to
        // different objects.
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        if (open_objects.empty()) break;
        // Checked before the insertion: with a limit of 2 the third key is refused, and reported
        // as too many members even if it repeats an earlier name.
        if (open_objects.back().size() >= limits.max_object_members) throw TooManyMembers{};
        if (!open_objects.back().insert(name).second) throw DuplicateMember{name};
        break;
      }
      default:
        break;
    }
    // Returning false would make the library drop the value and carry on, so refusals are thrown
    // instead.
    return true;
  };
  try {
    // Among the handlers below, the library's base exception has to stay last, or it would catch
    // the more specific ones too.
    return Json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateMember& duplicate) {
    return std::unexpected("duplicate field " + quoted_field(duplicate.name));
  } catch (const TooManyMembers&) {
    return std::unexpected("invalid JSON: an object with more than " + std::to_string(limits.max_object_members) +
                           " members");
  } catch (const TooDeep&) {
    return std::unexpected("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
  } catch (const nlohmann::json::parse_error& e) {
    // The library's own text quotes the input; only the position is kept.
    return std::unexpected("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const nlohmann::json::out_of_range&) {
    return std::unexpected(Error("invalid JSON: number out of range"));
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(Error("invalid JSON"));
  }
}

std::expected<std::string, Error> write_compact(const Json& value) {
  try {
    // An indent of -1 keeps everything on one line, and non-ASCII characters are written as they
    // are. The strict handler throws on malformed UTF-8, where the library's other handlers would
    // alter the text.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::unexpected(Error("invalid UTF-8 in a string value"));
  }
}

std::expected<std::string, Error> write_pretty(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::unexpected(Error("invalid UTF-8 in a string value"));
  }
}

std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "floating point";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

Error invalid_type(const Json& value, std::string_view expected) {
  return "invalid type: " + std::string(type_name(value)) + ", expected " + std::string(expected);
}

std::string_view integer_type_name(bool is_signed, std::size_t bytes) {
  switch (bytes) {
    case 1:
      return is_signed ? "i8" : "u8";
    case 2:
      return is_signed ? "i16" : "u16";
    case 4:
      return is_signed ? "i32" : "u32";
    default:
      return is_signed ? "i64" : "u64";
  }
}

// Accepts an object, or an array holding one element per listed field in the same order. The exact
// length check is what lets find index the array without a bounds test. The reader keeps a pointer
// to the value, so the value must outlive it.
std::expected<ObjectReader, Error> ObjectReader::open(const Json& value, std::span<const std::string_view> fields,
                                                      std::string_view record_name) {
  ObjectReader reader;
  reader.fields_ = fields;
  if (value.is_object()) {
    reader.object_ = &value;
    return reader;
  }
  if (value.is_array()) {
    if (value.size() != fields.size()) {
      return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                             std::string(record_name) + " with " + std::to_string(fields.size()) + " elements");
    }
    reader.array_ = &value;
    return reader;
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
}

// Returns null when the field is absent. With fields id and name and the array [7, "x"], name is
// found at index 1 and yields "x". The object form does not consult the field list at all.
const Json* ObjectReader::find(std::string_view name) const {
  if (object_ != nullptr) {
    const auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i] == name) return &(*array_)[i];
  }
  return nullptr;
}

// Only absence is an error here. A member that is present but null is returned, and
// required_string and required_bool then refuse it as the wrong type.
std::expected<const Json*, Error> ObjectReader::required_value(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr) return std::unexpected("missing field " + quoted_field(name));
  return value;
}

std::expected<std::string, Error> read_string(const Json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::string, Error> ObjectReader::required_string(std::string_view name) const {
  auto value = required_value(name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string())
    return std::unexpected(invalid_type(**value, "a string") + " in field " + quoted_field(name));
  return (*value)->get<std::string>();
}

std::expected<std::optional<std::string>, Error> ObjectReader::optional_string(std::string_view name) const {
  const Json* value = find(name);
  // Unlike in the required readers, an explicit null counts as a missing field; other types are
  // still errors.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return std::unexpected(invalid_type(*value, "a string") + " in field " + quoted_field(name));
  return std::optional<std::string>{value->get<std::string>()};
}

std::expected<bool, Error> ObjectReader::required_bool(std::string_view name) const {
  auto value = required_value(name);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean())
    return std::unexpected(invalid_type(**value, "a boolean") + " in field " + quoted_field(name));
  return (*value)->get<bool>();
}

std::expected<std::optional<bool>, Error> ObjectReader::optional_bool(std::string_view name) const {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::optional<bool>{};
  if (!value->is_boolean())
    return std::unexpected(invalid_type(*value, "a boolean") + " in field " + quoted_field(name));
  return std::optional<bool>{value->get<bool>()};
}

// Returns the position in names, so callers depend on the order of that list. A variant may be a
// plain string or an object with one null member: "a" and {"a": null} read the same.
std::expected<std::size_t, Error> read_enum(const Json& value, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    return std::unexpected(invalid_type(value, "a variant name"));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  return std::unexpected(Error("unknown variant"));
}

bool append_string(std::string& out, std::string_view text) {
  // Checked before anything is appended, so out is unchanged when this returns false.
  if (!is_valid_utf8(text)) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Runs of characters that need no escape are copied whole: message bodies
  // are mostly such runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Eight bytes at a time while none of them needs an escape.
    while (text.size() - i >= sizeof(std::uint64_t)) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, sizeof word);
      // The test does not say which of the eight bytes was hit, so the code below advances one
      // byte at a time until it gets there.
      if (needs_escape(word)) break;
      i += sizeof word;
    }
    // The word loop can consume the text to its very end, and text[i] would then read past it.
    if (i == text.size()) break;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain run before this byte and starts the next one after it. For a"b that copies
    // a, adds the escape, and leaves b to the final append.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0x0f];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
  return true;
}

}  // namespace larkspine::mail::json
