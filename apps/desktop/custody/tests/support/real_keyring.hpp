// Helpers for tests that run against the real Secret Service started by
// run-with-keyring.sh (registered as the test binary's CTest launcher).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop::testing {

// True inside run-with-keyring.sh.
[[nodiscard]] bool test_keyring_available();
// Locks the default collection (no prompt is needed to lock).
[[nodiscard]] bool lock_default_collection();
// Stops the gnome-keyring daemon and waits until its bus name is gone.
[[nodiscard]] bool stop_keyring_daemon();
// Stops the daemon's process with SIGSTOP (it keeps its bus name but answers
// nothing), or lets it go on.
[[nodiscard]] bool pause_keyring_daemon();
[[nodiscard]] bool resume_keyring_daemon();
// Deletes the default collection (the login one, unlocked, needs no prompt):
// the service then has no default collection.
[[nodiscard]] bool delete_default_collection();

// Another process that owns the bus name of the database key's creation turn,
// as a start in the middle of setting up its keys does; `stop()` freezes it
// with SIGSTOP, holding the name. Killed when this ends.
class KeyCreationTurnHolder {
 public:
  KeyCreationTurnHolder();
  ~KeyCreationTurnHolder();
  KeyCreationTurnHolder(const KeyCreationTurnHolder&) = delete;
  KeyCreationTurnHolder& operator=(const KeyCreationTurnHolder&) = delete;
  // True once the holder owns the name.
  [[nodiscard]] bool holding() const { return holding_; }
  [[nodiscard]] bool stop();
  // Kills the holder and waits until the bus gave the name back.
  [[nodiscard]] bool end();

 private:
  int pid_ = -1;
  bool holding_ = false;
};

// The fixture's prompter (keyring-prompter.py): the next unlock prompt is
// answered with the password, or dismissed (as every prompt nothing was
// queued for is). False when the prompter could not be reached.
[[nodiscard]] bool answer_next_prompt_with(std::string_view password);
[[nodiscard]] bool dismiss_next_prompt();
// Whether an answer queued above is still waiting for its prompt.
[[nodiscard]] bool prompt_answer_waiting();

// secret-tool, as an outside observer of the keyring.
[[nodiscard]] std::optional<std::string> secret_tool_lookup(std::string_view service, std::string_view account);
// The account attributes of every item of the service, sorted.
[[nodiscard]] std::vector<std::string> secret_tool_accounts(std::string_view service);
[[nodiscard]] bool secret_tool_store(std::string_view service, std::string_view account, std::string_view secret);
// True when no such item is left.
[[nodiscard]] bool secret_tool_clear(std::string_view service, std::string_view account);

}  // namespace larkspine::mail::desktop::testing
