// The part of WHATWG URL parsing the sanitiser needs: absolute URLs only, their
// scheme and, for special schemes, the serialised host. Work is bounded by the
// scheme and authority; the path, query and fragment are never read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace larkspine::mail::mime::url {

struct AbsoluteUrl {
  std::string scheme;               // lower case
  std::optional<std::string> host;  // serialised host of http(s), ws(s) and ftp URLs
};

// Remembers scans over one larger text of which every parsed view is a window,
// so that many overlapping windows (the CSS url() pass) cost linear time.
class ScanCache {
 public:
  // First byte of [from, end) in `set`, or end.
  const char* find_first_of(const char* from, const char* end, std::string_view set);
  // Last '@' in [from, end), or nullptr.
  const char* find_last_at(const char* from, const char* end);

  struct HostMemo {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool special = false;
    bool ok = false;
    std::optional<std::string> host;
  };
  HostMemo host_memo;

 private:
  struct Finder {
    std::string_view set;
    const char* from = nullptr;
    const char* result = nullptr;
    const char* end = nullptr;
  };
  Finder special_{};
  Finder plain_{};
  const char* at_end_ = nullptr;
  const char* at_low_ = nullptr;
  const char* at_found_ = nullptr;
};

// With `https_if_no_scheme`, the input is read as if "https:" stood before it.
[[nodiscard]] std::optional<AbsoluteUrl> parse_absolute(std::string_view input, ScanCache* cache = nullptr,
                                                        bool https_if_no_scheme = false);

// Host parsing of a special URL's host text (percent-decoding, UTS #46 to ASCII,
// IPv4 and IPv6 forms); nothing when the host is invalid.
[[nodiscard]] std::optional<std::string> parse_special_host(std::string_view host);

}  // namespace larkspine::mail::mime::url
