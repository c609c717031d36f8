/*
 * Sends log events to a stdout logger through a filter with a threshold per target, and to capture
 * objects that record them for tests. The filter, the logger and the list of captures live in one
 * shared state guarded by a mutex. init and init_from_env replace the filter and the logger
 * together. Calling event before either of them also works: the filter then admits errors alone,
 * and the logger is built on first use.
 */
#include "larkspine/mail/core/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "larkspine/mail/core/text.hpp"

namespace larkspine::mail::log {
namespace {

// The captures are not owned: each one adds itself on construction and removes itself on
// destruction. Where both locks are needed, this mutex is taken before a capture's own, and that
// order has to be kept to avoid a deadlock.
struct State {
  std::mutex mutex;
  Filter filter{.default_level = Level::Error, .targets = {}, .skipped = {}};
  std::shared_ptr<spdlog::logger> logger;
  std::vector<CaptureForTesting*> captures;
};

State& state() {
  static State instance;
  return instance;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string lower = to_ascii_lower(text);
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

bool target_matches(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  // A prefix must end at a whole segment: mail matches mail and mail::imap, but not mailbox.
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace:
      return spdlog::level::trace;
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
  }
  return spdlog::level::err;
}

std::shared_ptr<spdlog::logger> make_logger(bool colours) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(colours ? spdlog::color_mode::automatic
                                                                            : spdlog::color_mode::never);
  auto logger = std::make_shared<spdlog::logger>("larkspine", sink);
  // The Z in the pattern is literal text, correct only because the time is formatted as UTC.
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);  // our own filter decides
  logger->flush_on(spdlog::level::trace);
  return logger;
}

// Field values are quoted when they hold white space, quotes or controls.
void append_value(std::string& line, std::string_view value) {
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20;
  });
  if (plain) {
    line += value;
    return;
  }
  line += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') {
      line += '\\';
      line += c;
    } else if (c == '\n') {
      line += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(c));
      line += buf;
    } else {
      line += c;
    }
  }
  line += '"';
}

}  // namespace

// The longest matching prefix decides, whatever the order: with mail=error and mail::imap=debug, a
// debug event from mail::imap::idle passes. Of two equal prefixes the first listed wins. Without a
// match the default level applies, and with no level at all the event is dropped. The comparison
// needs Level values that rise with severity.
bool Filter::enabled(Level level, std::string_view target) const {
  std::size_t best = 0;
  std::optional<Level> chosen;
  for (const auto& [prefix, threshold] : targets) {
    if (target_matches(prefix, target) && (!chosen || prefix.size() > best)) {
      best = prefix.size();
      chosen = threshold;
    }
  }
  if (!chosen) chosen = default_level;
  if (!chosen) return false;
  return static_cast<int>(level) >= static_cast<int>(*chosen);
}

// Reads a comma-separated list. For example, "warn, mail::imap=debug" sets the default to warn and
// one target to debug. A bare word is tried as a level first, then as a target that lets
// everything through. A later bare level replaces an earlier one. Rejected directives are
// collected in skipped with a reason, and the rest still apply.
Filter parse_filter(std::string_view directives) {
  Filter filter;
  while (!directives.empty()) {
    const std::size_t comma = directives.find(',');
    const std::string_view raw = directives.substr(0, comma);
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    const std::string_view directive = trim(raw);
    if (directive.empty()) continue;
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        filter.default_level = *level;
      } else if (valid_target(directive)) {
        filter.targets.emplace_back(std::string(directive), Level::Trace);
      } else {
        filter.skipped.push_back(std::string(directive) + ": not a level or a target");
      }
      continue;
    }
    const std::string_view target = trim(directive.substr(0, eq));
    // The split is at the first equals sign, so a=b=c looks for a level called b=c and is skipped.
    const auto level = parse_level(trim(directive.substr(eq + 1)));
    if (!valid_target(target)) {
      filter.skipped.push_back(std::string(directive) + ": invalid target");
    } else if (!level) {
      filter.skipped.push_back(std::string(directive) + ": invalid level");
    } else {
      filter.targets.emplace_back(std::string(target), *level);
    }
  }
  return filter;
}

void init(Filter filter, bool colours) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (filter.empty()) filter.default_level = Level::Error;
  s.filter = std::move(filter);
  s.logger = make_logger(colours);
}

void init_from_env() {
  const char* raw = std::getenv(kFilterVariable);
  std::string_view value = raw == nullptr ? std::string_view{} : std::string_view(raw);
  // A value that is not UTF-8 is treated like an unset variable.
  if (!is_valid_utf8(value)) value = {};
  Filter filter = parse_filter(value);
  // Reported before the call to init, which takes the filter over by move.
  for (const auto& skipped : filter.skipped) {
    std::fprintf(stderr, "ignoring log directive %s\n", skipped.c_str());
  }
  const char* no_color = std::getenv("NO_COLOR");
  // Colours go off only when NO_COLOR holds non-empty, valid UTF-8; an empty value leaves them on.
  const bool colours = no_color == nullptr || *no_color == '\0' || !is_valid_utf8(no_color);
  init(std::move(filter), colours);
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  State& s = state();
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(s.mutex);
    // Captures come before the filter, so tests also see events that the filter would drop.
    for (CaptureForTesting* capture : s.captures) {
      CaptureForTesting::Event recorded{level, std::string(target), std::string(message), {}};
      for (const Field& f : fields) recorded.fields.emplace_back(std::string(f.key), f.value);
      std::lock_guard capture_lock(capture->mutex_);
      capture->events_.push_back(std::move(recorded));
    }
    if (!s.filter.enabled(level, target)) return;
    if (!s.logger) s.logger = make_logger(true);
    // This copy keeps the logger alive if init replaces it meanwhile, which lets the formatting
    // and writing below run without the lock.
    logger = s.logger;
  }
  std::string line;
  line.reserve(64 + message.size());
  line += target;
  line += ": ";
  line += message;
  for (const Field& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    append_value(line, f.value);
  }
  // The line is passed as an argument, not as the format, so braces in a message are not read as
  // placeholders.
  logger->log(to_spdlog(level), "{}", line);
}

CaptureForTesting::CaptureForTesting() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.captures.push_back(this);
}

CaptureForTesting::~CaptureForTesting() {
  State& s = state();
  // event holds this mutex while it writes to captures, so none can be destroyed halfway through a
  // recording.
  std::lock_guard lock(s.mutex);
  std::erase(s.captures, this);
}

std::vector<CaptureForTesting::Event> CaptureForTesting::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::optional<CaptureForTesting::Event> CaptureForTesting::find(std::string_view message) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.message == message) return e;
  }
  return std::nullopt;
}

// Looks at targets, messages and field values, but not at field keys. An empty needle matches as
// soon as one event is recorded.
bool CaptureForTesting::contains_text(std::string_view needle) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : events_) {
    if (e.target.find(needle) != std::string::npos || e.message.find(needle) != std::string::npos) return true;
    for (const auto& [key, value] : e.fields) {
      if (value.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

std::optional<std::string> CaptureForTesting::Event::field(std::string_view key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace larkspine::mail::log
