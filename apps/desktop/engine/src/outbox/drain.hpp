#pragma once

// Sending again what waits in the outbox, for one account.

#include <larkspine/crypto/secret_text.hpp>
#include <larkspine/mail/desktop/model/accounts.hpp>
#include <larkspine/mail/desktop/runtime/engine.hpp>
#include <larkspine/mail/desktop/log_targets.hpp>
#include "model/notification.hpp"
#include <larkspine/mail/desktop/settings/settings.hpp>

#include <asio/awaitable.hpp>

#include "imap_ops/submit.hpp"
#include "outbox/background_policy.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace larkspine::mail::desktop {
namespace state {
struct AppState;
}

namespace outbox_store {

using background_policy::kRoundsPerDrain;
using background_policy::kStaleSendSeconds;

// The last error of a send given up after hanging in Sending with its data
// open: what its "Message not sent" notice tells. Its recommended action is
// the one of any message that may have been delivered.
inline constexpr std::string_view kStalledSendMessage =
    "The send was cut off while the message was being handed to the server, so it may or may not have been "
    "delivered.";

// What the hooks of one claimed submission saw.
struct SubmissionSteps {
  bool claim_lost = false;       // the row was given up by another drain before the data or its end
  bool step_unrecorded = false;  // the start or the end of the data could not be recorded, so it was not written
  bool data_ended = false;       // the server can have had the whole message and the end of the data
};

// Sets `message.hooks` so that how far the submission of the claimed row `id`
// (with `attempts`) got is on disk before the server sees the data and
// before the end of the data is written (both under the claim), and again as
// soon as it accepted it, with the answers of `offered` (the envelope
// recipients, in order). `state`, `clock` and `seen` outlive the submission.
void record_submission_steps(state::AppState& state, const Uuid& id, std::uint32_t attempts,
                             std::vector<std::string> offered, const Clock& clock, SubmissionSteps& seen,
                             imap_ops::PreparedMessage& message);

// Holds the claimed row `id` for a send running in this process, from its
// construction to its end: the stale-send recovery leaves it alone however
// long the send waits or runs.
class HeldSend {
 public:
  HeldSend(state::AppState& state, const Uuid& id, std::uint32_t attempts, std::int64_t claimed_at);
  ~HeldSend();
  HeldSend(const HeldSend&) = delete;
  HeldSend& operator=(const HeldSend&) = delete;

 private:
  state::AppState& state_;
  Uuid id_;
};

// Writes `now` as the claim time of every row held by a running send whose
// claim was written kRunningClaimRefreshSeconds ago or more (or, by a clock
// set back, later than now), so that a judgement of stale sends that follows
// never takes one of them (a clock step or a long wait makes a claim look
// old). Failures are logged.
void refresh_running_sends(state::AppState& state, std::int64_t now);

// Whether a failed submission certainly delivered nothing: refused or cut off
// before the data, or cut off before the end of the data was written.
[[nodiscard]] bool delivered_nothing(const MailError& error, const SubmissionSteps& seen);

// The wait after an attempt that delivered nothing, or that left recipients
// temporarily refused, as the background policy says.
[[nodiscard]] std::int64_t retry_delay_seconds(std::uint32_t attempts);

// Why a queued message will not be sent again.
enum class NotSentReason : std::uint8_t {
  Refused,               // the server refused it for every recipient
  RefusedForSome,        // delivered to some recipients, refused for the others
  MayHaveBeenDelivered,  // the attempt failed at or after the data, or hung
};

// "Message not sent", naming no subject or recipient; the account's address
// appears only when the settings name the account in notifications, as for
// new mail. `count` (> 0) messages of `account_address`.
[[nodiscard]] background_sync::NotificationText message_not_sent_notification(NotSentReason reason, std::uint32_t count,
                                                                              const DesktopSettings& settings,
                                                                              std::string_view account_address);

// Settles stale sends by how far they got (back to the queue before the
// data; given up, and told, with the data open; the Sent copy and the
// draft's removal finished after accepted data), then claims and submits due rows one at a time (at
// most 20), stopping at the first failure. Answers how many were accepted;
// never fails: every failure is logged. A row whose recipients were partly
// refused for now is scheduled again after the back-off and ends the call,
// like a failed submission. Each message that will not be sent again (given
// up, refused for good, or failed where it may have been delivered) is told
// through `notifier` when there is one. Every time is read from `clock`.
[[nodiscard]] asio::awaitable<std::uint32_t> drain_outbox(state::AppState& state, ServerTrust trust,
                                                          const LoadedAccount& account, const Clock& clock,
                                                          Notifier* notifier);
// The same for an account and its password that were not loaded together;
// `clock` is not null.
[[nodiscard]] asio::awaitable<std::uint32_t> drain_outbox(state::AppState& state, ServerTrust trust,
                                                          const Account& account, SecretText password,
                                                          const Clock* clock, Notifier* notifier = nullptr);

}  // namespace outbox_store
}  // namespace larkspine::mail::desktop
