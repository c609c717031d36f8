/*
 * Reads raw HTML as text, without building a tree, and reports the remote hosts it names, how many
 * remote references it makes and whether it holds active content. prescan_html makes one report
 * and passes it through three searches: CSS url() references, risky CSS markers, then tags with
 * their attributes. References found in CSS and in attributes both end in record_with_cache, which
 * trims, parses, counts and files them. The passes only add to the report: the flag is never
 * cleared and the count never falls.
 */
#include "sanitize/prescan.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "sanitize/url.hpp"
#include "text/unicode.hpp"

namespace larkspine::mail::mime {
namespace {

// Compared with a lower-cased element name by exact match, so entries must be in lower case.
constexpr std::array<std::string_view, 23> kActiveContentTags = {
    "applet",   "audio",  "base",   "button", "canvas", "embed",    "form",     "frame",
    "frameset", "iframe", "input",  "link",   "math",   "meta",     "noscript", "object",
    "portal",   "script", "select", "style",  "svg",    "textarea", "video"};

constexpr std::array<std::string_view, 4> kCssRiskMarkers = {"@import", "expression(", "-moz-binding", "behavior:"};
// The longest entry, "javascript:", has 11 characters, and value_starts_active stops collecting at
// that length. A longer entry needs that limit raised with it.
constexpr std::array<std::string_view, 3> kActiveUrlPrefixes = {"javascript:", "vbscript:", "data:"};

bool is_ws_or_control(char32_t cp) { return is_white_space(cp) || text::is_control(cp); }

// Index of the last character of `s` that is not in the class, plus one, scanning
// back from `end` but never below `start`.
template <class Pred>
std::size_t trim_end_where(std::string_view s, std::size_t start, std::size_t end, Pred pred) {
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    // The step back covers at most four bytes, the longest UTF-8 sequence. If the character
    // decoded there does not finish exactly at `end`, the tail is malformed and trimming stops, so
    // no character is cut in two.
    const Utf8Char d = decode_utf8_char(s, begin);
    if (begin + d.length != end || !pred(d.code_point)) break;
    end = begin;
  }
  return end;
}

template <class Pred>
std::size_t trim_start_where(std::string_view s, std::size_t start, std::size_t end, Pred pred) {
  while (start < end) {
    const Utf8Char d = decode_utf8_char(s, start);
    if (!pred(d.code_point)) break;
    start += d.length;
  }
  return start;
}

// Files one reference. Blank or unparsable ones are dropped. Each http or https reference is
// counted, repeats included, while its host is listed once, in lower case, up to MAX_REMOTE_HOSTS.
// `cache` may be null when there are no related scans to share.
void record_with_cache(RemoteContentReport& report, std::string_view reference, url::ScanCache* cache) {
  const std::size_t start = trim_start_where(reference, 0, reference.size(), is_ws_or_control);
  const std::size_t end = trim_end_where(reference, start, reference.size(), is_ws_or_control);
  if (start >= end) return;
  const std::string_view ref = reference.substr(start, end - start);
  // A protocol-relative reference counts as https.
  const bool protocol_relative = ref.size() >= 2 && ref[0] == '/' && ref[1] == '/';
  auto parsed = url::parse_absolute(ref, cache, protocol_relative);
  if (!parsed) return;
  const std::string& scheme = parsed->scheme;
  if (scheme == "http" || scheme == "https") {
    // Stays at the maximum instead of wrapping to zero. The count comes before the host check, so
    // a reference without a host still counts.
    if (report.remote_reference_count != std::numeric_limits<std::uint64_t>::max()) ++report.remote_reference_count;
    if (!parsed->host) return;
    std::string host = to_ascii_lower(*parsed->host);
    if (report.remote_hosts.size() < MAX_REMOTE_HOSTS &&
        std::find(report.remote_hosts.begin(), report.remote_hosts.end(), host) == report.remote_hosts.end()) {
      report.remote_hosts.push_back(std::move(host));
    }
    return;
  }
  if (scheme == "javascript" || scheme == "vbscript" || scheme == "data") report.active_content = true;
}

constexpr bool is_quote_cp(char32_t cp) { return cp == U'"' || cp == U'\''; }

// CSS url() references in one pass: a reference runs to the next ")" or the end.
// References that share an end share their end trimming and the URL scans.
void scan_css_urls(std::string_view in, RemoteContentReport& report) {
  url::ScanCache cache;
  // Searched for again only once a reference starts beyond it, so the searches for ")" together
  // cross the input once.
  std::size_t close = 0;  // next ')' at or after the current reference start
  std::size_t group_end = std::string_view::npos, trimmed_end = 0;
  // Resumes one character on, not after the ")", so nested openings are found too: "url(url(a)"
  // gives starts 4 and 8, both ending at 9.
  for (std::size_t pos = text::ifind(in, "url("); pos != std::string_view::npos;
       pos = text::ifind(in, "url(", pos + 1)) {
    const std::size_t start = pos + 4;
    if (close < start) {
      close = in.find(')', start);
      if (close == std::string_view::npos) close = in.size();
    }
    if (close != group_end) {
      group_end = close;
      // Spaces outside the quotes go first, then the quotes, then what stood inside them. The last
      // step leaves record_with_cache nothing to strip at this end, work it would otherwise repeat
      // for each reference in the group. The floor is 0 because the result serves several starts,
      // so it may lie before the current one.
      std::size_t e = trim_end_where(in, 0, close, is_white_space);
      e = trim_end_where(in, 0, e, is_quote_cp);
      trimmed_end = trim_end_where(in, 0, e, is_ws_or_control);
    }
    std::size_t s = trim_start_where(in, start, close, is_white_space);
    s = trim_start_where(in, s, close, is_quote_cp);
    // For "url("")" the shared end is 4 while the start has moved past both quotes to 6. The end
    // is then trimmed again from this start, gives 6, and nothing is recorded.
    if (s >= trimmed_end) {
      // Trimming the start may have passed characters the shared end trim kept.
      std::size_t e = trim_end_where(in, s, close, is_white_space);
      e = trim_end_where(in, s, e, is_quote_cp);
      if (s < e) record_with_cache(report, in.substr(s, e - s), nullptr);
      continue;
    }
    record_with_cache(report, in.substr(s, trimmed_end - s), &cache);
  }
}

constexpr bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Tells whether a value begins with an active scheme even when it is split up: "Java", a tab, then
// "Script:x" collects as "javascript:" and matches.
bool value_starts_active(std::string_view value) {
  // Removes white space and controls anywhere, lower-cases letters, compares the head.
  std::string head;
  for (std::size_t i = 0; i < value.size() && head.size() < 11;) {
    const Utf8Char d = decode_utf8_char(value, i);
    if (!is_ws_or_control(d.code_point)) {
      if (d.code_point < 0x80) {
        head.push_back(ascii_lower(static_cast<char>(d.code_point)));
      } else {
        // Kept rather than skipped, so a non-ASCII character inside a scheme name prevents the
        // match.
        append_utf8(head, d.code_point);
      }
    }
    i += d.length;
  }
  for (std::string_view prefix : kActiveUrlPrefixes) {
    if (head.starts_with(prefix)) return true;
  }
  return false;
}

// Expects `element` and `name` in lower case. The two active-content checks apply to every
// attribute; only the listed ones are taken as references. An href counts on a link element alone,
// since on others it is not recorded as remote content.
void scan_attribute(std::string_view element, std::string_view name, std::string_view value,
                    RemoteContentReport& report, std::optional<std::string_view>& blocked_marker) {
  if (name.size() >= 3 && name.starts_with("on")) report.active_content = true;
  if (value_starts_active(value)) report.active_content = true;
  // A sender's own blocked-source marker on an image is kept in place of a
  // source, so it is reported like one (see scan_tags).
  if (name == BLOCKED_SRC_ATTRIBUTE && element == "img") {
    if (!blocked_marker) blocked_marker = value;
    return;
  }
  if (name == "src" || name == "data" || name == "background" || name == "poster" || name == "lowsrc" ||
      name == "dynsrc" || (name == "href" && element == "link")) {
    record_remote_reference(report, value);
  } else if (name == "srcset") {
    std::size_t start = 0;
    while (start <= value.size()) {
      std::size_t comma = value.find(',', start);
      if (comma == std::string_view::npos) comma = value.size();
      const std::string_view piece = trim_white_space_start(value.substr(start, comma - start));
      std::size_t word = 0;
      while (word < piece.size()) {
        const Utf8Char d = decode_utf8_char(piece, word);
        if (is_white_space(d.code_point)) break;
        word += d.length;
      }
      if (word > 0) record_remote_reference(report, piece.substr(0, word));
      start = comma + 1;
    }
  }
}

void scan_tags(std::string_view in, RemoteContentReport& report) {
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const std::size_t lt = in.find('<', i);
    if (lt == std::string_view::npos) return;
    i = lt + 1;
    // End tags, comments and declarations are passed over up to the next ">", not to a comment's
    // own end, so tags further inside a comment are still scanned.
    if (i < n && (in[i] == '!' || in[i] == '/')) {
      const std::size_t gt = in.find('>', i);
      i = gt == std::string_view::npos ? n : gt + 1;
      continue;
    }
    std::size_t name_end = i;
    while (name_end < n && (text::is_ascii_alnum(in[name_end]) || in[name_end] == '-')) ++name_end;
    // A "<" with no name after it, as in "a < b", is plain text; `i` is already past it.
    if (name_end == i) continue;
    const std::string element = to_ascii_lower(in.substr(i, name_end - i));
    if (std::find(kActiveContentTags.begin(), kActiveContentTags.end(), element) != kActiveContentTags.end()) {
      report.active_content = true;
    }
    i = name_end;
    // Both are settled only when the tag ends, because src may come before or after the marker.
    bool has_src = false;
    std::optional<std::string_view> blocked_marker;
    while (i < n) {
      while (i < n && (is_tag_space(in[i]) || in[i] == '/')) ++i;
      if (i >= n) break;
      if (in[i] == '>') {
        ++i;
        break;
      }
      // Each turn moves forward: the character here is no space, "/" or ">", so either the name
      // takes it or, for a leading "=", the value branch does.
      const std::size_t attr_start = i;
      while (i < n && !is_tag_space(in[i]) && in[i] != '=' && in[i] != '>') ++i;
      const std::string name = to_ascii_lower(in.substr(attr_start, i - attr_start));
      // Looks ahead with `k` so that spaces around "=" are allowed. Without "=", `i` stays after
      // the name and the next word is read as a new attribute.
      std::size_t k = i;
      while (k < n && is_tag_space(in[k])) ++k;
      std::string_view value;
      if (k < n && in[k] == '=') {
        k++;
        while (k < n && is_tag_space(in[k])) ++k;
        if (k < n && (in[k] == '"' || in[k] == '\'')) {
          const char quote = in[k];
          // An unclosed quote takes the rest of the input as its value, which ends both the tag
          // and the scan.
          const std::size_t close = in.find(quote, k + 1);
          const std::size_t value_end = close == std::string_view::npos ? n : close;
          value = in.substr(k + 1, value_end - k - 1);
          k = close == std::string_view::npos ? n : close + 1;
        } else {
          const std::size_t value_start = k;
          while (k < n && !is_tag_space(in[k]) && in[k] != '>') ++k;
          value = in.substr(value_start, k - value_start);
        }
        i = k;
      }
      if (name == "src") has_src = true;
      scan_attribute(element, name, value, report, blocked_marker);
    }
    // The sanitiser keeps the marker only where no source stands beside it.
    if (blocked_marker && !has_src) record_remote_reference(report, *blocked_marker);
  }
}

}  // namespace

void record_remote_reference(RemoteContentReport& report, std::string_view reference) {
  record_with_cache(report, reference, nullptr);
}

namespace sanitize {

// The CSS pass runs first, so its hosts take the limited places in the host list before those from
// attributes.
RemoteContentReport prescan_html(std::string_view html) {
  RemoteContentReport report;
  scan_css_urls(html, report);
  // Searched for in the whole input, not just in styles, so visible text containing a marker also
  // sets the flag.
  for (std::string_view marker : kCssRiskMarkers) {
    if (text::icontains(html, marker)) {
      report.active_content = true;
      break;
    }
  }
  scan_tags(html, report);
  return report;
}

}  // namespace sanitize
}  // namespace larkspine::mail::mime
