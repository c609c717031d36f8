// HTML sanitiser: scripting, embedding and outside styling removed, links marked,
// every image blocked, and a report of the remote references the input held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <larkspine/mail/core/error.hpp>

namespace larkspine::mail::mime {

inline constexpr std::size_t MAX_HTML_BYTES = 8 * 1024 * 1024;
inline constexpr std::size_t MAX_REMOTE_HOSTS = 64;
inline constexpr std::string_view BLOCKED_SRC_PREFIX = "x-larkspine-blocked:";
inline constexpr std::string_view BLOCKED_SRC_ATTRIBUTE = "data-larkspine-blocked-src";
inline constexpr std::string_view BLOCKED_IMAGE_ATTRIBUTE = "data-larkspine-blocked";
inline constexpr std::string_view LINK_REL = "noopener noreferrer nofollow";

struct RemoteContentReport {
  std::vector<std::string> remote_hosts;
  std::uint64_t remote_reference_count = 0;
  bool active_content = false;

  bool operator==(const RemoteContentReport&) const = default;
};

struct SanitizedHtml {
  std::string html;
  RemoteContentReport remote_content;
};

// Fails only for an input longer than MAX_HTML_BYTES (MimeLimitExceeded).
[[nodiscard]] Result<SanitizedHtml> sanitize_html(std::string_view html);

// Adds one reference found by the pre-scan; ignores what it cannot use.
void record_remote_reference(RemoteContentReport& report, std::string_view reference);

// The attribute callback's answer.
struct KeepAttribute {};
struct DropAttribute {};
struct ReplaceAttribute {
  std::string value;
};
using AttributeDecision = std::variant<KeepAttribute, ReplaceAttribute, DropAttribute>;

// Element and attribute names in lower case.
[[nodiscard]] AttributeDecision filter_attribute(std::string_view element, std::string_view attribute,
                                                 std::string_view value);

}  // namespace larkspine::mail::mime
