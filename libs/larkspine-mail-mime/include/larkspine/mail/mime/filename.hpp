// Safe attachment file names: one path component, bounded, printable, never a device name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::mime {

inline constexpr std::size_t MAX_FILENAME_INPUT_CHARS = 1024;
inline constexpr std::size_t MAX_FILENAME_BYTES = 200;
inline constexpr std::size_t MAX_EXTENSION_BYTES = 16;
inline constexpr std::string_view DEFAULT_ATTACHMENT_NAME = "attachment";

// The value is the finding's code.
enum class FileNameFinding : std::uint8_t {
  MissingName = 0,
  PathSeparator = 1,
  DotSegment = 2,
  AbsolutePath = 3,
  ControlCharacter = 4,
  InvisibleCharacter = 5,
  ReservedDeviceName = 6,
  TrimmedEnds = 7,
  EmptyName = 8,
  Truncated = 9,
};

struct SafeFileName {
  std::string name;
  std::vector<FileNameFinding> findings;
  std::optional<std::string> raw_name;
  bool suspicious = false;
  bool changed = false;

  bool operator==(const SafeFileName&) const = default;
};

// What divides a path into components. A received name is read with both the
// slash and the backslash, as any receiving system may; the name of a local
// file to send holds no slash, and a backslash in it is a character of it.
enum class PathSeparators : std::uint8_t { SlashAndBackslash, SlashOnly };

[[nodiscard]] SafeFileName safe_attachment_filename(std::optional<std::string_view> input,
                                                    PathSeparators path_separators = PathSeparators::SlashAndBackslash);

}  // namespace larkspine::mail::mime
