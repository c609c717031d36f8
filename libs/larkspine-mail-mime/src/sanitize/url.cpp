/*
 * Reduces an absolute URL to its lower-case scheme and, for special schemes other than file, a
 * normalised host. Control runs from the scheme to the authority, then past the last '@' to the
 * host and port. The host text is percent-decoded and mapped to ASCII, and ends as a domain or a
 * rewritten IP address. A ScanCache holds raw pointers into the scanned text, so that text must
 * stay in place and unchanged while one cache is in use. A separate per-thread memo, keyed by host
 * text, works across calls.
 */
#include "sanitize/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "text/unicode.hpp"

namespace larkspine::mail::mime::url {
namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative,
// compare below 0x20 and be trimmed.
constexpr bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }
constexpr bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

constexpr bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

constexpr bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains bar more than the hosts of non-special URLs do: a '%' left after decoding, the remaining
// control bytes and DEL also fail.
constexpr bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string strip_tab_newline(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!is_tab_or_newline(c)) out.push_back(c);
  }
  return out;
}

// One IPv4 part; nothing when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned base = 10;
  // The prefix picks the base, so "0x10" is 16, "010" is 8 and "10" is 10. A lone "0" is too short
  // for the octal branch and stays decimal.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // A bare "0x" has no digits left after its prefix and counts as zero.
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_digit_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(d);
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate: anything this big fails below
  }
  return value;
}

