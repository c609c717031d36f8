/*
 * Turns the text of single header fields into checked values: message ids, dates, quoted
 * addresses, media types and text fit to show. Ids take two steps: id_texts cuts a field into
 * views of the caller's string, which must outlive them, and a normalize function then checks one
 * entry and copies it. parse_date drives a DateScanner from left to right; the token readers and
 * zone_offset share its position, so their calls must follow the order of the date's parts. Where
 * a value can be refused, the answer is an empty optional.
 */
#include "parse/fields.hpp"

#include <array>
#include <cstdint>

#include "text/unicode.hpp"

namespace larkspine::mail::mime::parse {
namespace {

// Takes off any mix of angle brackets at either end, so "<<a@b>>" and ">a@b<" both give "a@b";
// brackets further in stay. Text of brackets alone gives an empty view, which the callers refuse.
std::string_view strip_angles(std::string_view s) {
  while (!s.empty() && (s.front() == '<' || s.front() == '>')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '<' || s.back() == '>')) s.remove_suffix(1);
  return s;
}

bool leap_year(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as month_number gives it, since it indexes the table unchecked.
int days_in_month(std::int32_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

// Tokens of a date: runs of letters, runs of digits, and single signs; comments skipped.
struct DateScanner {
  std::string_view s;
  // Next unread byte. zone_offset moves it directly too, and parse_date puts it back when no
  // weekday is found.
  std::size_t pos = 0;

  void skip() {
    while (pos < s.size()) {
      const char c = s[pos];
      if (c == '(') {
        // The depth counts nested comments, so "(a(b)c)" is passed as one. A comment left open
        // takes the rest of the text.
        int depth = 0;
        while (pos < s.size()) {
          if (s[pos] == '(') ++depth;
          if (s[pos] == ')' && --depth == 0) {
            ++pos;
            break;
          }
          ++pos;
        }
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',') {
        ++pos;
        continue;
      }
      break;
    }
  }
  // Gives an empty view when the next token does not start with a letter. Signs are not skipped,
  // so "3-Feb-2020" yields no month after its day and the date is refused.
  std::string_view letters() {
    skip();
    const std::size_t start = pos;
    while (pos < s.size() && text::is_ascii_alpha(s[pos])) ++pos;
    return s.substr(start, pos - start);
  }
  // Reads no sign, so a value is never below zero. `digits` counts leading zeros as well and is
  // set only when a number is found.
  std::optional<std::int64_t> number(std::size_t* digits = nullptr) {
    skip();
    const std::size_t start = pos;
    std::int64_t value = 0;
    while (pos < s.size() && text::is_ascii_digit(s[pos])) {
      // Only the first 12 digits enter the value, which keeps it within 64 bits; later ones are
      // still consumed and counted, so that a caller can refuse by length.
      if (pos - start < 12) value = value * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    if (digits != nullptr) *digits = pos - start;
    return value;
  }
  // Passes blanks and tabs but not comments, and takes the sign only when it matches, which lets
  // parse_date test for optional seconds.
  bool expect(char c) {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
};

std::optional<int> month_number(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  // The first three letters decide, in either case, so "June" and "SEPT" are months 6 and 9.
  if (name.size() < 3) return std::nullopt;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (ascii_iequals(name.substr(0, 3), kMonths[i])) return static_cast<int>(i + 1);
  }
  return std::nullopt;
}

// Seconds east of UTC, or nothing when a signed zone is malformed. A date that ends before its
// zone is read as UTC.
std::optional<std::int32_t> zone_offset(DateScanner& scan) {
  scan.skip();
  if (scan.pos >= scan.s.size()) return 0;
  const char c = scan.s[scan.pos];
  if (c == '+' || c == '-') {
    ++scan.pos;
    const std::size_t start = scan.pos;
    while (scan.pos < scan.s.size() && text::is_ascii_digit(scan.s[scan.pos])) ++scan.pos;
    // Exactly four digits are needed: "+02:00" stops at two, and the whole date is refused with
    // it. "-0530" gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
    if (scan.pos - start != 4) return std::nullopt;
    const std::string_view d = scan.s.substr(start, 4);
    const int hours = (d[0] - '0') * 10 + (d[1] - '0');
    const int minutes = (d[2] - '0') * 10 + (d[3] - '0');
    const std::int32_t size = hours * 3600 + minutes * 60;
    return c == '-' ? -size : size;
  }
  const std::string_view name = scan.letters();
  struct Zone {
    std::string_view name;
    std::int32_t hours;
  };
  static constexpr std::array<Zone, 11> kZones = {{{"ut", 0},
                                                   {"utc", 0},
                                                   {"gmt", 0},
                                                   {"z", 0},
                                                   {"est", -5},
                                                   {"edt", -4},
                                                   {"cst", -6},
                                                   {"cdt", -5},
                                                   {"mst", -7},
                                                   {"mdt", -6},
                                                   {"pst", -8}}};
  for (const Zone& zone : kZones) {
    if (ascii_iequals(name, zone.name)) return zone.hours * 3600;
  }
  if (ascii_iequals(name, "pdt")) return -7 * 3600;
  return 0;  // unknown or military zones mean an unknown offset: read as UTC
}

}  // namespace

IdTexts id_texts(std::string_view value, std::size_t max_entries) {
  IdTexts result;
  if (value.find('<') == std::string_view::npos) {
    if (max_entries > 0) result.entries.push_back(value);
    return result;
  }
  std::size_t pos = 0;
  while (result.entries.size() < max_entries) {
    const std::size_t open = value.find('<', pos);
    if (open == std::string_view::npos) break;
    const std::size_t close = value.find('>', open + 1);
    // A "<" that is never closed takes the rest of the value as its entry and ends the loop.
    const std::size_t end = close == std::string_view::npos ? value.size() : close;
    result.entries.push_back(value.substr(open + 1, end - open - 1));
    if (close == std::string_view::npos) break;
    pos = close + 1;
  }
  result.single = result.entries.size() <= 1;
  return result;
}

std::optional<std::string> normalize_message_id(std::string_view id) {
  // The second trim is for blanks within the brackets: "< a@b >" gives "a@b". White space left
  // further in refuses the id.
  const std::string_view trimmed = trim_white_space(strip_angles(trim_white_space(id)));
  if (trimmed.empty() || trimmed.size() > MAX_MESSAGE_ID_BYTES || text::contains_white_space(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

std::optional<std::string> normalize_content_id(std::string_view id) {
  // Blanks within the brackets stay part of the id here, unlike in a message id.
  const std::string_view trimmed = strip_angles(trim_white_space(id));
  if (trimmed.empty() || trimmed.size() > MAX_MESSAGE_ID_BYTES) return std::nullopt;
  return std::string(trimmed);
}

std::optional<MessageDate> parse_date(std::string_view value) {
  DateScanner scan{value};
  // Optional day of the week.
  const std::size_t mark = scan.pos;
  if (scan.letters().empty()) scan.pos = mark;
  const auto day = scan.number();
  if (!day) return std::nullopt;
  const auto month = month_number(scan.letters());
  if (!month) return std::nullopt;
  std::size_t year_digits = 0;
  auto year = scan.number(&year_digits);
  if (!year || year_digits > 9) return std::nullopt;
  // Short years go by their digit count, not by value: "49" is 2049, "50" is 1950 and "120" is
  // 2020, while "0049" stays the year 49.
  if (year_digits == 2) *year += *year < 50 ? 2000 : 1900;
  if (year_digits == 3) *year += 1900;
  const auto hour = scan.number();
  if (!hour || !scan.expect(':')) return std::nullopt;
  const auto minute = scan.number();
  if (!minute) return std::nullopt;
  std::int64_t second = 0;
  if (scan.expect(':')) {
    const auto s = scan.number();
    if (!s) return std::nullopt;
    second = *s;
  }
  const auto offset = zone_offset(scan);
  if (!offset) return std::nullopt;

  if (*year < 0 || *year > 9999) return std::nullopt;
  // A day of 0 can be read, so both ends are checked. The real length of the month counts: 29
  // February passes in 2024 and is refused in 2023.
  if (*day < 1 || *day > days_in_month(static_cast<std::int32_t>(*year), *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  // The bound lies one second under 26 hours: "+2559" is 93540 and passes, "+2600" is 93600 and
  // does not.
  if (*offset > 93'599 || *offset < -93'599) return std::nullopt;
  MessageDate date;
  // The range checks above make these narrowing casts lossless.
  date.year = static_cast<std::int32_t>(*year);
  date.month = static_cast<std::uint8_t>(*month);
  date.day = static_cast<std::uint8_t>(*day);
  date.hour = static_cast<std::uint8_t>(*hour);
  date.minute = static_cast<std::uint8_t>(*minute);
  date.second = static_cast<std::uint8_t>(second);
  date.offset_seconds = *offset;
  return date;
}

std::string shown_header_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back((c < 0x20 && c != '\t') || c == 0x7F ? ' ' : static_cast<char>(c));
      ++i;
      continue;
    }
    // A C1 control takes two bytes in UTF-8, so whole characters are judged, not bytes. A control
    // leaves a blank, which keeps words apart; an invisible format character leaves nothing.
    const Utf8Char d = decode_utf8_char(text, i);
    if (text::is_control(d.code_point)) {
      out.push_back(' ');  // U+0080..U+009F
    } else if (!text::is_invisible_format(d.code_point)) {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string without_comments(std::string_view value) {
  if (value.find('(') == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  std::size_t depth = 0;  // of the comment being skipped
  bool quoted = false;    // inside a quoted string
  bool literal = false;   // inside a domain literal
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (depth > 0) {
      if (c == '\\') {
        // The character after a backslash is passed over, so "\)" does not close the comment.
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        // The blank keeps the words on either side apart: "a(x(y))b" becomes "a b".
        out.push_back(' ');
      }
      continue;
    }
    // A "(" in here is ordinary text. At most one flag is set, since this branch takes every
    // character until the closing one, so both can be cleared together.
    if (quoted || literal) {
      out.push_back(c);
      if (c == '\\' && i + 1 < value.size()) {
        out.push_back(value[++i]);
      } else if ((quoted && c == '"') || (literal && c == ']')) {
        quoted = literal = false;
      }
      continue;
    }
    if (c == '(') {
      depth = 1;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '[') literal = true;
    out.push_back(c);
  }
  if (depth > 0) out.push_back(' ');
  return out;
}

std::optional<NormalizedAddress> quoted_local_part_address(std::string_view text) {
  text = trim_white_space(text);
  if (text.size() > 1 && text.front() == '<' && text.back() == '>') text = text.substr(1, text.size() - 2);
  if (text.size() > kMaxAddressBytes || text.empty() || text.front() != '"') return std::nullopt;
  // A backslash hides the character after it, so an escaped quote does not end the local part. In
  // "a@b"@example.org the closing quote is at 4, the "@" at 5 and the domain starts at 6. A final
  // backslash carries `close` past the end, which the next check refuses.
  std::size_t close = 1;
  while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
  if (close + 1 >= text.size() || text[close + 1] != '@') return std::nullopt;
  const std::string_view local_part = text.substr(0, close + 1);
  const std::string_view domain = text.substr(close + 2);
  // The check gets a plain local part in place of the quoted one, so its answer turns on the
  // domain. The domain is returned as written.
  if (!normalize_mailbox_address("a@" + std::string(domain))) return std::nullopt;
  for (std::size_t i = 0; i < local_part.size();) {
    const auto c = decode_utf8_char_strict(local_part, i);
    if (!c || text::is_control(c->code_point) || text::is_invisible_format(c->code_point)) return std::nullopt;
    i += c->length;
  }
  return NormalizedAddress{std::string(local_part), std::string(domain)};
}

bool holds_invisible_format(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_char(text, i);
    if (text::is_invisible_format(c.code_point)) return true;
    i += c.length;
  }
  return false;
}

std::optional<std::string> media_type_of(std::string_view value) {
  std::string unfolded;
  // Without a ";" the whole value is taken. The blank of a folded line stays, so a type folded in
  // its middle is refused for its white space.
  for (char c : value.substr(0, value.find(';'))) {
    if (c != '\r' && c != '\n') unfolded.push_back(c);
  }
  const std::string_view trimmed = trim_white_space(unfolded);
  if (trimmed.empty() || trimmed.size() > MAX_MEDIA_TYPE_BYTES || text::contains_white_space(trimmed)) {
    return std::nullopt;
  }
  return to_ascii_lower(trimmed);
}

}  // namespace larkspine::mail::mime::parse

namespace larkspine::mail::mime {

// Counts years from March, which puts the leap day last. For 1 January 1970, y is 1969, era 4, yoe
// 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is day 0.
std::int64_t MessageDate::to_unix_seconds() const {
  // Days from the civil date (proleptic Gregorian).
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  // Division truncates towards zero, so a negative year is moved down first: January of year 0 has
  // y = -1 and belongs to era -1, with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (month + 9) % 12;
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = era * 146097 + doe - 719468;
  // The fields are local time, so the offset is subtracted: 12:00 at +0200 is 10:00 UTC.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds;
}

}  // namespace larkspine::mail::mime
