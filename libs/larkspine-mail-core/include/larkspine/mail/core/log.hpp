// Structured logging: events with a level, a target (the emitting module path,
// e.g. "larkspine_mail_store::db"), a message (usually a dotted code) and
// key-value fields. Lines go to standard output.
#pragma once

#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
  std::string_view key;
  std::string value;
};

// A parsed filter: a default level and per-target levels; the longest
// matching target prefix (at a "::" boundary) decides.
struct Filter {
  std::optional<Level> default_level;
  std::vector<std::pair<std::string, Level>> targets;
  // One text per skipped directive: the directive and the reason.
  std::vector<std::string> skipped;

  [[nodiscard]] bool enabled(Level level, std::string_view target) const;
  [[nodiscard]] bool empty() const { return !default_level && targets.empty(); }
};

// Comma-separated directives: a level (error, warn, info, debug, trace), or a
// target with an optional "=" and a level. A directive that does not parse is skipped.
[[nodiscard]] Filter parse_filter(std::string_view directives);

// The environment variable holding the filter.
inline constexpr const char* kFilterVariable = "LARKSPINE_LOG";

// Installs the process-wide logger from the environment: the filter variable
// (only errors when no directive is valid; skipped directives reported on
// standard error) and NO_COLOR (present and non-empty turns colours off).
void init_from_env();

// Installs the given filter and colour choice directly.
void init(Filter filter, bool colours);

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  event(Level::Trace, target, message, fields);
}

[[nodiscard]] std::string_view level_name(Level level);

// Records every event (whatever the filter) while it lives, so tests can check
// what was logged and that no secret appears in it.
class CaptureForTesting {
 public:
  struct Event {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    [[nodiscard]] std::optional<std::string> field(std::string_view key) const;
  };

  CaptureForTesting();
  ~CaptureForTesting();
  CaptureForTesting(const CaptureForTesting&) = delete;
  CaptureForTesting& operator=(const CaptureForTesting&) = delete;

  [[nodiscard]] std::vector<Event> events() const;
  // The first event with this message, if any.
  [[nodiscard]] std::optional<Event> find(std::string_view message) const;
  // True when any target, message or field value contains `needle`.
  [[nodiscard]] bool contains_text(std::string_view needle) const;

 private:
  friend void event(Level, std::string_view, std::string_view, std::initializer_list<Field>);
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace larkspine::mail::log