// Decides from the last label alone, after dropping one trailing dot, whether a host is treated as
// IPv4. "foo.1" counts, so parse_ipv4 then rejects it instead of letting it pass as a domain.
bool ends_in_number(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const std::size_t dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && text::is_ascii_digit(c);
  if (digits) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (hex_digit_value(c) < 0) return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Stops a fifth part before it could be written past the end of numbers.
    if (count == 4) return std::nullopt;
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers[count++] = *n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part covers 5 - count bytes: a single part may reach 2^32 - 1, while the last of four
  // must stay below 256.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - count));
  if (numbers[count - 1] >= limit) return std::nullopt;
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end yields '\0', which is no digit, dot or colon, so the lookahead below
  // needs no bounds checks.
  auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The "::" takes one slot itself, and compress holds the index of the first piece after it. A
    // second "::" finds compress set and fails.
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    while (length < 4 && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_digit_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex are really the first decimal part of an embedded IPv4 address,
      // so they are read again. That address fills two pieces, hence the limit of 6 below.
      p -= length;
      if (piece > 6) return std::nullopt;
      unsigned numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!text::is_ascii_digit(at(p))) return std::nullopt;
        while (text::is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A part may be "0" but not "01". This differs from parse_ipv4, where a leading zero
            // means octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: 1 and 2 give 0x0102.
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ':' needs something after it, so "1:" fails.
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces after the gap to the right end, last one first, leaving zeros between.
    // "::1" ends with piece 2 and compress 1, so one swap takes pieces[1] to pieces[7].
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces is compressed.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // A piece before the run has already written its ':', so one more completes the "::". Only a
      // run at the very start must write both.
      out += (i == 0) ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string hex;
    std::uint16_t v = pieces[i];
    do {
      hex.insert(hex.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// Plain ASCII names skip ICU. A label starting with "xn--" does not, because its Punycode still
// has to be decoded and checked.
bool needs_idna(std::string_view domain) {
  for (std::size_t i = 0; i < domain.size(); ++i) {
    if (static_cast<unsigned char>(domain[i]) >= 0x80) return true;
    if ((i == 0 || domain[i - 1] == '.') && text::istarts_with(domain.substr(i), "xn--")) return true;
  }
  return false;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  if (!needs_idna(domain)) return to_ascii_lower(domain);
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the needed length. The status must be cleared before the retry, since
  // ICU calls do nothing when handed a failing status. A buffer filled exactly then only sets a
  // "not terminated" warning, which U_FAILURE does not count.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  // CheckHyphens and VerifyDnsLength are off in the URL standard.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Problems with the name itself are reported in info.errors, not in status, so both have to be
  // checked.
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  // A name made only of ignored characters, such as a soft hyphen, maps to nothing and is no host.
  if (out.empty()) return std::nullopt;
  return out;
}

// Stops at the first byte that is not a digit, so a long bad port costs little.
bool valid_port(std::string_view port) {
  std::uint32_t value = 0;
  for (char c : port) {
    if (is_tab_or_newline(c)) continue;
    if (!text::is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

}  // namespace

// The slot is chosen by the size of `set` alone. This relies on callers using one four-byte set
// and one other, as parse_absolute does; a further set would need its own slot. After a scan from
// offset 10 that stops at 30, a start at 20 gets 30 at once, while a start at 31 scans again.
const char* ScanCache::find_first_of(const char* from, const char* end, std::string_view set) {
  Finder& f = set.size() == 4 ? special_ : plain_;
  // A later start whose earlier answer lies at or after it needs no new scan.
  if (f.from != nullptr && from >= f.from && f.result != nullptr && from <= f.result && end == f.end) {
    return f.result;
  }
  const char* p = from;
  while (p < end && set.find(*p) == std::string_view::npos) ++p;
  f = Finder{set, from, p, end};
  return p;
}

// Scans backwards from `end`, so a hit also settles other starts with the same end. An earlier
// miss covers only starts at or above at_low_, because the bytes below it were not read.
const char* ScanCache::find_last_at(const char* from, const char* end) {
  // The last '@' before `end` is the answer for every start at or below it.
  if (end == at_end_ && at_low_ != nullptr && (at_found_ != nullptr || from >= at_low_)) {
    return (at_found_ != nullptr && at_found_ >= from) ? at_found_ : nullptr;
  }
  const char* p = end;
  const char* found = nullptr;
  while (p > from) {
    --p;
    if (*p == '@') {
      found = p;
      break;
    }
  }
  at_end_ = end;
  at_found_ = found;
  at_low_ = from;
  return found;
}

namespace {

// The text must not be empty, since front() is read at once; parse_special_host checks this.
std::optional<std::string> parse_host_text(std::string_view raw_host) {
  if (raw_host.front() == '[') {
    if (raw_host.back() != ']') return std::nullopt;
    return parse_ipv6(raw_host.substr(1, raw_host.size() - 2));
  }
  // Decoding comes first, so "%65xample.com" gives the same host as "example.com". The decoded
  // bytes need not be UTF-8, which ICU expects, so they are made valid before the mapping.
  const std::string decoded = to_valid_utf8(percent_decode(raw_host));
  auto ascii = domain_to_ascii(decoded);
  if (!ascii) return std::nullopt;
  // Tests the mapped form, so a delimiter produced by decoding is caught too: "a%2Fb" has become
  // "a/b" and fails.
  for (char c : *ascii) {
    if (is_forbidden_domain(static_cast<unsigned char>(c))) return std::nullopt;
  }
  // Must follow the mapping, which turns fullwidth digits into ASCII ones that then count as a
  // number.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace

std::optional<std::string> parse_special_host(std::string_view raw_host) {
  if (raw_host.empty()) return std::nullopt;
  // A message names a few hosts many times over: the latest answers are kept
  // (per thread, short hosts only, so the memory stays small).
  struct Memo {
    std::string raw;
    std::optional<std::string> host;
  };
  constexpr std::size_t kMemoHostBytes = 255;
  thread_local std::array<Memo, 4> memo;
  thread_local std::size_t next = 0;
  for (const Memo& m : memo) {
    // An empty raw marks an unused slot. Failed hosts are kept as well, with no host, so a
    // repeated bad one is not parsed again.
    if (!m.raw.empty() && m.raw == raw_host) return m.host;
  }
  std::optional<std::string> host = parse_host_text(raw_host);
  if (raw_host.size() <= kMemoHostBytes) {
    memo[next] = Memo{std::string(raw_host), host};
    next = (next + 1) % memo.size();
  }
  return host;
}

std::optional<AbsoluteUrl> parse_absolute(std::string_view input, ScanCache* cache, bool https_if_no_scheme) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);

  AbsoluteUrl result;
  std::size_t i = 0;
  if (https_if_no_scheme) {
    result.scheme = "https";
  } else {
    // Scheme: ASCII alpha, then alphanumerics, "+", "-", "."; tab and newlines are skipped.
    std::string scheme;
    for (; i < input.size(); ++i) {
      const char c = input[i];
      if (is_tab_or_newline(c)) continue;
      if (c == ':') break;
      const bool ok =
          scheme.empty() ? text::is_ascii_alpha(c) : (text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.');
      if (!ok) return std::nullopt;
      scheme.push_back(ascii_lower(c));
    }
    if (i >= input.size() || scheme.empty()) return std::nullopt;
    ++i;  // past ':'
    result.scheme = std::move(scheme);
  }
  const bool special = is_special(result.scheme);
  if (result.scheme == "file") return result;

  std::size_t auth_start = i;
  if (special) {
    while (auth_start < input.size() &&
           (input[auth_start] == '/' || input[auth_start] == '\\' || is_tab_or_newline(input[auth_start]))) {
      ++auth_start;
    }
  } else {
    // Non-special: an authority only after "//".
    std::size_t k = i;
    int slashes = 0;
    while (k < input.size() && slashes < 2) {
      if (is_tab_or_newline(input[k])) {
        ++k;
        continue;
      }
      if (input[k] != '/') break;
      ++slashes;
      ++k;
    }
    if (slashes < 2) return result;  // opaque path: always parses
    auth_start = k;
  }

  const std::string_view delimiters = special ? std::string_view("/\\?#") : std::string_view("/?#");
  const char* base = input.data();
  const char* auth_end_ptr =
      cache != nullptr ? cache->find_first_of(base + auth_start, base + input.size(), delimiters) : nullptr;
  std::size_t auth_end = 0;
  if (auth_end_ptr != nullptr) {
    auth_end = static_cast<std::size_t>(auth_end_ptr - base);
  } else {
    auth_end = input.find_first_of(delimiters, auth_start);
    if (auth_end == std::string_view::npos) auth_end = input.size();
  }

  std::size_t host_start = auth_start;
  const char* at = nullptr;
  if (cache != nullptr) {
    at = cache->find_last_at(base + auth_start, base + auth_end);
  } else {
    const std::size_t pos = input.substr(auth_start, auth_end - auth_start).rfind('@');
    if (pos != std::string_view::npos) at = base + auth_start + pos;
  }
  if (at != nullptr) host_start = static_cast<std::size_t>(at - base) + 1;

  // The key is the position in the text, so overlapping windows that share an authority match
  // without comparing bytes. The scheme kind belongs to the key because the same bytes are judged
  // by different host rules.
  if (cache != nullptr && cache->host_memo.begin == base + host_start && cache->host_memo.end == base + auth_end &&
      cache->host_memo.special == special) {
    if (!cache->host_memo.ok) return std::nullopt;
    result.host = cache->host_memo.host;
    return result;
  }

  // Host runs to the first ':' outside brackets; the port must be digits.
  std::size_t host_end = host_start;
  bool in_brackets = false;
  while (host_end < auth_end) {
    const char c = input[host_end];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) break;
    ++host_end;
    if (in_brackets && host_end - host_start > 64) return std::nullopt;  // no IPv6 text is this long
  }
  std::optional<std::string> host;
  bool ok = true;
  if (host_end < auth_end && !valid_port(input.substr(host_end + 1, auth_end - host_end - 1))) {
    ok = false;
  }
  // Tabs and newlines go before the host is checked, so a host broken across two lines is joined
  // instead of failing on a forbidden byte.
  const std::string host_text = strip_tab_newline(input.substr(host_start, host_end - host_start));
  if (ok && special) {
    host = parse_special_host(host_text);
    ok = host.has_value();
  } else if (ok) {
    if (at != nullptr && host_text.empty()) ok = false;
    for (char c : host_text) {
      if (c != '%' && is_forbidden_host(static_cast<unsigned char>(c))) ok = false;
    }
    // Comes last and overwrites ok, because the brackets and colons of an IPv6 host have just
    // failed the loop above.
    if (!host_text.empty() && host_text.front() == '[')
      ok = host_text.back() == ']' &&
           parse_ipv6(std::string_view(host_text).substr(1, host_text.size() - 2)).has_value();
  }
  if (cache != nullptr) cache->host_memo = ScanCache::HostMemo{base + host_start, base + auth_end, special, ok, host};
  if (!ok) return std::nullopt;
  // Hosts of non-special URLs are only validated, and the result leaves them unset.
  if (special) result.host = std::move(host);
  return result;
}

}  // namespace larkspine::mail::mime::url
