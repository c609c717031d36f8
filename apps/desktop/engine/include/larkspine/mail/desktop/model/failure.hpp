#pragma once

// What a failure's retry class says about the moment: whether trying again
// later may succeed with nothing changed on the user's side.

#include <larkspine/mail/core/error.hpp>

namespace larkspine::mail::desktop {

// An outage or a server asking to wait (Transient or AfterDelay): the cache
// may answer instead, a change may be queued, a replay waits for the next pass.
[[nodiscard]] inline bool fails_only_for_now(const MailError& error) {
  return error.retryable == RetryClass::Transient || error.retryable == RetryClass::AfterDelay;
}

}  // namespace larkspine::mail::desktop
