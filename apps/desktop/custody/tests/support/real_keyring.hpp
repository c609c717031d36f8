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
