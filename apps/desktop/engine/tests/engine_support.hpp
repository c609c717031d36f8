// Engine test helpers: a responder that records its one answer as the
// harness's answer line, and the registry called like the shell calls it.
#pragma once

#include <larkspine/mail/desktop/commands/commands.hpp>
#include <larkspine/mail/desktop/runtime/runtime.hpp>
#include <larkspine/mail/desktop/state/state.hpp>
#include <larkspine/testing/waits.hpp>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop::testing {

// A clock that stands still at `now`; its sleeps end at once.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  [[nodiscard]] std::int64_t unix_seconds() const override { return now_; }
  [[nodiscard]] asio::awaitable<void> sleep(std::chrono::milliseconds) override { co_return; }

 private:
  std::int64_t now_;
};

// The notices posted, from any thread, as "title|body".
class RecordingNotifier final : public Notifier {
 public:
  void notify(std::string title, std::string body) override {
    const std::lock_guard lock(mutex_);
    posted_.push_back(title + "|" + body);
  }
  std::vector<std::string> posted() {
    const std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> posted_;
};

struct Answer {
  enum Kind { None, Ok, ErrorValue, ErrorText } kind = None;
  std::string text;
  [[nodiscard]] json::Json value() const { return *json::parse_strict(text); }
  // The harness's line: {"ok": value} or {"error": value or text}.
  [[nodiscard]] json::Json line() const {
    if (kind == Ok) return json::Json{{"ok", value()}};
    if (kind == ErrorValue) return json::Json{{"error", value()}};
    return json::Json{{"error", text}};
  }
};

// Answers may come from any thread; count() catches a second answer.
class RecordingResponder final : public Responder {
 public:
  void resolve(std::string json_text) override { set({Answer::Ok, std::move(json_text)}); }
  void reject_value(std::string json_text) override { set({Answer::ErrorValue, std::move(json_text)}); }
  void reject_text(std::string text) override { set({Answer::ErrorText, std::move(text)}); }

  [[nodiscard]] std::optional<Answer> wait(
      std::chrono::milliseconds timeout = larkspine::testing::scaled_wait(std::chrono::seconds(60))) {
    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, timeout, [&] { return count_ > 0; })) return std::nullopt;
    return answer_;
  }
  [[nodiscard]] bool answered() const {
    std::lock_guard lock(mutex_);
    return count_ > 0;
  }
  [[nodiscard]] int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void set(Answer answer) {
    std::lock_guard lock(mutex_);
    ++count_;
    answer_ = std::move(answer);
    answered_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  Answer answer_;
  int count_ = 0;
};

// Dispatches like the shell: a name without a row gets the not-found text.
inline std::shared_ptr<RecordingResponder> dispatch(Engine& engine, std::string_view cmd,
                                                    json::Json args = json::Json::object()) {
  auto responder = std::make_shared<RecordingResponder>();
  if (!commands::dispatch_command(engine, Invocation{std::string(cmd), std::move(args), responder})) {
    responder->reject_text(commands::command_not_found_text(cmd));
  }
  return responder;
}

// One invocation and its one answer.
inline Answer call(Engine& engine, std::string_view cmd, json::Json args = json::Json::object()) {
  auto responder = dispatch(engine, cmd, std::move(args));
  auto answer = responder->wait();
  if (!answer) return Answer{Answer::None, "no answer"};
  return *answer;
}

inline EnginePorts inline_ports() { return EnginePorts{.main_thread = std::make_shared<InlineMainThread>()}; }

// The account_add arguments of a test user on the local servers: implicit TLS
// to "localhost" on both, the address <user>@example.org.
// How often `needle` stands in `text` (a doveadm listing's "uid:" lines, a subject).
inline int occurrences(std::string_view text, std::string_view needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

inline json::Json local_account_args(std::string_view name, std::uint16_t imap_port, std::uint16_t smtp_port,
                                     std::string_view password, std::string_view display_name = {}) {
  const std::string user(name);
  return json::Json{{"input",
                     {{"display_name", display_name.empty() ? user : std::string(display_name)},
                      {"email_address", user + "@example.org"},
                      {"imap_host", "localhost"},
                      {"imap_port", imap_port},
                      {"imap_tls", "implicit"},
                      {"smtp_host", "localhost"},
                      {"smtp_port", smtp_port},
                      {"smtp_tls", "implicit"},
                      {"username", user},
                      {"password", std::string(password)}}}};
}

}  // namespace larkspine::mail::desktop::testing
